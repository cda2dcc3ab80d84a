// FSBridgeStat: file-system statistics of the served tree.
//
// Keys "block_size", "blocks", "blocks_free", "blocks_available", "io_size", "inodes",
// "inodes_free"; all required, all unsigned 64-bit.
//
// Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct FSBridgeStat {
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t blocksFree = 0;
  uint64_t blocksAvailable = 0;
  uint64_t ioSize = 0;
  uint64_t inodes = 0;
  uint64_t inodesFree = 0;

  std::string encode() const;
  static std::optional<FSBridgeStat> decode(std::string_view json);

  bool operator==(const FSBridgeStat&) const = default;
};

}  // namespace velmora
