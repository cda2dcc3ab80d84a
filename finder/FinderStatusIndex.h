// FinderStatusIndex: a snapshot with the lookup tables that answer repository questions
// without scanning every repository per URL. Built once per snapshot (at each reload);
// the badge, menu and action paths resolve through it.
//
// Its answers are those of FinderStatusCache's scans for the same snapshot: root
// candidates come from a table of ids, local candidates from a table of checkout paths
// looked up once per ancestor of the URL.
//
// Immutable after construction and safe to share between threads (hold it in a
// shared_ptr<const FinderStatusIndex>).
//
//   auto index = std::make_shared<const FinderStatusIndex>(std::move(*snapshot));
//   index->repositoryID(URL::fileURL("/m/owner/name/src/main.c"));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusSnapshot.h"

namespace velmora {

class FinderStatusIndex {
 public:
  explicit FinderStatusIndex(FinderStatusSnapshot snapshot);
  FinderStatusIndex(const FinderStatusIndex&) = delete;
  FinderStatusIndex& operator=(const FinderStatusIndex&) = delete;

  const FinderStatusSnapshot& snapshot() const { return snapshot_; }
  const std::optional<FinderStatusCache::Roots>& roots() const { return roots_; }

  // The first repository with that id, or nullptr.
  const FinderRepositoryStatus* repository(std::string_view id) const;

  // The snapshot's records, taken from an index about to be destroyed (for
  // FinderStatusCache::reuse); the index answers nothing useful afterwards.
  std::vector<FinderRepositoryStatus> takeRecords() && { return std::move(snapshot_.repositories); }

  std::optional<std::string> repositoryID(const URL& url) const;
  std::optional<std::string> selectedRepositoryID(const std::vector<URL>& selected,
                                                  const std::optional<URL>& targetedURL) const;

 private:
  // Open-addressed tables of small entries (no node per key): built at every reload, for
  // up to 100,000 repositories.
  struct IDEntry {
    std::uint32_t first;           // index of the first repository with the id
    bool anyWithoutLocal = false;  // some repository with the id has neither local kind nor path
  };
  struct CheckoutEntry {
    std::string_view path;  // standardized ("/a/b")
    std::uint32_t lastID;   // index in checkoutIDs_ of the last id checked out there
  };
  struct CheckoutID {
    std::string_view id;
    std::uint32_t previous;  // index in checkoutIDs_ of the id before it at the same path, or kNone
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // A slot holds an entry index + 1 in its low half (0: a free slot) and the high half of
  // its key's hash in the other, so that probing past other keys rarely reads them.
  using Slot = std::uint64_t;
  static constexpr Slot kEntryBits = 0xFFFFFFFF;
  // The slot of `key` (whose std::hash is `hash`) in `slots`: where it is, or the free
  // slot where it would go.
  template <typename KeyOf>
  static std::size_t slotOf(const std::vector<Slot>& slots, std::string_view key, std::size_t hash,
                            KeyOf keyOf);
  // A slot's value for entry `entry` of a key with that hash.
  static Slot slotValue(std::size_t hash, std::size_t entry) {
    return (static_cast<Slot>(hash) & ~kEntryBits) | static_cast<Slot>(entry + 1);
  }
  // The id of entry `entry` of ids_, in the snapshot's own string.
  std::string_view idAt(std::size_t entry) const { return snapshot_.repositories[ids_[entry].first].id; }
  const IDEntry* findID(std::string_view id) const;
  const CheckoutEntry* findCheckout(std::string_view path) const;

  FinderStatusSnapshot snapshot_;  // changed only by takeRecords
  std::optional<FinderStatusCache::Roots> roots_;
  // The roots' paths without their trailing "/" ("/a/b"), and their numbers of pieces.
  std::string cataloguePath_;
  std::string virtualPath_;
  std::size_t catalogueDepth_ = 0;
  std::size_t virtualDepth_ = 0;
  // Ids and paths view the snapshot's own strings (or standardized_), which never move
  // after construction.
  std::vector<IDEntry> ids_;
  std::vector<Slot> idSlots_;
  std::vector<std::string> standardized_;  // checkout paths that needed standardizing
  std::vector<CheckoutEntry> checkouts_;
  std::vector<CheckoutID> checkoutIDs_;
  std::vector<Slot> checkoutSlots_;
  std::size_t shallowestCheckout_ = SIZE_MAX;  // the fewest and most pieces of a checkout path
  std::size_t deepestCheckout_ = 0;
};

}  // namespace velmora
