// DispatchRecordingWorkspace: a workspace that passes everything to another one and
// counts, per thread, the opens it passed on. The server runs a menu item's action and
// then knows whether the extension really dispatched it (the action checks a fresh read
// of the status file and may still refuse) without reading its log.
//
// Thread safety: as the wrapped workspace; the count is the calling thread's own.
//
//   auto before = DispatchRecordingWorkspace::dispatchesOnThisThread();
//   item.action();
//   bool dispatched = DispatchRecordingWorkspace::dispatchesOnThisThread() > before;
#pragma once

#include <cstdint>
#include <memory>

#include "platform/finder/Workspace.h"

namespace velmora {

class DispatchRecordingWorkspace final : public Workspace {
 public:
  explicit DispatchRecordingWorkspace(std::shared_ptr<Workspace> workspace) : workspace_(std::move(workspace)) {}

  static std::uint64_t dispatchesOnThisThread();

  std::vector<URL> urlsForApplications(const std::string& bundleIdentifier) const override {
    return workspace_->urlsForApplications(bundleIdentifier);
  }
  void open(const std::vector<URL>& urls, const URL& applicationURL, const WorkspaceOpenConfiguration& configuration,
            Completion completion) override;

 private:
  const std::shared_ptr<Workspace> workspace_;
};

}  // namespace velmora
