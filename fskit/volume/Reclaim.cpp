// Giving lookup references back: an entry leaves the item table, with one "forget" for its
// whole count, once the platform has reclaimed it and nothing in the volume still uses it.
//
// "Nothing uses it" asks whether any other entry names the inode as its parent and whether
// a directory session reads it. Scanning both tables for that on every reclaim, and again
// for each parent of the walk, costs the whole table per forgotten item: quadratic when the
// kernel forgets a large tree at once, all under an exclusive permit. So the volume counts,
// per inode, its child entries and its directory sessions, and every change of the tables
// goes through the hooks below to keep those counts exact.

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"

namespace velmora {
namespace {

void increment(std::unordered_map<uint64_t, uint64_t>& counts, uint64_t inode) { counts[inode] += 1; }

// An absent count is zero; a count that reaches zero leaves the map, so the maps hold only
// inodes that something still uses.
void decrement(std::unordered_map<uint64_t, uint64_t>& counts, uint64_t inode) {
  auto it = counts.find(inode);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

uint64_t countOf(const std::unordered_map<uint64_t, uint64_t>& counts, uint64_t inode) {
  auto it = counts.find(inode);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

void VelmoraVolume::insertItemLocked(uint64_t inode, ItemState entry) {
  const uint64_t parent = entry.parent;
  auto [it, inserted] = items_.emplace(inode, std::move(entry));
  if (!inserted) return;
  // The root names itself as its parent; an entry is never its own user.
  if (parent != inode) increment(childCounts_, parent);
}

void VelmoraVolume::eraseItemLocked(std::unordered_map<uint64_t, ItemState>::iterator entry) {
  const uint64_t inode = entry->first;
  const uint64_t parent = entry->second.parent;
  items_.erase(entry);
  if (parent != inode) decrement(childCounts_, parent);
}

void VelmoraVolume::reparentLocked(ItemState& entry, uint64_t parent) {
  const uint64_t inode = entry.item->inode();
  if (entry.parent == parent) return;
  if (entry.parent != inode) decrement(childCounts_, entry.parent);
  entry.parent = parent;
  if (parent != inode) increment(childCounts_, parent);
}

void VelmoraVolume::insertDirectorySessionLocked(uint64_t sessionID, DirectorySession session) {
  auto existing = directories_.find(sessionID);
  if (existing != directories_.end()) eraseDirectorySessionLocked(existing);
  const uint64_t inode = session.inode;
  directories_.emplace(sessionID, std::move(session));
  increment(directorySessionCounts_, inode);
}

void VelmoraVolume::eraseDirectorySessionLocked(std::map<uint64_t, DirectorySession>::iterator session) {
  const uint64_t inode = session->second.inode;
  directories_.erase(session);
  decrement(directorySessionCounts_, inode);
}

void VelmoraVolume::recountUsersLocked() {
  childCounts_.clear();
  directorySessionCounts_.clear();
  for (const auto& [inode, entry] : items_) {
    if (entry.parent != inode) increment(childCounts_, entry.parent);
  }
  for (const auto& [id, session] : directories_) increment(directorySessionCounts_, session.inode);
}

bool VelmoraVolume::isUnreferencedLocked(const ItemState& entry) const {
  const uint64_t inode = entry.item->inode();
  return entry.reclaimed && !entry.readHandle && !entry.writeHandle && countOf(childCounts_, inode) == 0 &&
         countOf(directorySessionCounts_, inode) == 0;
}

void VelmoraVolume::reclaimItem(std::shared_ptr<FSItem> item, ErrorReply reply) {
  bool closing;
  {
    std::lock_guard guard(lock_);
    closing = isClosing_;
  }
  if (closing) {
    reply(std::nullopt);
    return;
  }
  performError(VolumeOperation::reclaimItem, std::move(reply), [this, item](std::stop_token stop) {
    if (!std::dynamic_pointer_cast<VelmoraItem>(item)) throw PosixError(darwin::kESTALE);
    ItemState entry;
    try {
      entry = state(item);
    } catch (const PosixError&) {
      return;  // already gone, or replaced by another object: nothing of it is left here
    }
    const uint64_t inode = entry.item->inode();
    std::exception_ptr failure;
    for (uint64_t handle : entry.handles()) {
      try {
        flushAndRelease(inode, handle, stop);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    try {
      releaseDirectories(inode, stop);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    {
      // Marked even when a release failed: the entry then waits for its handle to go.
      std::lock_guard guard(lock_);
      auto it = items_.find(inode);
      if (it != items_.end() && it->second.item == entry.item) it->second.reclaimed = true;
    }
    try {
      reclaimIfUnreferenced(inode, stop);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  });
}

void VelmoraVolume::reclaimIfUnreferenced(uint64_t inode, std::stop_token stop) {
  // A loop rather than recursion: a deep directory chain forgotten at once must not grow
  // the stack with it.
  uint64_t current = inode;
  for (;;) {
    std::shared_ptr<VelmoraItem> item;
    uint64_t references = 0;
    uint64_t parent = 0;
    {
      std::lock_guard guard(lock_);
      auto it = items_.find(current);
      if (it == items_.end() || !isUnreferencedLocked(it->second)) return;
      item = it->second.item;
      references = it->second.lookupReferences;
      parent = it->second.parent;
    }

    // The whole count in one "forget"; nothing is subtracted before the service confirms,
    // so a failure leaves the entry as it was for a later attempt.
    if (references > 0) {
      FSBridgeRequest forget("forget");
      forget.inode = current;
      forget.n = references;
      request(forget, stop);
    }

    {
      std::lock_guard guard(lock_);
      // Looked up again: only the entry that was forgotten may go, not one made since.
      auto it = items_.find(current);
      if (it != items_.end() && it->second.item == item) eraseItemLocked(it);
    }

    if (parent == current) return;
    current = parent;
  }
}

}  // namespace velmora
