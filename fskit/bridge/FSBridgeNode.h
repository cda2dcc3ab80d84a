// FSBridgeNode: an item as the service knows it: inode, generation and attributes.
//
// Keys "inode", "generation", "attributes", all required.
//
// Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fskit/bridge/FSBridgeAttributes.h"

namespace velmora {

struct FSBridgeNode {
  uint64_t inode = 0;
  uint64_t generation = 0;
  FSBridgeAttributes attributes;

  std::string encode() const;
  static std::optional<FSBridgeNode> decode(std::string_view json);

  bool operator==(const FSBridgeNode&) const = default;
};

}  // namespace velmora
