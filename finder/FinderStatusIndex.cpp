/*
 * Answers which repository a file URL or a selection belongs to from two hash tables that the
 * constructor fills, one keyed by id and one by checkout path. Table slots refer to entries in
 * plain vectors, and those entries lead to strings held by the snapshot, so its records must stay
 * in place while the index is in use. A lookup brings the URL's path to the form of the stored
 * keys, gathers candidates from the roots and from the path's ancestors, and keeps the deepest.
 */
#include "finder/FinderStatusIndex.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "finder/ActionRoute.h"

namespace velmora {

namespace {

// Slots for `count` keys: a power of two, at most half full.
std::size_t tableSize(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(count * 2, 16)); }

// The path of `url` as standardized() leaves it, without a trailing "/". Most URLs are
// standard already (no empty, "." or ".." pieces) and are used as they are; `scratch`
// holds the standardized path of one that is not.
std::string_view standardPath(const URL& url, std::string& scratch) {
  std::string_view path = url.rawPath();
  bool standard = !path.empty() && path.front() == '/';
  // A trailing "/" passes: in "/a/b/" the loop stops when start reaches 5, the path's size, and
  // the return drops the slash. "/a//b" doesn't pass, as its second piece is empty.
  for (std::size_t start = 1; standard && start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, end - start);
    standard = !piece.empty() && piece != "." && piece != "..";
    start = end + 1;
  }
  if (!standard) {
    scratch = url.standardized().rawPath();
    path = scratch;
  }
  return FinderStatusCache::withoutTrailingSlash(path);
}

}  // namespace

// Linear probing that ends at the key or at the first free slot, so callers read a slot value of 0
// as absent. The mask needs a power-of-two size, and without a free slot the search for an absent
// key would never end; tableSize provides for both.
template <typename KeyOf>
std::size_t FinderStatusIndex::slotOf(const std::vector<Slot>& slots, std::string_view key, std::size_t hash,
                                      KeyOf keyOf) {
  // The low bits of the hash pick the first slot; its high half is the slot's tag.
  const std::size_t mask = slots.size() - 1;
  const Slot tag = static_cast<Slot>(hash) & ~kEntryBits;
  // The probe wraps: with 16 slots the mask is 15, and a key that finds slot 15 taken goes on to
  // slot 0. Different keys may share a tag, so the keys are still compared.
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const Slot held = slots[slot];
    if (held == 0 || ((held & ~kEntryBits) == tag && keyOf((held & kEntryBits) - 1) == key)) return slot;
  }
}

FinderStatusIndex::FinderStatusIndex(FinderStatusSnapshot snapshot) : snapshot_(std::move(snapshot)) {
  roots_ = FinderStatusCache::roots(snapshot_);
  if (roots_) {
    cataloguePath_ = FinderStatusCache::withoutTrailingSlash(roots_->catalogue.rawPath());
    catalogueDepth_ = FinderStatusCache::pathDepth(cataloguePath_);
    if (roots_->virtualRoot) {
      virtualPath_ = FinderStatusCache::withoutTrailingSlash(roots_->virtualRoot->rawPath());
      virtualDepth_ = FinderStatusCache::pathDepth(virtualPath_);
    }
  }
  const auto& all = snapshot_.repositories;
  std::size_t withPaths = 0;
  for (const auto& repository : all) withPaths += repository.localPath ? 1 : 0;
  ids_.reserve(all.size());
  idSlots_.assign(tableSize(all.size()), 0);
  standardized_.reserve(withPaths);  // never grows past this, so views into it stay valid
  checkouts_.reserve(withPaths);
  checkoutIDs_.reserve(withPaths);
  checkoutSlots_.assign(tableSize(withPaths), 0);
  auto idOf = [this](Slot entry) { return idAt(entry); };
  auto pathOf = [this](Slot entry) { return checkouts_[entry].path; };
  const std::hash<std::string_view> hashOf;

  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& repository = all[i];
    const std::string_view id = repository.id;
    const std::size_t idHash = hashOf(id);
    const std::size_t idSlot = slotOf(idSlots_, id, idHash, idOf);
    // The first repository with an id makes the entry; a later one with the same id can only set
    // anyWithoutLocal. The slot is written before the push, while ids_.size() is still the new
    // entry's index.
    if (idSlots_[idSlot] == 0) {
      idSlots_[idSlot] = slotValue(idHash, ids_.size());
      ids_.push_back(IDEntry{static_cast<std::uint32_t>(i)});
    }
    if (repository.hasNoLocalDirectory()) ids_[(idSlots_[idSlot] & kEntryBits) - 1].anyWithoutLocal = true;
    if (!repository.hasLocalURL() || !ActionRoute::isValidRepositoryID(id)) continue;

    // A valid path is already standard unless it has empty pieces.
    std::string_view path = *repository.localPath;
    // Keys are compared byte by byte, so "/a//b" and "/a/b/" must both become "/a/b" to share one
    // entry.
    if (path.find("//") != std::string_view::npos || path.back() == '/') {
      standardized_.push_back(FinderStatusCache::standardizedDirectoryPath(path));
      path = standardized_.back();
    }
    const std::size_t pathHash = hashOf(path);
    const std::size_t pathSlot = slotOf(checkoutSlots_, path, pathHash, pathOf);
    if (checkoutSlots_[pathSlot] == 0) {
      checkoutSlots_[pathSlot] = slotValue(pathHash, checkouts_.size());
      checkouts_.push_back(CheckoutEntry{path, kNone});
      const std::size_t depth = FinderStatusCache::pathDepth(path);
      shallowestCheckout_ = std::min(shallowestCheckout_, depth);
      deepestCheckout_ = std::max(deepestCheckout_, depth);
    }
    CheckoutEntry& checkout = checkouts_[(checkoutSlots_[pathSlot] & kEntryBits) - 1];
    // Ids at one path form a chain, newest first: after A and then B, lastID leads to B, then A,
    // then kNone. The push must come first, as it saves the lastID that is overwritten next.
    checkoutIDs_.push_back(CheckoutID{id, checkout.lastID});
    checkout.lastID = static_cast<std::uint32_t>(checkoutIDs_.size() - 1);
  }
}

