#include "finder/FinderStatusCache.h"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "finder/ActionRoute.h"

namespace velmora {

namespace {

// Decodes one UTF-8 scalar at `i`, advancing it; nothing for a malformed sequence.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length;
  char32_t scalar;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    scalar = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    scalar = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    scalar = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + static_cast<std::size_t>(length) > text.size()) return std::nullopt;
  for (int k = 1; k < length; ++k) {
    unsigned char c = byte(i + static_cast<std::size_t>(k));
    if ((c & 0xC0) != 0x80) return std::nullopt;
    scalar = (scalar << 6) | (c & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (scalar < kSmallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return std::nullopt;  // overlong, out of range or a surrogate
  }
  i += static_cast<std::size_t>(length);
  return scalar;
}

bool startsWith(const std::vector<std::string>& components, const std::vector<std::string>& prefix) {
  return components.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), components.begin());
}

// The rules every repository of a valid snapshot must meet, applied to each repository as
// it arrives (during a decode, while its record is still in cache); ids are gathered to
// find repeats. The ids are views of the records' own strings, which stay in place once
// the list is complete.
class RepositoryRules final : public FinderStatusSnapshot::RepositoryObserver {
 public:
  bool startList(std::size_t count) override {
    ids_.clear();
    broken_ = count > FinderStatusCache::kMostRepositories;
    refusedAList_ = refusedAList_ || broken_;
    if (!broken_) ids_.reserve(count);
    return !broken_;
  }
  // Whether startList refused a list (which ends the decode).
  bool refusedAList() const { return refusedAList_; }
  void decoded(const FinderRepositoryStatus& repository) override {
    if (broken_) return;
    broken_ = ((repository.localPath || repository.localKind) && !repository.hasLocalURL()) ||
              !ActionRoute::isValidRepositoryID(repository.id);
  }
  // Whether `all`, the list last announced and seen whole, meets every rule.
  bool accepts(const std::vector<FinderRepositoryStatus>& all) {
    if (broken_) return false;
    for (const auto& repository : all) {
      if (!ids_.insert(std::string_view(repository.id)).second) return false;  // ids compare as exact strings
    }
    return true;
  }

 private:
  bool broken_ = false;
  bool refusedAList_ = false;
  std::unordered_set<std::string_view> ids_;
};

std::string homeFromEnvironment() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  return "/";
}

std::optional<URL> accountHome(std::uint32_t userID, long suggested, const FinderStatusCache::PasswordLookup& lookup) {
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : FinderStatusCache::kSmallestPasswordBuffer;
  size = std::min(size, FinderStatusCache::kLargestPasswordBuffer);
  for (;;) {
    std::vector<char> buffer(size, '\0');
    struct passwd entry {};
    struct passwd* result = nullptr;
    int rc = lookup(static_cast<uid_t>(userID), &entry, buffer.data(), buffer.size(), &result);
    if (rc == 0) {
      if (result == nullptr || result->pw_dir == nullptr) return std::nullopt;
      std::string_view home(result->pw_dir);
      // Valid UTF-8 only; the path check then refuses control characters.
      for (std::size_t i = 0; i < home.size();) {
        if (!nextScalar(home, i)) return std::nullopt;
      }
      return FinderStatusCache::directoryURL(home);
    }
    if (rc != ERANGE || size >= FinderStatusCache::kLargestPasswordBuffer) return std::nullopt;
    size = std::min(size * 2, FinderStatusCache::kLargestPasswordBuffer);
  }
}

}  // namespace

