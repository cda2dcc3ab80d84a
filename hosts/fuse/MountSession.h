// MountSession: one run of velmora-mount. It loads the resource through VelmoraFileSystem
// (probe, load), activates and mounts the volume, mounts it in the kernel through a libfuse
// low-level session and serves it with the multithreaded loop until the mount goes away
// (fusermount3 -u, umount) or SIGINT, SIGTERM or SIGHUP arrive. Then the volume is
// unmounted, the resource unloaded, and the run ends.
//
// Every wait is bounded. A failure before the kernel mount is in place undoes what was
// done (the volume's unmount and the unload) and leaves no mount behind.
//
// Thread safety: one thread drives a session (start, then serve). The signals must be
// blocked in every thread before start (blockSignals), so the session's own signal thread
// is the one that takes them.
//
//   MountSession::blockSignals();
//   MountSession session(command);
//   if (auto failure = session.start()) { std::cerr << *failure; return 1; }
//   return session.serve();
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "hosts/fuse/MountCommand.h"

namespace velmora {
class FSItem;
class FSPathURLResource;
class FSVolume;
class VelmoraFileSystem;
}  // namespace velmora

namespace velmora::fuse {

class FuseVolumeHost;
class KernelMount;

class MountSession {
 public:
  explicit MountSession(MountCommand command);
  ~MountSession();
  MountSession(const MountSession&) = delete;
  MountSession& operator=(const MountSession&) = delete;

  static void blockSignals();

  // Loads, activates, mounts and mounts in the kernel. Nothing on success; otherwise one
  // line saying what failed and why, after everything done so far was undone.
  std::optional<std::string> start();
  // Serves until unmounted or signalled, then unmounts the volume and unloads the
  // resource. Answers the exit status: 0 when everything ended cleanly.
  int serve();

 private:
  std::optional<std::string> load();
  std::optional<std::string> activateAndMount();
  // The volume's unmount and the module's unload; a failure as one line.
  std::optional<std::string> release();
  void watchSignals();

  const MountCommand command_;
  std::shared_ptr<VelmoraFileSystem> fileSystem_;
  std::shared_ptr<FSPathURLResource> resource_;
  std::shared_ptr<FSVolume> volume_;
  std::shared_ptr<FSItem> root_;
  std::unique_ptr<FuseVolumeHost> host_;
  std::unique_ptr<KernelMount> kernelMount_;
  std::atomic<bool> stopWatching_{false};
  std::thread signalThread_;
};

}  // namespace velmora::fuse
