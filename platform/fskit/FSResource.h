// FSResource and FSPathURLResource: what the platform asks a file system to probe, load
// and unload.
//
// A path resource names a directory by file URL. Access to it is security-scoped: the
// module starts access before it reads the resource and stops it when done; starts and
// stops must balance. On Linux there is no sandbox, so access is granted unless the
// resource was made without it (hosts and tests use that to model a refusal); the counts
// are kept so unbalanced use can be seen.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "platform/URL.h"

namespace velmora {

class FSResource {
 public:
  virtual ~FSResource() = default;
};

class FSPathURLResource final : public FSResource {
 public:
  FSPathURLResource(URL url, bool isWritable, bool grantsSecurityScopedAccess = true)
      : url_(std::move(url)), isWritable_(isWritable), grantsAccess_(grantsSecurityScopedAccess) {}

  const URL& url() const { return url_; }
  bool isWritable() const { return isWritable_; }

  // True when access was granted; every true answer needs one stop.
  bool startAccessingSecurityScopedResource() {
    if (!grantsAccess_) return false;
    activeAccesses_.fetch_add(1);
    return true;
  }
  void stopAccessingSecurityScopedResource() { activeAccesses_.fetch_sub(1); }

  // Starts not yet matched by a stop.
  int activeSecurityScopedAccesses() const { return activeAccesses_.load(); }

 private:
  URL url_;
  bool isWritable_;
  bool grantsAccess_;
  std::atomic<int> activeAccesses_{0};
};

}  // namespace velmora