bool FinderStatusCache::isControlCharacter(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // Cc
  // Cf (format characters).
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (auto [low, high] : kFormat) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

URL FinderStatusCache::defaultFileURL() {
  auto home = accountHomeDirectory(static_cast<std::uint32_t>(getuid()));
  URL base = home ? *home : URL::fileURL(homeFromEnvironment(), /*isDirectory=*/true);
  return base.appendingPathComponent("Library/Application Support/Velmora", /*isDirectory=*/true)
      .appendingPathComponent("finder-status.json");
}

std::optional<URL> FinderStatusCache::accountHomeDirectory(std::uint32_t userID) {
  return accountHome(userID, sysconf(_SC_GETPW_R_SIZE_MAX),
                     [](uid_t uid, struct passwd* entry, char* buffer, std::size_t size, struct passwd** result) {
                       return getpwuid_r(uid, entry, buffer, size, result);
                     });
}

std::optional<URL> FinderStatusCache::accountHomeDirectoryForTest(std::uint32_t userID, long suggestedBufferSize,
                                                                  const PasswordLookup& lookup) {
  return accountHome(userID, suggestedBufferSize, lookup);
}

bool FinderStatusCache::isValidDirectoryPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // One pass: control characters, and "." or ".." pieces as each "/" closes a piece.
  auto isDotPiece = [&](std::size_t start, std::size_t end) {
    return (end - start == 1 && path[start] == '.') || (end - start == 2 && path[start] == '.' && path[start + 1] == '.');
  };
  bool anyPiece = false;  // without one, the standardized path is "/"
  std::size_t pieceStart = 1;
  for (std::size_t i = 1; i < path.size();) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c >= 0x20 && c < 0x7F) {  // the common case: printable ASCII
      if (c == '/') {
        if (isDotPiece(pieceStart, i)) return false;
        anyPiece = anyPiece || i > pieceStart;
        pieceStart = i + 1;
      }
      ++i;
      continue;
    }
    auto scalar = nextScalar(path, i);
    if (!scalar || isControlCharacter(*scalar)) return false;  // malformed counts too
  }
  if (isDotPiece(pieceStart, path.size())) return false;
  return anyPiece || path.size() > pieceStart;
}

