#include "finder/FinderBadgeTracking.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "finder/ActionRoute.h"
#include "finder/FinderStatusCache.h"

namespace velmora {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using ViewSet = std::unordered_set<std::string_view, TextHash, std::equal_to<>>;

// The observed directories by path. A URL is observed when its path or one of its
// ancestors is among them: a few lookups per URL, however many directories Finder observes,
// and only for ancestors as deep as some observed directory.
class ObservedPaths {
 public:
  explicit ObservedPaths(const std::set<URL>& directories) {
    paths_.reserve(directories.size());
    for (const auto& directory : directories) {
      const std::string_view path = FinderStatusCache::withoutTrailingSlash(directory.rawPath());
      paths_.emplace(path);
      const std::size_t depth = FinderStatusCache::pathDepth(path);
      shallowest_ = std::min(shallowest_, depth);
      deepest_ = std::max(deepest_, depth);
    }
  }

  // `path` is absolute and standardized.
  bool covers(std::string_view path) const {
    if (paths_.empty()) return false;
    if (shallowest_ == 0) return true;  // "/" is observed
    path = FinderStatusCache::withoutTrailingSlash(path);
    std::size_t depth = 0;
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      if (++depth > deepest_) return false;
      if (depth >= shallowest_ && paths_.contains(path.substr(0, end))) return true;  // all of it for npos
      if (end == std::string_view::npos) return false;
    }
  }

  // The repository folders below `root` (root/owner/name) that are observed: all of them
  // when the root lies in an observed directory, else those of the owner and repository
  // folders observed themselves.
  class FoldersBelow {
   public:
    FoldersBelow(const ObservedPaths& observed, const URL& root) {
      covered_ = observed.covers(root.rawPath());
      if (covered_) return;
      const std::string_view rootPath = FinderStatusCache::withoutTrailingSlash(root.rawPath());
      for (const auto& path : observed.paths_) {
        if (path.size() <= rootPath.size() + 1 || path.compare(0, rootPath.size(), rootPath) != 0 ||
            path[rootPath.size()] != '/') {
          continue;
        }
        std::string_view below = std::string_view(path).substr(rootPath.size() + 1);
        const std::size_t slashes = static_cast<std::size_t>(std::count(below.begin(), below.end(), '/'));
        if (slashes == 0) owners_.insert(below);
        if (slashes == 1) ids_.insert(below);
      }
    }
    bool contains(std::string_view id) const {
      if (covered_) return true;
      // An empty set is not asked: asking hashes the key all the same.
      return (!ids_.empty() && ids_.contains(id)) ||
             (!owners_.empty() && owners_.contains(id.substr(0, id.find('/'))));
    }

   private:
    bool covered_ = false;
    ViewSet owners_;  // views of the ObservedPaths' strings, which outlive this
    ViewSet ids_;
  };

 private:
  TextSet paths_;
  std::size_t shallowest_ = SIZE_MAX;  // the fewest and most pieces of an observed path
  std::size_t deepest_ = 0;
};

}  // namespace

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
  return url.isFileURL() && ObservedPaths(observedDirectories).covers(url.standardized().rawPath());
}

void FinderBadgeTracking::endObserving(const URL& url) {
  observedDirectories.erase(url.standardized());
  const ObservedPaths observed(observedDirectories);
  // Requested URLs are kept standardized.
  std::erase_if(requestedURLs, [&](const URL& requested) { return !observed.covers(requested.rawPath()); });
}

std::vector<URL> FinderBadgeTracking::urlsToRebadge(const FinderStatusSnapshot& snapshot) const {
  std::vector<URL> result;
  if (observedDirectories.empty()) return result;
  const ObservedPaths observed(observedDirectories);
  for (const auto& url : requestedURLs) {
    if (observed.covers(url.rawPath())) result.push_back(url);
  }

  // The URLs of FinderStatusCache::repositoryURLs, worked out only for the repositories
  // that have one in an observed directory; collected as paths ("/a/b/").
  auto roots = FinderStatusCache::roots(snapshot);
  if (!roots) return result;
  std::vector<std::string> folders;
  const std::string_view cataloguePath = roots->catalogue.rawPath();
  const ObservedPaths::FoldersBelow inCatalogue(observed, roots->catalogue);
  std::optional<ObservedPaths::FoldersBelow> inVirtual;
  if (roots->virtualRoot) inVirtual.emplace(observed, *roots->virtualRoot);
  std::string standardized;
  for (const auto& repository : snapshot.repositories) {
    const std::string_view id = repository.id;
    const bool catalogueFolder = inCatalogue.contains(id);
    const bool virtualFolder = inVirtual && repository.hasNoLocalDirectory() && inVirtual->contains(id);
    std::string_view checkout;  // the local checkout's path, when it is observed
    if (repository.hasLocalURL()) {
      // A valid path is already standard unless it has empty pieces.
      std::string_view path = *repository.localPath;
      if (path.find("//") != std::string_view::npos) {
        standardized = FinderStatusCache::standardizedDirectoryPath(path);
        path = standardized;
      }
      if (observed.covers(path)) checkout = FinderStatusCache::withoutTrailingSlash(path);
    }
    if (!catalogueFolder && !virtualFolder && checkout.empty()) continue;
    if (!ActionRoute::isValidRepositoryID(id)) continue;
    if (!checkout.empty()) folders.push_back(std::string(checkout) + '/');
    if (catalogueFolder) folders.push_back(std::string(cataloguePath).append(id) + '/');
    if (virtualFolder) folders.push_back(std::string(roots->virtualRoot->rawPath()).append(id) + '/');
  }

  // Each folder once (a checkout may be its catalogue folder), and not again when it was
  // requested itself: these URLs differ only by path.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& folder : folders) {
    URL url = URL::fileURL(folder, /*isDirectory=*/true);
    if (!requestedURLs.contains(url)) result.push_back(std::move(url));
  }
  return result;
}

}  // namespace velmora
