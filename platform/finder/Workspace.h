// Workspace: the system's application registry and URL opener, as far as the Finder
// extension uses it: the applications registered under a bundle identifier, and opening
// URLs with a given application.
//
// Thread safety: implementations are thread-safe. `open` returns at once; its completion
// runs exactly once, on a thread the workspace chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/URL.h"

namespace velmora {

struct WorkspaceOpenConfiguration {
  bool activates = true;
  bool allowsRunningApplicationSubstitution = true;
};

struct WorkspaceError {
  std::string domain;
  long code = 0;
};

class Workspace {
 public:
  using Completion = std::function<void(const std::optional<WorkspaceError>& error)>;

  virtual ~Workspace() = default;
  virtual std::vector<URL> urlsForApplications(const std::string& bundleIdentifier) const = 0;
  virtual void open(const std::vector<URL>& urls, const URL& applicationURL,
                    const WorkspaceOpenConfiguration& configuration, Completion completion) = 0;
};

}  // namespace velmora
