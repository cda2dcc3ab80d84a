#include "finder/FinderStatusIndex.h"

#include <algorithm>

#include "finder/ActionRoute.h"

namespace velmora {

FinderStatusIndex::FinderStatusIndex(FinderStatusSnapshot snapshot) : snapshot_(std::move(snapshot)) {
  roots_ = FinderStatusCache::roots(snapshot_);
  if (roots_) {
    catalogueComponents_ = roots_->catalogue.pathComponents();
    if (roots_->virtualRoot) virtualComponents_ = roots_->virtualRoot->pathComponents();
  }
  ids_.reserve(snapshot_.repositories.size());
  for (std::size_t i = 0; i < snapshot_.repositories.size(); ++i) {
    const auto& repository = snapshot_.repositories[i];
    auto [entry, inserted] = ids_.try_emplace(repository.id, IDEntry{i});
    if (repository.hasNoLocalDirectory()) entry->second.anyWithoutLocal = true;
    if (!ActionRoute::isValidRepositoryID(repository.id)) continue;
    if (repository.hasLocalURL()) {
      checkouts_[FinderStatusCache::standardizedDirectoryPath(*repository.localPath)].push_back(repository.id);
    }
  }
}

const FinderRepositoryStatus* FinderStatusIndex::repository(std::string_view id) const {
  auto it = ids_.find(id);
  return it == ids_.end() ? nullptr : &snapshot_.repositories[it->second.first];
}

std::optional<std::string> FinderStatusIndex::repositoryID(const URL& url) const {
  if (!url.isFileURL() || !roots_) return std::nullopt;
  auto target = url.standardized().pathComponents();

  std::size_t deepest = 0;
  std::optional<std::string_view> answer;
  bool tie = false;
  auto consider = [&](std::string_view id, std::size_t depth) {
    if (depth > deepest) {
      deepest = depth;
      answer = id;
      tie = false;
    } else if (depth == deepest && answer && *answer != id) {
      tie = true;
    }
  };

  std::string rootID;
  auto rootCandidate = [&](const std::vector<std::string>& components, bool isVirtual) {
    std::size_t n = components.size();
    if (target.size() < n + 2 || !std::equal(components.begin(), components.end(), target.begin())) return;
    rootID = target[n] + "/" + target[n + 1];
    if (!ActionRoute::isValidRepositoryID(rootID)) return;
    auto it = ids_.find(std::string_view(rootID));
    if (it == ids_.end() || (isVirtual && !it->second.anyWithoutLocal)) return;
    consider(it->first, n + 2);  // the key views the snapshot's string, which outlives rootID
  };
  rootCandidate(catalogueComponents_, false);
  if (roots_->virtualRoot) rootCandidate(virtualComponents_, true);

  // Every ancestor of the target (and the target itself) may be a checkout.
  if (!checkouts_.empty()) {
    std::string prefix;
    for (std::size_t k = 1; k < target.size(); ++k) {
      prefix += '/';
      prefix += target[k];
      auto it = checkouts_.find(std::string_view(prefix));
      if (it == checkouts_.end()) continue;
      for (std::string_view id : it->second) consider(id, k + 1);
    }
  }

  if (!answer || tie) return std::nullopt;
  return std::string(*answer);
}

std::optional<std::string> FinderStatusIndex::selectedRepositoryID(const std::vector<URL>& selected,
                                                                   const std::optional<URL>& targetedURL) const {
  if (selected.empty()) {
    if (!targetedURL) return std::nullopt;
    return repositoryID(*targetedURL);
  }
  std::optional<std::string> answer;
  for (const auto& url : selected) {
    auto id = repositoryID(url);
    if (!id || (answer && *answer != *id)) return std::nullopt;
    answer = std::move(id);
  }
  return answer;
}

}  // namespace velmora