std::string FinderStatusCache::standardizedDirectoryPath(std::string_view path) {
  // With no "." or ".." pieces, standardizing only drops empty pieces.
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      out += '/';
      out.append(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return out;
}

std::optional<URL> FinderStatusCache::directoryURL(std::string_view path) {
  // A valid path has a piece, so it does not standardize to "/".
  if (!isValidDirectoryPath(path)) return std::nullopt;
  return URL::fileURL(standardizedDirectoryPath(path), /*isDirectory=*/true);
}

std::optional<FinderStatusCache::Roots> FinderStatusCache::roots(const FinderStatusSnapshot& snapshot) {
  auto catalogue = directoryURL(snapshot.mountRoot);
  if (!catalogue) return std::nullopt;
  if (!snapshot.virtualRoot) return Roots{*catalogue, std::nullopt};
  auto virtualRoot = directoryURL(*snapshot.virtualRoot);
  if (!virtualRoot) return std::nullopt;
  auto a = catalogue->pathComponents();
  auto b = virtualRoot->pathComponents();
  if (startsWith(a, b) || startsWith(b, a)) return std::nullopt;  // nested or equal
  return Roots{*catalogue, *virtualRoot};
}

bool FinderStatusCache::isValid(const FinderStatusSnapshot& snapshot) {
  if (!roots(snapshot)) return false;
  RepositoryRules rules;
  if (!rules.startList(snapshot.repositories.size())) return false;
  for (const auto& repository : snapshot.repositories) rules.decoded(repository);
  return rules.accepts(snapshot.repositories);
}

std::set<URL> FinderStatusCache::observedDirectoryURLs(const FinderStatusSnapshot& snapshot) {
  std::set<URL> result;
  auto r = roots(snapshot);
  if (!r) return result;
  // The paths sorted first (as the set orders these URLs, which differ only by path), so
  // that each URL goes in next to the last one instead of being compared down the tree.
  std::vector<std::string> paths = {r->catalogue.rawPath()};
  bool anyWithoutLocal = false;
  for (const auto& repository : snapshot.repositories) {
    if (repository.hasLocalURL()) paths.push_back(standardizedDirectoryPath(*repository.localPath) + '/');
    if (repository.hasNoLocalDirectory()) anyWithoutLocal = true;
  }
  if (r->virtualRoot && anyWithoutLocal) paths.push_back(r->virtualRoot->rawPath());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  for (const auto& path : paths) result.emplace_hint(result.end(), URL::fileURL(path, /*isDirectory=*/true));
  return result;
}

bool FinderStatusCache::sameObservedDirectories(const FinderStatusSnapshot& a,
                                                const FinderStatusSnapshot& b) {
  return a.mountRoot == b.mountRoot && a.virtualRoot == b.virtualRoot &&
         std::equal(a.repositories.begin(), a.repositories.end(), b.repositories.begin(),
                    b.repositories.end(),
                    [](const FinderRepositoryStatus& x, const FinderRepositoryStatus& y) {
                      return x.localPath == y.localPath && x.localKind == y.localKind;
                    });
}

std::optional<std::string> FinderStatusCache::repositoryID(const URL& url, const FinderStatusSnapshot& snapshot) {
  if (!url.isFileURL()) return std::nullopt;
  auto r = roots(snapshot);
  if (!r) return std::nullopt;
  auto target = url.standardized().pathComponents();

  struct Candidate {
    std::string id;
    std::size_t depth;
  };
  std::vector<Candidate> candidates;

  auto rootCandidate = [&](const URL& root, bool isVirtual) {
    auto components = root.pathComponents();
    std::size_t n = components.size();
    if (target.size() < n + 2 || !startsWith(target, components)) return;
    std::string id = target[n] + "/" + target[n + 1];
    if (!ActionRoute::isValidRepositoryID(id)) return;
    for (const auto& repository : snapshot.repositories) {
      if (repository.id == id && (!isVirtual || repository.hasNoLocalDirectory())) {
        candidates.push_back({id, n + 2});
        return;
      }
    }
  };
  rootCandidate(r->catalogue, false);
  if (r->virtualRoot) rootCandidate(*r->virtualRoot, true);

  for (const auto& repository : snapshot.repositories) {
    if (!ActionRoute::isValidRepositoryID(repository.id)) continue;
    auto local = repository.localURL();
    if (!local) continue;
    auto components = local->pathComponents();
    if (startsWith(target, components)) candidates.push_back({std::string(repository.id), components.size()});
  }

  if (candidates.empty()) return std::nullopt;
  std::size_t deepest = 0;
  for (const auto& c : candidates) deepest = std::max(deepest, c.depth);
  std::optional<std::string> answer;
  for (const auto& c : candidates) {
    if (c.depth != deepest) continue;
    if (answer && *answer != c.id) return std::nullopt;  // a tie between repositories
    answer = c.id;
  }
  return answer;
}

std::optional<std::string> FinderStatusCache::selectedRepositoryID(const std::vector<URL>& selected,
                                                                   const std::optional<URL>& targetedURL,
                                                                   const FinderStatusSnapshot& snapshot) {
  if (selected.empty()) {
    if (!targetedURL) return std::nullopt;
    return repositoryID(*targetedURL, snapshot);
  }
  std::optional<std::string> answer;
  for (const auto& url : selected) {
    auto id = repositoryID(url, snapshot);
    if (!id || (answer && *answer != *id)) return std::nullopt;
    answer = std::move(id);
  }
  return answer;
}

std::vector<URL> FinderStatusCache::repositoryURLs(const FinderRepositoryStatus& repository,
                                                   const FinderStatusSnapshot& snapshot) {
  return repositoryURLs(repository, roots(snapshot));
}

std::vector<URL> FinderStatusCache::repositoryURLs(const FinderRepositoryStatus& repository,
                                                   const std::optional<Roots>& r) {
  std::vector<URL> result;
  if (!ActionRoute::isValidRepositoryID(repository.id) || !r) return result;
  URL first = r->catalogue.appendingPathComponent(repository.id, /*isDirectory=*/true);
  result.push_back(first);
  if (auto local = repository.localURL()) {
    if (!(*local == first)) result.push_back(*local);
    return result;
  }
  if (repository.hasNoLocalDirectory() && r->virtualRoot) {
    result.push_back(r->virtualRoot->appendingPathComponent(repository.id, /*isDirectory=*/true));
  }
  return result;
}

// The bytes of the last file read and the parser, kept between reads (a reload then does
// not fault in tens of megabytes of fresh pages) and shared by every thread that reads
// through this cache, one read at a time.
struct FinderStatusCache::ReadBuffers {
  std::mutex mutex;
  std::unique_ptr<char[]> data;  // guarded by mutex; capacity + kPadding bytes
  std::size_t capacity = 0;      // guarded by mutex
  FinderStatusSnapshot::Decoder decoder;  // guarded by mutex
  std::vector<FinderRepositoryStatus> spareRecords;  // guarded by mutex; empty, with room

  // Room for `wanted` bytes, keeping the first `keep`.
  void reserve(std::size_t wanted, std::size_t keep) {
    if (wanted <= capacity) return;
    std::unique_ptr<char[]> larger(new char[wanted + FinderStatusSnapshot::kPadding]);
    if (keep) std::memcpy(larger.get(), data.get(), keep);
    data = std::move(larger);
    capacity = wanted;
  }
};

FinderStatusCache::FinderStatusCache(URL fileURL)
    : fileURL(std::move(fileURL)), buffers_(std::make_shared<ReadBuffers>()) {}

std::string FinderStatusCache::ReadFailure::description() const {
  switch (reason) {
    case Reason::cannotOpen:
    case Reason::cannotRead:
      return std::strerror(error);
    case Reason::notARegularFile: return "not a regular file";
    case Reason::empty: return "the file is empty";
    case Reason::tooLarge: return "larger than " + std::to_string(kLargestStatusFile) + " bytes";
    case Reason::undecodable: return "not a status document (JSON with \"mountRoot\" and \"repositories\")";
    case Reason::invalid: return "invalid roots, repository ids or local paths, or over 100000 repositories";
    case Reason::outOfMemory: return "not enough memory to read it";
  }
  return "unknown";
}

std::optional<FinderStatusSnapshot> FinderStatusCache::read(ReadFailure* failure) const {
  auto fail = [failure](ReadFailure::Reason reason, int error = 0) -> std::optional<FinderStatusSnapshot> {
    if (failure) *failure = ReadFailure{reason, error};
    return std::nullopt;
  };
  if (!fileURL.isFileURL()) return fail(ReadFailure::Reason::cannotOpen, EINVAL);
  // O_NONBLOCK so a FIFO put in the file's place cannot block the open; only a regular
  // file is read (a device could never end).
  int fd = ::open(fileURL.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(ReadFailure::Reason::cannotOpen, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // a failure to close is ignored
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) return fail(ReadFailure::Reason::cannotRead, errno);
  if (!S_ISREG(info.st_mode)) return fail(ReadFailure::Reason::notARegularFile);

  // A file can be made to need far more memory than its size (a list of millions of tiny
  // elements); running short is one more way for a status file to be unusable.
  try {
    ReadBuffers& buffers = *buffers_;
    std::lock_guard guard(buffers.mutex);
    const std::size_t limit = kLargestStatusFile + 1;  // one byte more reveals a larger file
    buffers.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, limit), 0);
    std::size_t length = 0;
    while (length < limit) {
      if (length == buffers.capacity) buffers.reserve(std::min(limit, buffers.capacity * 2), length);  // it grew
      ssize_t n = ::read(fd, buffers.data.get() + length, buffers.capacity - length);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ReadFailure::Reason::cannotRead, errno);
      }
      if (n == 0) break;
      length += static_cast<std::size_t>(n);
    }
    if (length == 0) return fail(ReadFailure::Reason::empty);
    if (length > kLargestStatusFile) return fail(ReadFailure::Reason::tooLarge);
    std::memset(buffers.data.get() + length, 0, FinderStatusSnapshot::kPadding);
    bool decoded = false;
    auto snapshot = decodeValidated(buffers.decoder, buffers.data.get(), length, decoded,
                                    std::move(buffers.spareRecords));
    buffers.spareRecords = {};  // a moved-from vector is left in a valid but unspecified state
    if (!snapshot) return fail(decoded ? ReadFailure::Reason::invalid : ReadFailure::Reason::undecodable);
    return snapshot;
  } catch (const std::bad_alloc&) {
    return fail(ReadFailure::Reason::outOfMemory);
  }
}

