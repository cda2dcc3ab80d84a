// FSStatFSResult: the file-system statistics a volume reports (statfs).
//
// Value type; fields left at 0 were not reported.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

struct FSStatFSResult {
  explicit FSStatFSResult(std::string fileSystemTypeName) : fileSystemTypeName(std::move(fileSystemTypeName)) {}

  std::string fileSystemTypeName;
  uint64_t blockSize = 0;
  uint64_t ioSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t availableBlocks = 0;
  uint64_t freeBlocks = 0;
  uint64_t usedBlocks = 0;
  uint64_t totalFiles = 0;
  uint64_t freeFiles = 0;
};

}  // namespace velmora
