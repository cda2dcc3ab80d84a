// VelmoraModule: the extension's entry type. The platform asks it for the file system it
// serves; each request makes a new VelmoraFileSystem, which the platform keeps for the life
// of the process.
//
// Stateless.
#pragma once

#include <memory>

#include "fskit/module/VelmoraFileSystem.h"

namespace velmora {

class VelmoraModule {
 public:
  std::shared_ptr<VelmoraFileSystem> fileSystem() const { return std::make_shared<VelmoraFileSystem>(); }
};

}  // namespace velmora
