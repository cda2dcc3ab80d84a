// AppGroupContainer: where the platform keeps an application group's shared container.
//
// Linux location: $XDG_RUNTIME_DIR/velmora/<group> when XDG_RUNTIME_DIR is set and
// absolute, else $HOME/.local/state/velmora/groups/<group>. The directory is not created
// here; whoever serves in it (the host application) creates it with mode 0700.
#pragma once

#include <optional>
#include <string>

#include "platform/URL.h"

namespace velmora {

class AppGroupContainer {
 public:
  // The container URL for a group, or nothing when neither variable gives a location.
  static std::optional<URL> containerURL(const std::string& groupIdentifier);
};

}  // namespace velmora
