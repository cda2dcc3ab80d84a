// FinderStatusCache: finds, reads and validates the status file, and answers what the
// extension asks of a snapshot: the directories Finder should watch, which repository a
// file URL belongs to, which repository a selection designates, and under which URLs a
// repository is shown. directoryURL is the one check every path from the status file
// goes through.
//
// Resolution: a URL belongs to the repository whose folder (catalogue/owner/name, a local
// checkout, or virtual/owner/name for repositories without a local directory) is its
// deepest ancestor; a tie between different repositories gives nothing.
//
// Thread safety: every operation may run on any thread. read() blocks on file input; the
// reads through one cache (and its copies) take turns on its one set of read buffers and
// parser, so that reading on many threads costs no more memory than reading on one.
//
//   FinderStatusCache cache(FinderStatusCache::defaultFileURL());
//   if (auto snapshot = cache.read()) {
//     auto id = FinderStatusCache::repositoryID(URL::fileURL("/m/owner/name/src"), *snapshot);
//   }
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "finder/FinderStatusSnapshot.h"
#include "platform/URL.h"

struct passwd;

namespace velmora {

class FinderStatusCache {
 public:
  static constexpr std::size_t kLargestStatusFile = 16 * 1024 * 1024;
  static constexpr std::size_t kMostRepositories = 100'000;
  static constexpr std::size_t kSmallestPasswordBuffer = 16 * 1024;
  static constexpr std::size_t kLargestPasswordBuffer = 1024 * 1024;

  struct Roots {
    URL catalogue;
    std::optional<URL> virtualRoot;
  };

  // Why a read gave nothing.
  struct ReadFailure {
    enum class Reason { cannotOpen, cannotRead, notARegularFile, empty, tooLarge, undecodable, invalid, outOfMemory };
    Reason reason;
    int error = 0;  // the errno of cannotOpen and cannotRead
    // A short text for a person ("No such file or directory", "larger than 16777216 bytes").
    std::string description() const;
  };

  explicit FinderStatusCache(URL fileURL);

  URL fileURL;

  // ~/Library/Application Support/Velmora/finder-status.json of the current user.
  static URL defaultFileURL();
  static std::optional<URL> accountHomeDirectory(std::uint32_t userID);

  // The password-database lookup behind accountHomeDirectory, replaceable in tests:
  // getpwuid_r's signature, and the size sysconf suggests.
  using PasswordLookup = std::function<int(uid_t, struct passwd*, char*, std::size_t, struct passwd**)>;
  static std::optional<URL> accountHomeDirectoryForTest(std::uint32_t userID, long suggestedBufferSize,
                                                        const PasswordLookup& lookup);

  // The path check: absolute, no control characters, no "." or ".." piece, not "/".
  // Gives the standardized directory URL.
  static std::optional<URL> directoryURL(std::string_view path);
  // Whether directoryURL would give a URL, without building one.
  static bool isValidDirectoryPath(std::string_view path);
  // The path of directoryURL's URL for a valid path ("/a/b"), without building the URL.
  static std::string standardizedDirectoryPath(std::string_view path);
  // A standardized path without its trailing "/" ("/a/b/" gives "/a/b"; "/" stays as it is).
  static std::string_view withoutTrailingSlash(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
  }
  // The number of pieces of a standardized path without a trailing "/" ("/a/b": 2, "/": 0).
  static std::size_t pathDepth(std::string_view path) {
    return path == "/" ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  }

  static std::optional<Roots> roots(const FinderStatusSnapshot& snapshot);
  static bool isValid(const FinderStatusSnapshot& snapshot);
  static std::set<URL> observedDirectoryURLs(const FinderStatusSnapshot& snapshot);
  // True when the two give the same observedDirectoryURLs for having the same roots and,
  // repository by repository, the same local kinds and paths (what most status changes,
  // which report states and progress, leave alone). False may still mean the same.
  static bool sameObservedDirectories(const FinderStatusSnapshot& a, const FinderStatusSnapshot& b);
  // A scan of every repository; FinderStatusIndex answers the same from an index.
  static std::optional<std::string> repositoryID(const URL& url, const FinderStatusSnapshot& snapshot);
  static std::optional<std::string> selectedRepositoryID(const std::vector<URL>& selected,
                                                         const std::optional<URL>& targetedURL,
                                                         const FinderStatusSnapshot& snapshot);
  static std::vector<URL> repositoryURLs(const FinderRepositoryStatus& repository,
                                         const FinderStatusSnapshot& snapshot);
  // The same with the snapshot's roots worked out once by the caller.
  static std::vector<URL> repositoryURLs(const FinderRepositoryStatus& repository, const std::optional<Roots>& roots);

  // The validated snapshot, or nothing (and, when asked, why) for a missing, unreadable,
  // empty, oversized, undecodable or invalid file. Never throws; running out of memory
  // reads as nothing too.
  std::optional<FinderStatusSnapshot> read(ReadFailure* failure = nullptr) const;
  // Gives back the records of a snapshot that is no longer needed: the next read decodes
  // into their storage. The records of 100,000 repositories fill one block of about 37 MB,
  // which the allocator would map afresh at each reload for the kernel to fault in page by
  // page; a reload that hands the last one back keeps those pages. The records are
  // destroyed here, on the caller's thread.
  void reuse(std::vector<FinderRepositoryStatus>&& records) const;
  // What read() does with the bytes: decode and validate in one pass (each repository is
  // checked as it is decoded, repeated ids once the list is complete). Answers as decode
  // followed by isValid does. `data` must stay readable for `length` +
  // FinderStatusSnapshot::kPadding bytes.
  static std::optional<FinderStatusSnapshot> decodeValidated(const char* data, std::size_t length);

  // For a process whose threads read status files: keeps the allocator to one arena
  // (glibc's M_ARENA_MAX), to be called before the process starts threads. glibc gives
  // each allocating thread an arena of its own, and the records a snapshot frees in one
  // arena serve no allocation in another, so every thread that reads a 100,000-repository
  // file would keep a snapshot's worth of freed memory resident. The extension's threads
  // mostly wait, so sharing one arena costs them nothing measurable.
  static void limitAllocatorArenas();

  // Control characters as the path check counts them (general categories Cc and Cf).
  static bool isControlCharacter(char32_t scalar);

 private:
  struct ReadBuffers;
  // `decoded` tells whether the bytes decoded as a document (so that nothing means invalid).
  static std::optional<FinderStatusSnapshot> decodeValidated(FinderStatusSnapshot::Decoder& decoder,
                                                             const char* data, std::size_t length,
                                                             bool& decoded,
                                                             std::vector<FinderRepositoryStatus> storage);

  // The read's buffers, parser and reusable records, shared with copies of this cache.
  std::shared_ptr<ReadBuffers> buffers_;
};

}  // namespace velmora
