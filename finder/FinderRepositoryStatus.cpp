/*
 * Derives a repository's badge and whether its space can be freed from its state, pin, errors,
 * local directory and operation. A running operation or working state outranks every other badge
 * and also blocks freeing.
 */
#include "finder/FinderRepositoryStatus.h"

#include "finder/FinderStatusCache.h"

namespace velmora {

bool FinderRepositoryStatus::isWorkingState(std::string_view s) {
  return s == "preparing" || s == "downloading" || s == "hydrating" || s == "pinning";
}

bool FinderRepositoryStatus::isFailedState(std::string_view s) { return s == "error" || s == "failed"; }

bool FinderRepositoryStatus::isReadyState(std::string_view s) {
  return s == "available" || s == "ready" || s == "mounted" || s == "cached" || s == "downloaded";
}

std::optional<URL> FinderRepositoryStatus::localURL() const {
  if (!localKind || !localPath) return std::nullopt;
  if (*localKind != "adopted" && *localKind != "materialized") return std::nullopt;
  return FinderStatusCache::directoryURL(*localPath);
}

bool FinderRepositoryStatus::hasLocalURL() const {
  // Must accept the same kinds and paths as localURL, since callers use it to predict that result.
  return localKind && localPath && (*localKind == "adopted" || *localKind == "materialized") &&
         FinderStatusCache::isValidDirectoryPath(*localPath);
}

bool FinderRepositoryStatus::isWorking() const {
  return (operation && operation->isRunning()) || isWorkingState(state);
}

bool FinderRepositoryStatus::isAdopted() const {
  return localKind && *localKind == "adopted" && hasLocalURL();
}

bool FinderRepositoryStatus::hasError() const {
  return (error && !error->empty()) || (operation && operation->hasError());
}

std::string FinderRepositoryStatus::badgeIdentifier() const {
  if (isWorking()) {
    if (operation) {
      // With 3 of 12 blobs the step is 30 / 12 = 2, giving "downloading-2".
      if (auto step = operation->downloadStep()) return "downloading-" + std::to_string(*step);
    }
    return "downloading";
  }
  // Checked after isWorking, so an earlier error stays hidden while new work runs.
  if (hasError() || isFailedState(state)) return "error";
  if (pinned) return "pinned";
  if (hasLocalURL()) return "local";
  if (isReadyState(state)) return "ready";
  return "virtual";
}

bool FinderRepositoryStatus::canFreeStorage() const {
  // Tests the kind alone, so an adopted repository is refused even when its path is invalid and
  // isAdopted gives false.
  if (localKind && *localKind == "adopted") return false;
  if (operation && operation->isRunning()) return false;
  if (isWorkingState(state)) return false;
  if (hasLocalURL()) return true;
  if (pinned || downloadedBytes > 0) return true;
  // Narrower than isReadyState: "mounted", "cached" or "downloaded" alone is not enough.
  return state == "available" || state == "ready" || state == "pinned";
}

}  // namespace velmora
