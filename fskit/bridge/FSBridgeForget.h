// FSBridgeForget: one entry of a "batchforget": n lookup references on an inode given back.
//
// Keys "inode" and "n", both required unsigned 64-bit numbers.
//
// Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct FSBridgeForget {
  uint64_t inode = 0;
  uint64_t n = 0;

  std::string encode() const;
  static std::optional<FSBridgeForget> decode(std::string_view json);

  bool operator==(const FSBridgeForget&) const = default;
};

}  // namespace velmora
