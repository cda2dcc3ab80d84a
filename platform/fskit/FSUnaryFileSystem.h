// FSUnaryFileSystem: the platform's base class of a file system that serves one resource
// at a time (probe, load, unload), with the container status the platform shows for it.
//
// Each entry point answers its reply handler exactly once, possibly later and from
// another thread. The base answers ENOTSUP for entry points a file system does not offer.
//
// Thread safety: containerStatus may be read and set from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/fskit/FSProbeResult.h"
#include "platform/fskit/FSResource.h"
#include "platform/fskit/FSTaskOptions.h"
#include "platform/fskit/FSVolume.h"
#include "platform/fskit/PlatformError.h"

namespace velmora {

class FSUnaryFileSystem {
 public:
  using ProbeReply = std::function<void(std::optional<FSProbeResult>, FSError)>;
  using LoadReply = std::function<void(std::shared_ptr<FSVolume>, FSError)>;
  using UnloadReply = std::function<void(FSError)>;

  FSUnaryFileSystem() = default;
  virtual ~FSUnaryFileSystem() = default;
  FSUnaryFileSystem(const FSUnaryFileSystem&) = delete;
  FSUnaryFileSystem& operator=(const FSUnaryFileSystem&) = delete;

  virtual void probeResource(std::shared_ptr<FSResource> resource, ProbeReply reply);
  virtual void loadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options, LoadReply reply);
  virtual void unloadResource(std::shared_ptr<FSResource> resource, const FSTaskOptions& options,
                              UnloadReply reply);

  FSContainerStatus containerStatus() const {
    std::lock_guard guard(statusMutex_);
    return containerStatus_;
  }
  void setContainerStatus(FSContainerStatus status) {
    std::lock_guard guard(statusMutex_);
    containerStatus_ = std::move(status);
  }

 private:
  mutable std::mutex statusMutex_;
  FSContainerStatus containerStatus_;  // guarded by statusMutex_
};

}  // namespace velmora