void FinderStatusCache::limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 1);
#endif
}

void FinderStatusCache::reuse(std::vector<FinderRepositoryStatus>&& records) const {
  std::vector<FinderRepositoryStatus> spare = std::move(records);
  spare.clear();
  ReadBuffers& buffers = *buffers_;
  std::lock_guard guard(buffers.mutex);
  if (spare.capacity() > buffers.spareRecords.capacity()) std::swap(spare, buffers.spareRecords);
}  // the smaller of the two blocks is freed here, outside the lock

std::optional<FinderStatusSnapshot> FinderStatusCache::decodeValidated(const char* data, std::size_t length) {
  FinderStatusSnapshot::Decoder decoder;
  bool decoded = false;
  return decodeValidated(decoder, data, length, decoded, {});
}

std::optional<FinderStatusSnapshot> FinderStatusCache::decodeValidated(
    FinderStatusSnapshot::Decoder& decoder, const char* data, std::size_t length, bool& decoded,
    std::vector<FinderRepositoryStatus> storage) {
  // The repository rules run during decoding; the roots need the whole document. A list
  // refused by the rules before it is decoded counts as decoded and invalid.
  RepositoryRules rules;
  auto snapshot = decoder.decodePadded(data, length, &rules, std::move(storage));
  decoded = snapshot.has_value() || rules.refusedAList();
  if (!snapshot || !rules.accepts(snapshot->repositories) || !roots(*snapshot)) return std::nullopt;
  return snapshot;
}

}  // namespace velmora
