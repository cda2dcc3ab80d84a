// ItemState: the volume's record of one inode in its item table: the item handed to the
// platform, the attributes last received, where it was found, the lookup references and
// handles the volume holds on it, and its removal and reclaim flags.
//
// Value type; the table's copies are guarded by the volume's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fskit/bridge/FSBridgeAttributes.h"
#include "fskit/volume/VelmoraItem.h"
#include "platform/fskit/FSItem.h"

namespace velmora {

struct ItemState {
  std::shared_ptr<VelmoraItem> item;
  FSBridgeAttributes attributes;
  uint64_t parent = 0;             // inode of the directory the item was last found in
  uint64_t lookupReferences = 0;   // owed to the service, given back with "forget"
  std::optional<uint64_t> readHandle;
  std::optional<uint64_t> writeHandle;
  FSOpenModes openModes = 0;
  bool removed = false;            // its name was removed or replaced
  bool reclaimed = false;          // the platform gave the item up while references remained

  // The distinct handles held, ascending: none, one (also when read and write share a
  // handle) or two.
  std::vector<uint64_t> handles() const {
    std::vector<uint64_t> result;
    if (readHandle) result.push_back(*readHandle);
    if (writeHandle && writeHandle != readHandle) result.push_back(*writeHandle);
    if (result.size() == 2 && result[0] > result[1]) std::swap(result[0], result[1]);
    return result;
  }
};

}  // namespace velmora
