// FinderBadgeTracking: which directories Finder observes and which URLs it asked a badge
// for, so that a status change re-badges exactly those (and the folder of every repository
// inside an observed directory), never every item Finder has ever shown.
//
// requestedURLs is bounded by maximumTrackedURLs: a new URL arriving at the bound evicts
// one tracked URL (any one). Ending observation of a directory drops the tracked URLs
// that no other observed directory still covers.
//
// Plain value; FinderSync guards its instance with its lock.
//
//   FinderBadgeTracking tracking;
//   tracking.maximumTrackedURLs = 10'000;
//   tracking.observedDirectories.insert(URL::fileURL("/m/", true));
//   tracking.recordBadgeRequest(URL::fileURL("/m/owner/name", true));
#pragma once

#include <cstddef>
#include <set>
#include <unordered_set>
#include <vector>

#include "finder/FinderStatusSnapshot.h"
#include "platform/URL.h"

namespace velmora {

struct FinderBadgeTracking {
  std::set<URL> observedDirectories;
  std::unordered_set<URL, URLHash> requestedURLs;
  std::size_t maximumTrackedURLs = 0;

  void recordBadgeRequest(const URL& url);
  // Each URL once, in no particular order.
  std::vector<URL> urlsToRebadge(const FinderStatusSnapshot& snapshot) const;
  bool isObserved(const URL& url) const;
  void endObserving(const URL& url);
};

}  // namespace velmora
