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

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

  std::optional<std::string> repositoryID(const URL& url) const;
  std::optional<std::string> selectedRepositoryID(const std::vector<URL>& selected,
                                                  const std::optional<URL>& targetedURL) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  struct IDEntry {
    std::size_t first;             // index of the first repository with the id
    bool anyWithoutLocal = false;  // some repository with the id has neither local kind nor path
  };

  const FinderStatusSnapshot snapshot_;
  std::optional<FinderStatusCache::Roots> roots_;
  std::vector<std::string> catalogueComponents_;
  std::vector<std::string> virtualComponents_;
  // Keys view the snapshot's own strings, which never move after construction.
  std::unordered_map<std::string_view, IDEntry, StringHash, std::equal_to<>> ids_;
  // Checkout path ("/a/b", standardized) -> ids of repositories (with valid ids) checked out there.
  std::unordered_map<std::string, std::vector<std::string_view>, StringHash, std::equal_to<>> checkouts_;
};

}  // namespace velmora
