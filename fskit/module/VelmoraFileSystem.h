// VelmoraFileSystem: the file system the platform drives. It probes a resource (is there a
// file service with a directory root behind it?), loads it (creates the one volume that
// answers every operation) and tracks where its single resource stands.
//
// The probe and the load each send one root check to the service from a new task and reply
// from there; early failures are answered at once. Errors reach the platform through
// `posixError`. At most one resource is loaded or being loaded at a time: a load is refused
// with EBUSY unless the lifecycle is idle; the unload waits for the volume's shutdown and
// returns the lifecycle to idle.
//
// Thread safety: entry points may be called from any thread. `lifecycleLock_` guards the
// lifecycle and the container status set together with it; it is held only around the
// short transitions, never across a wait.
//
//   auto fileSystem = VelmoraModule().fileSystem();
//   fileSystem->loadResource(resource, options, [](std::shared_ptr<FSVolume> volume, FSError error) { ... });
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/bridge/FSBridgeResponse.h"
#include "fskit/volume/VelmoraVolume.h"
#include "platform/Bundle.h"
#include "platform/Logger.h"
#include "platform/URL.h"
#include "platform/UUID.h"
#include "platform/fskit/FSUnaryFileSystem.h"
#include "platform/fskit/Task.h"

namespace velmora {

class VelmoraFileSystem : public FSUnaryFileSystem, public std::enable_shared_from_this<VelmoraFileSystem> {
 public:
  static constexpr const char* kProbeName = "Lumatrove";

  // Where the single resource stands.
  struct Idle {};
  struct Loading {
    UUID attempt;
  };
  struct Loaded {
    std::shared_ptr<FSPathURLResource> resource;
    std::shared_ptr<VelmoraVolume> volume;
  };
  struct Unloading {};
  using Lifecycle = std::variant<Idle, Loading, Loaded, Unloading>;

  // The extension's bundle is the one holding the running executable.
  VelmoraFileSystem();
  // The extension's bundle given explicitly (hosts that are not inside their bundle, tests).
  explicit VelmoraFileSystem(std::optional<Bundle> extensionBundle);

  void probeResource(std::shared_ptr<FSResource> resource, ProbeReply reply) override;
  void loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options, LoadReply reply) override;
  // Ends the loaded resource's volume for good: waits (on a new task) for the volume's
  // shutdown, which gives everything back within the clean-up deadline and closes the
  // connection, then returns to idle. EINVAL unless the resource is the loaded one.
  void unloadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                      UnloadReply reply) override;

  Lifecycle lifecycle() const;

  // The volume and container identifier of a resource: SHA-256 of the URL's path, first 16
  // bytes, with byte 6 = (byte 6 & 0x0F) | 0x80 and byte 8 = (byte 8 & 0x3F) | 0x80.
  static UUID identifier(const URL& url);

  // The platform error for a probe or load failure: a POSIX error unchanged, a bridge error
  // by its number (EIO for a carried number the platform does not define), a container
  // failure EACCES, anything else EIO.
  static PlatformError posixError(std::exception_ptr error);

  // Why the last probe or load of the resource at `url` failed, in words, where the error
  // number handed to the platform would mislead a reader: the connection document is
  // missing, or no file service listens at the socket it names (the platform is still
  // answered EACCES, or the connection's own error number). Nothing when that attempt
  // succeeded or its error number says it all.
  std::optional<std::string> failureCause(const URL& url) const;

  // Replaces how the probe, load and unload tasks are started, so a test can make starting
  // fail. Call it before the first probe or load.
  void setTaskStarterForTest(Task::Starter starter) { startTask_ = std::move(starter); }
  // Replaces the timing of the volume a load creates, so a test can shorten its waits.
  // Call it before the load.
  void setVolumeTimingForTest(VolumeTiming timing) { volumeTiming_ = std::move(timing); }

 private:
  // Transitions; the caller holds lifecycleLock_.
  bool reserveLoadLocked(const UUID& attempt);
  void finishLoadLocked(const UUID& attempt, std::shared_ptr<FSPathURLResource> resource,
                        std::shared_ptr<VelmoraVolume> volume);
  void failLoadLocked(const UUID& attempt, const PlatformError& error);
  // loaded(r, v) with r's URL equal to `url` -> unloading, returning (r, v); otherwise
  // nothing changes.
  std::optional<Loaded> beginUnloadLocked(const URL& url);
  void finishUnloadLocked();
  // An unload that could not go on: back to loaded, as if it had never begun.
  void abandonUnloadLocked(Loaded loaded);

  // Starts security-scoped access and builds the client from the resource's connection
  // document and the extension's container. On failure access is stopped again and the
  // error thrown.
  std::shared_ptr<FSBridgeClient> openBridge(FSPathURLResource& resource) const;
  // Sends the root check; true when the service's inode 1 is a directory.
  static bool rootCheckPasses(FSBridgeClient& client, std::stop_token stop);
  // Records (or, without a cause, clears) why the attempt on `resource` failed, before its
  // reply. `client` is the attempt's client, when one was made.
  void noteFailureCause(const FSPathURLResource& resource, std::exception_ptr error,
                        const FSBridgeClient* client);

  const std::optional<Bundle> extensionBundle_;
  const bool usesMainBundle_;
  const Logger logger_;
  Task::Starter startTask_ = Task::start;
  VolumeTiming volumeTiming_;

  mutable std::mutex lifecycleLock_;
  Lifecycle lifecycle_ = Idle{};  // guarded by lifecycleLock_

  // The resource path of the last failed attempt and why it failed; guarded by causeLock_,
  // which is never held while replying or together with lifecycleLock_.
  mutable std::mutex causeLock_;
  std::optional<std::pair<std::string, std::string>> lastFailureCause_;
};

}  // namespace velmora
