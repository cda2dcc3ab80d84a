// VelmoraItem: the volume's item for one inode of the file service.
//
// The inode and generation are fixed when the item is made. The platform holds these
// objects and hands them back; the volume keeps at most one live item per inode and
// recognises items by object identity, not only by number. The one exception is the root:
// the platform keeps its root item across sessions, so when a renewed service gives inode
// 1 another generation, the mount renews the root item's generation in place.
//
// Safe to share between threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/fskit/FSItem.h"

namespace velmora {

class VelmoraItem final : public FSItem {
 public:
  VelmoraItem(uint64_t inode, uint64_t generation) : inode_(inode), generation_(generation) {}

  uint64_t inode() const { return inode_; }
  uint64_t generation() const { return generation_.load(std::memory_order_relaxed); }
  // Only for the root item, at mount.
  void renewGeneration(uint64_t generation) { generation_.store(generation, std::memory_order_relaxed); }

 private:
  const uint64_t inode_;
  std::atomic<uint64_t> generation_;
};

}  // namespace velmora
