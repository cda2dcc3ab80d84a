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
// Thread safety: no mutable state; every operation may run on any thread. read() blocks
// on file input.
//
//   FinderStatusCache cache(FinderStatusCache::defaultFileURL());
//   if (auto snapshot = cache.read()) {
//     auto id = FinderStatusCache::repositoryID(URL::fileURL("/m/owner/name/src"), *snapshot);
//   }
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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

  explicit FinderStatusCache(URL fileURL) : fileURL(std::move(fileURL)) {}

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

  // ActionRoute::isValidRepositoryID, in one pass over the bytes: a reload checks every id.
  static bool isValidRepositoryIDOnePass(std::string_view id);
  // The same check, giving 32 bits of a hash of a valid id as well (equal ids hash
  // equally), from the same pass: the check for repeated ids groups ids by it.
  static bool checkIDAndHash(std::string_view id, std::uint32_t& hash);

  static std::optional<Roots> roots(const FinderStatusSnapshot& snapshot);
  static bool isValid(const FinderStatusSnapshot& snapshot);
  static std::set<URL> observedDirectoryURLs(const FinderStatusSnapshot& snapshot);
  // A scan of every repository; FinderStatusIndex answers the same from an index.
  static std::optional<std::string> repositoryID(const URL& url, const FinderStatusSnapshot& snapshot);
  static std::optional<std::string> selectedRepositoryID(const std::vector<URL>& selected,
                                                         const std::optional<URL>& targetedURL,
                                                         const FinderStatusSnapshot& snapshot);
  static std::vector<URL> repositoryURLs(const FinderRepositoryStatus& repository,
                                         const FinderStatusSnapshot& snapshot);
  // The same with the snapshot's roots worked out once by the caller.
  static std::vector<URL> repositoryURLs(const FinderRepositoryStatus& repository, const std::optional<Roots>& roots);

  // The validated snapshot, or nothing for a missing, unreadable, empty, oversized,
  // undecodable or invalid file.
  std::optional<FinderStatusSnapshot> read() const;
  // What read() does with the bytes: decode and validate in one pass (each repository is
  // checked as it is decoded, repeated ids once the list is complete). Answers as decode
  // followed by isValid does. `data` must stay readable for `length` +
  // FinderStatusSnapshot::kPadding bytes.
  static std::optional<FinderStatusSnapshot> decodeValidated(const char* data, std::size_t length);

  // Control characters as the path check counts them (general categories Cc and Cf).
  static bool isControlCharacter(char32_t scalar);
};

}  // namespace velmora
