// ReadAhead: which other contents of a virtual repository to download with the one a
// read is waiting for.
//
// Tools that read a whole tree (grep -r, tar, cp -r, an indexer) open its files one after
// the other in the order a listing gives them: each folder's names sorted, folders
// entered where they come. Downloading one blob per read would cost a fetch per file, so
// the repository's files are kept in that order and a read that misses takes a window of
// the files that follow it along. The window starts within the file's folder and doubles
// while reads keep arriving inside it, up to kMaximumFiles and kMaximumBytes; a read that
// lands elsewhere starts a new one. While reads follow each other, the window after the
// one being waited for is asked for at once, and again once a read passes the middle of a
// window, so that one window downloads while the one before is read.
//
// Pure bookkeeping: the store says what is held and runs the downloads.
//
// Thread safety: none; ContentStore calls it under its repository's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/catalogue/RepositoryView.h"

namespace velmora::host {

class ReadAhead {
 public:
  static constexpr size_t kFirstFiles = 8;
  static constexpr size_t kMaximumFiles = 2048;
  static constexpr uint64_t kFirstBytes = 4ull << 20;
  static constexpr uint64_t kMaximumBytes = 64ull << 20;

  using IsHeld = std::function<bool(const std::string& oid)>;

  // The files of the repository's tip (folders and links are left out), in listing order.
  void setEntries(const std::vector<RepositoryEntry>& entries);

  // A read of `oid` must wait for its download: the blobs to download with it (`oid`
  // first), none of them held, and, when the read follows the ones before, the next
  // window too, to be downloaded after it without anyone waiting (`ahead`).
  struct Miss {
    std::vector<std::string> along;
    std::vector<std::string> ahead;
  };
  Miss miss(const std::string& oid, const IsHeld& isHeld);
  // A read of `oid` found its content held: the blobs to download now, without anyone
  // waiting for them (empty when the window ahead is still far).
  std::vector<std::string> hit(const std::string& oid, const IsHeld& isHeld);
  // A read of `oid` waits for a download under way: the reader has caught up with the
  // window, so the one after it is asked for now (empty when `oid` is not in the window).
  std::vector<std::string> caughtUp(const std::string& oid, const IsHeld& isHeld);

 private:
  struct File {
    std::string oid;
    uint64_t size = 0;
    size_t folder = 0;  // files of one folder share the number
  };

  // Files from `start` on, at most `files` of them and `bytes` (the first always), within
  // the folder of `start` when `oneFolder`; the end of the span is the position after it.
  std::vector<std::string> span(size_t start, size_t files, uint64_t bytes, bool oneFolder, const IsHeld& isHeld,
                                size_t& end) const;
  // The window after the current one, twice as large, which becomes the current one.
  std::vector<std::string> next(const IsHeld& isHeld);

  std::vector<File> files_;
  std::unordered_map<std::string, size_t> positions_;  // oid -> its first position
  // The window last asked for: [windowStart_, windowEnd_), of windowFiles_ files.
  size_t windowStart_ = 0;
  size_t windowEnd_ = 0;
  size_t windowFiles_ = 0;
  uint64_t windowBytes_ = 0;
};

}  // namespace velmora::host
