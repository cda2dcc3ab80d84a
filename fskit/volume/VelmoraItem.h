// VelmoraItem: the volume's item for one inode of the file service.
//
// The inode and generation are fixed when the item is made. The platform holds these
// objects and hands them back; the volume keeps at most one live item per inode and
// recognises items by object identity, not only by number.
//
// Immutable; safe to share between threads.
#pragma once

#include <cstdint>

#include "platform/fskit/FSItem.h"

namespace velmora {

class VelmoraItem final : public FSItem {
 public:
  VelmoraItem(uint64_t inode, uint64_t generation) : inode_(inode), generation_(generation) {}

  uint64_t inode() const { return inode_; }
  uint64_t generation() const { return generation_; }

 private:
  const uint64_t inode_;
  const uint64_t generation_;
};

}  // namespace velmora
