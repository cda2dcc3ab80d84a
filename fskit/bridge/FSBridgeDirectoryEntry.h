// FSBridgeDirectoryEntry: one entry of a directory page.
//
// Keys "name", "offset" (the directory offset to resume after this entry) and "node", all
// required.
//
// Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fskit/bridge/FSBridgeNode.h"

namespace velmora {

struct FSBridgeDirectoryEntry {
  std::string name;
  uint64_t offset = 0;
  FSBridgeNode node;

  // Throws FSBridgeError::invalidRequest when the name is not valid UTF-8.
  std::string encode() const;
  static std::optional<FSBridgeDirectoryEntry> decode(std::string_view json);

  bool operator==(const FSBridgeDirectoryEntry&) const = default;
};

}  // namespace velmora
