/*
 * Keeps the files in listing order and, over them, the window last asked for. setEntries fills the
 * list and drops the window; until then a miss asks for its own blob alone. A miss places or grows
 * the window, while hit and caughtUp only move an existing one on through next. They return oids
 * and leave the downloading to the caller, whose calls must not overlap because they change the
 * same window.
 */
#include "host/ReadAhead.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace velmora::host {

namespace {

std::string_view parentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

// Listing order: component by component, so that a folder's files come before those of a
// folder that sorts after it and "a/b" comes before "a.c" when "a" < "a.c".
bool inListingOrder(std::string_view left, std::string_view right) {
  while (true) {
    const size_t l = left.find('/');
    const size_t r = right.find('/');
    const std::string_view leftName = left.substr(0, l);
    const std::string_view rightName = right.substr(0, r);
    if (leftName != rightName) return leftName < rightName;
    // All names so far are equal: the path that ends first sorts first, and two equal paths give
    // false, as std::sort requires.
    if (l == std::string_view::npos || r == std::string_view::npos) return l == std::string_view::npos && r != std::string_view::npos;
    left.remove_prefix(l + 1);
    right.remove_prefix(r + 1);
  }
}

}  // namespace

void ReadAhead::setEntries(const std::vector<RepositoryEntry>& entries) {
  std::vector<const RepositoryEntry*> files;
  for (const RepositoryEntry& entry : entries) {
    if (!entry.isFolder() && !entry.isLink()) files.push_back(&entry);
  }
  std::sort(files.begin(), files.end(),
            [](const RepositoryEntry* a, const RepositoryEntry* b) { return inListingOrder(a->path, b->path); });
  files_.clear();
  positions_.clear();
  std::map<std::string_view, size_t> folders;
  for (const RepositoryEntry* entry : files) {
    // The files a/b, a/c/d and a/e get folders 0, 1 and 0, so a one-folder span from a/b stops
    // before a/c/d.
    const size_t folder = folders.emplace(parentOf(entry->path), folders.size()).first->second;
    // When one blob stands at several paths, emplace keeps its first position.
    positions_.emplace(entry->oid, files_.size());
    // An unknown size counts as 0, so only the file limit bounds a run of such files.
    files_.push_back({entry->oid, entry->size.value_or(0), folder});
  }
  windowStart_ = windowEnd_ = windowFiles_ = 0;
  windowBytes_ = 0;
}

std::vector<std::string> ReadAhead::span(size_t start, size_t files, uint64_t bytes, bool oneFolder,
                                         const IsHeld& isHeld, size_t& end) const {
  std::vector<std::string> wanted;
  uint64_t total = 0;
  size_t position = start;
  for (; position < files_.size() && position - start < files; ++position) {
    const File& file = files_[position];
    if (oneFolder && file.folder != files_[start].folder) break;
    // Held files count toward both limits though they are not returned, so the result can be
    // shorter than the window, even empty. With a limit of 4 MiB, files of 3 and 2 MiB end the
    // span after the first.
    if (position > start && total + file.size > bytes) break;
    total += file.size;
    if (!isHeld(file.oid)) wanted.push_back(file.oid);
  }
  end = position;
  return wanted;
}

ReadAhead::Miss ReadAhead::miss(const std::string& oid, const IsHeld& isHeld) {
  const auto found = positions_.find(oid);
  if (found == positions_.end()) return {{oid}, {}};
  const size_t position = found->second;
  // The position just past the window still counts as following: after [0, 8), a miss at 8 takes
  // [8, 24) along and [24, 56) ahead, if sizes allow.
  const bool sequential = windowFiles_ != 0 && position >= windowStart_ && position <= windowEnd_;
  if (sequential) {
    windowFiles_ = std::min(windowFiles_ * 2, kMaximumFiles);
    windowBytes_ = std::min(windowBytes_ * 2, kMaximumBytes);
  } else {
    windowFiles_ = kFirstFiles;
    windowBytes_ = kFirstBytes;
  }
  windowStart_ = position;
  Miss result;
  result.along = span(position, windowFiles_, windowBytes_, !sequential, isHeld, windowEnd_);
  // The read's own blob first: it is what somebody waits for.
  const auto own = std::find(result.along.begin(), result.along.end(), oid);
  if (own == result.along.end()) {
    result.along.insert(result.along.begin(), oid);
  } else {
    std::rotate(result.along.begin(), own, own + 1);
  }
  // This must come after the span above, since next moves the window on.
  if (sequential) result.ahead = next(isHeld);
  return result;
}

// With enough small files, a window [0, 8) stays put for hits up to position 3; a hit at 4 moves
// it to [8, 24), so hits at 5 to 7 fall before it and ask for nothing again.
std::vector<std::string> ReadAhead::hit(const std::string& oid, const IsHeld& isHeld) {
  const auto found = positions_.find(oid);
  if (found == positions_.end() || windowFiles_ == 0) return {};
  const size_t position = found->second;
  if (position < windowStart_ || position >= windowEnd_) return {};
  // Past the middle of the window: the next one, twice as large, starts downloading now.
  if (position - windowStart_ < (windowEnd_ - windowStart_) / 2) return {};
  return next(isHeld);
}

std::vector<std::string> ReadAhead::caughtUp(const std::string& oid, const IsHeld& isHeld) {
  const auto found = positions_.find(oid);
  if (found == positions_.end() || windowFiles_ == 0) return {};
  if (found->second < windowStart_ || found->second >= windowEnd_) return {};
  return next(isHeld);
}

std::vector<std::string> ReadAhead::next(const IsHeld& isHeld) {
  // At the end of the list the window and its size stay as they are.
  if (windowEnd_ >= files_.size()) return {};
  windowFiles_ = std::min(windowFiles_ * 2, kMaximumFiles);
  windowBytes_ = std::min(windowBytes_ * 2, kMaximumBytes);
  windowStart_ = windowEnd_;
  return span(windowStart_, windowFiles_, windowBytes_, false, isHeld, windowEnd_);
}

}  // namespace velmora::host
