#include "finder/FinderBadgeTracking.h"

#include <algorithm>

#include "finder/FinderStatusCache.h"

namespace velmora {

void FinderBadgeTracking::recordBadgeRequest(const URL& url) {
  if (!url.isFileURL()) return;
  URL standardized = url.standardized();
  if (!requestedURLs.contains(standardized) && !requestedURLs.empty() &&
      requestedURLs.size() >= maximumTrackedURLs) {
    requestedURLs.erase(requestedURLs.begin());
  }
  requestedURLs.insert(std::move(standardized));
}

bool FinderBadgeTracking::isObserved(const URL& url) const {
  for (const auto& directory : observedDirectories) {
    if (url.hasPathComponentsPrefix(directory)) return true;
  }
  return false;
}

void FinderBadgeTracking::endObserving(const URL& url) {
  observedDirectories.erase(url.standardized());
  std::erase_if(requestedURLs, [this](const URL& requested) { return !isObserved(requested); });
}

std::set<URL> FinderBadgeTracking::urlsToRebadge(const FinderStatusSnapshot& snapshot) const {
  std::set<URL> result;
  for (const auto& url : requestedURLs) {
    if (isObserved(url)) result.insert(url);
  }
  if (observedDirectories.empty()) return result;
  auto roots = FinderStatusCache::roots(snapshot);
  for (const auto& repository : snapshot.repositories) {
    for (auto& url : FinderStatusCache::repositoryURLs(repository, roots)) {
      if (isObserved(url)) result.insert(std::move(url));
    }
  }
  return result;
}

}  // namespace velmora