const FinderStatusIndex::IDEntry* FinderStatusIndex::findID(std::string_view id) const {
  const std::size_t slot =
      slotOf(idSlots_, id, std::hash<std::string_view>()(id), [this](Slot entry) { return idAt(entry); });
  return idSlots_[slot] == 0 ? nullptr : &ids_[(idSlots_[slot] & kEntryBits) - 1];
}

const FinderStatusIndex::CheckoutEntry* FinderStatusIndex::findCheckout(std::string_view path) const {
  const std::size_t slot = slotOf(checkoutSlots_, path, std::hash<std::string_view>()(path),
                                  [&](Slot entry) { return checkouts_[entry].path; });
  return checkoutSlots_[slot] == 0 ? nullptr : &checkouts_[(checkoutSlots_[slot] & kEntryBits) - 1];
}

const FinderRepositoryStatus* FinderStatusIndex::repository(std::string_view id) const {
  const IDEntry* entry = findID(id);
  return entry == nullptr ? nullptr : &snapshot_.repositories[entry->first];
}

std::optional<std::string> FinderStatusIndex::repositoryID(const URL& url) const {
  if (!url.isFileURL() || !roots_) return std::nullopt;
  std::string scratch;
  const std::string_view path = standardPath(url, scratch);
  if (path.empty() || path.front() != '/') return std::nullopt;  // every root and checkout is absolute

  // Depths count the pieces of a folder's path.
  std::size_t deepest = 0;
  std::optional<std::string_view> answer;
  bool tie = false;
  // A deeper candidate wins and clears an earlier tie. The same id met twice at one depth, say
  // below the catalogue and as a checkout, is no tie.
  auto consider = [&](std::string_view id, std::size_t depth) {
    if (depth > deepest) {
      deepest = depth;
      answer = id;
      tie = false;
    } else if (depth == deepest && answer && *answer != id) {
      tie = true;
    }
  };

  // In root/owner/name/..., "owner/name" is the piece of the path after the root's.
  auto rootCandidate = [&](std::string_view root, std::size_t rootDepth, bool isVirtual) {
    if (path.size() <= root.size() || !path.starts_with(root) || path[root.size()] != '/') return;
    const std::string_view below = path.substr(root.size() + 1);
    const std::size_t slash = below.find('/');
    if (slash == std::string_view::npos) return;  // an owner's folder
    // With root "/m" and path "/m/owner/name/src", slash is 5 and the next "/" in below is at 10,
    // so the id is "owner/name" at depth 1 + 2 = 3.
    const std::string_view id = below.substr(0, below.find('/', slash + 1));
    if (!ActionRoute::isValidRepositoryID(id)) return;
    const IDEntry* entry = findID(id);
    if (entry == nullptr || (isVirtual && !entry->anyWithoutLocal)) return;
    consider(snapshot_.repositories[entry->first].id, rootDepth + 2);
  };
  rootCandidate(cataloguePath_, catalogueDepth_, false);
  if (roots_->virtualRoot) rootCandidate(virtualPath_, virtualDepth_, true);

  // Every ancestor of the target (and the target itself) as deep as some checkout may be one.
  if (!checkouts_.empty()) {
    std::size_t depth = 0;
    // For "/a/b/c", end is 2, 4 and then npos, which gives "/a", "/a/b" and "/a/b/c" at depths 1,
    // 2 and 3.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      if (++depth > deepestCheckout_) break;
      // substr takes all of the path for npos.
      const CheckoutEntry* checkout =
          depth >= shallowestCheckout_ ? findCheckout(path.substr(0, end)) : nullptr;
      if (checkout != nullptr) {
        for (std::uint32_t i = checkout->lastID; i != kNone; i = checkoutIDs_[i].previous) {
          consider(checkoutIDs_[i].id, depth);
        }
      }
      if (end == std::string_view::npos) break;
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
    // One URL without a repository, or with another one than those before it, leaves the whole
    // selection without an answer.
    if (!id || (answer && *answer != *id)) return std::nullopt;
    answer = std::move(id);
  }
  return answer;
}

}  // namespace velmora
