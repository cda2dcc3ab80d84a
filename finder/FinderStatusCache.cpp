#include "finder/FinderStatusCache.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// The bytes of an id: 1 for those a piece may hold, 2 for the separator, 0 for any other.
constexpr auto kIDByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = 1;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = 1;
  table['-'] = table['.'] = table['_'] = 1;
  table['/'] = 2;
  return table;
}();

// 32 bits of a hash of an id, eight bytes at a time (ids are short, and a reload hashes
// 100,000 of them); checkIDAndHash uses it for ids it does not check sixteen bytes at a
// time. Only the table of repeated ids uses the hashes; equal bits lead to a full
// comparison, so a collision costs time, never a wrong answer.
std::uint32_t idHash(std::string_view id) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ id.size();
  std::size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, id.data() + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The last bytes in whole loads (overlapping bytes already hashed: equal ids still hash
  // equally), not a copy of the remainder, which would stall the load that follows it.
  const std::size_t left = id.size() - i;
  const char* end = id.data() + id.size();
  std::uint64_t tail = 0;
  if (id.size() >= 8 && left > 0) {
    std::memcpy(&tail, end - 8, 8);
  } else if (left >= 4) {
    std::uint32_t low;
    std::uint32_t high;
    std::memcpy(&low, id.data() + i, 4);
    std::memcpy(&high, end - 4, 4);
    tail = low | (std::uint64_t{high} << 32);
  } else if (left > 0) {
    tail = static_cast<unsigned char>(id[i]) | (std::uint64_t{static_cast<unsigned char>(id[i + left / 2])} << 8) |
           (std::uint64_t{static_cast<unsigned char>(end[-1])} << 16);
  }
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return static_cast<std::uint32_t>(h);
}

// Whether an id appears twice, given 32 bits of each id's hash. Runs over up to 100,000
// ids on every reload, and repeats are rare: a first pass over a bitmap of hash bits
// (256 KiB, it stays in cache) only marks the buckets hit more than once; the few ids in
// those buckets are then grouped by their hash and, where hashes agree, compared.
bool hasRepeatedIDs(const std::vector<FinderRepositoryStatus>& all, const std::vector<std::uint32_t>& hashes) {
  if (all.size() < 2) return false;
  constexpr unsigned kBucketBits = 21;
  constexpr std::uint32_t kBucketMask = (1u << kBucketBits) - 1;
  // Kept by each thread between reloads: fresh bitmaps would cost page faults each time.
  thread_local std::vector<std::uint64_t> seen;
  thread_local std::vector<std::uint64_t> crowded;
  seen.assign(std::size_t{1} << (kBucketBits - 6), 0);
  crowded.assign(seen.size(), 0);
  bool anyCrowded = false;
  for (std::uint32_t hash : hashes) {
    const std::uint32_t bucket = hash & kBucketMask;
    const std::uint64_t bit = std::uint64_t{1} << (bucket & 63);
    if (seen[bucket >> 6] & bit) {
      crowded[bucket >> 6] |= bit;
      anyCrowded = true;
    } else {
      seen[bucket >> 6] |= bit;
    }
  }
  if (!anyCrowded) return false;

  // The ids in crowded buckets (a few thousand of 100,000) go into an open-addressed
  // table of positions, placed by a multiplicative mix of their hash (their low bits
  // crowd by construction): on its way to a free slot, an id meets every earlier id of
  // the same hash. Sorting them instead cost more than all the rest.
  thread_local std::vector<std::uint32_t> suspects;  // positions
  suspects.clear();
  for (std::size_t position = 0; position < hashes.size(); ++position) {
    const std::uint32_t bucket = hashes[position] & kBucketMask;
    if (crowded[bucket >> 6] & (std::uint64_t{1} << (bucket & 63))) {
      suspects.push_back(static_cast<std::uint32_t>(position));
    }
  }
  const unsigned slotBits = static_cast<unsigned>(std::bit_width(suspects.size())) + 1;  // at most half full
  const std::uint32_t slotMask = (1u << slotBits) - 1;
  thread_local std::vector<std::uint32_t> slots;  // a position + 1, or 0 for a free slot
  slots.assign(std::size_t{1} << slotBits, 0);
  for (std::uint32_t position : suspects) {
    const std::uint32_t hash = hashes[position];
    for (std::uint32_t slot = (hash * 0x9E3779B1u) >> (32 - slotBits);; slot = (slot + 1) & slotMask) {
      const std::uint32_t other = slots[slot];
      if (other == 0) {
        slots[slot] = position + 1;
        break;
      }
      if (hashes[other - 1] == hash && all[other - 1].id == all[position].id) return true;
    }
  }
  return false;
}

// The rules every repository of a valid snapshot must meet, applied to each repository as
// it arrives (during a decode, while its record and strings are still in cache); only
// the check for repeated ids waits for the whole list.
class RepositoryRules final : public FinderStatusSnapshot::RepositoryObserver {
 public:
  void startList(std::size_t count) override {
    broken_ = count > FinderStatusCache::kMostRepositories;
    hashes_.clear();
    if (!broken_) hashes_.reserve(count);
  }
  void decoded(const FinderRepositoryStatus& repository) override {
    if (broken_) return;
    std::uint32_t hash;
    if (((repository.localPath || repository.localKind) && !repository.hasLocalURL()) ||
        !FinderStatusCache::checkIDAndHash(repository.id, hash)) {
      broken_ = true;
      return;
    }
    hashes_.push_back(hash);
  }
  // Whether `all`, the list last announced and seen whole, meets every rule.
  bool accepts(const std::vector<FinderRepositoryStatus>& all) const {
    return !broken_ && hashes_.size() == all.size() && !hasRepeatedIDs(all, hashes_);
  }

 private:
  bool broken_ = false;
  std::vector<std::uint32_t> hashes_;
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

namespace {

#if defined(__SSE2__)
// The path check for the usual path of 16 bytes or more, sixteen bytes at a time: printable
// ASCII in which no piece starts with "." passes exactly when some byte is not "/".
// Nothing when the byte-by-byte check must decide (other bytes, or a piece starting with
// ".", which may be "." or ".."). `path` starts with "/".
std::optional<bool> quickDirectoryPathCheck(std::string_view path) {
  if (path.size() < 16) return std::nullopt;
  bool anyPiece = false;
  // `lanes` marks the bytes of the block still to check (the last block may overlap the
  // one before it); `carry` tells whether the byte before the block is "/".
  auto block = [&](std::size_t offset, unsigned lanes, unsigned carry) -> std::optional<unsigned> {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(path.data() + offset));
    const __m128i shifted = _mm_sub_epi8(c, _mm_set1_epi8(0x20));
    const __m128i printable = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(0x7E - 0x20)), shifted);
    if ((static_cast<unsigned>(_mm_movemask_epi8(printable)) & lanes) != lanes) return std::nullopt;
    const unsigned slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('/'))));
    const unsigned dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('.'))));
    if (dots & ((slashes << 1) | carry) & lanes) return std::nullopt;
    if (~slashes & lanes) anyPiece = true;
    return (slashes >> 15) & 1;
  };
  unsigned carry = 0;
  std::size_t i = 0;
  for (; i + 16 <= path.size(); i += 16) {
    auto next = block(i, 0xFFFF, carry);
    if (!next) return std::nullopt;
    carry = *next;
  }
  if (i < path.size() && !block(path.size() - 16, (0xFFFFu << (16 - (path.size() - i))) & 0xFFFF, 0)) {
    return std::nullopt;
  }
  return anyPiece;
}
#endif

}  // namespace

bool FinderStatusCache::isValidDirectoryPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
#if defined(__SSE2__)
  if (auto quick = quickDirectoryPathCheck(path)) return *quick;
#endif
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
  if (!isValidDirectoryPath(path)) return std::nullopt;
  URL url = URL::fileURL(path, /*isDirectory=*/true).standardized();
  if (url.path() == "/") return std::nullopt;
  return url;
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
  rules.startList(snapshot.repositories.size());
  for (const auto& repository : snapshot.repositories) rules.decoded(repository);
  return rules.accepts(snapshot.repositories);
}

bool FinderStatusCache::isValidRepositoryIDOnePass(std::string_view id) {
  std::uint32_t unused;
  return checkIDAndHash(id, unused);
}

bool FinderStatusCache::checkIDAndHash(std::string_view id, std::uint32_t& hash) {
  if (id.size() < 3 || id.size() > 201) return false;  // two pieces of 1 to 100 bytes and "/"
  std::size_t slash = std::string_view::npos;
  auto scanBytes = [&] {
    for (std::size_t i = 0; i < id.size(); ++i) {
      unsigned char kind = kIDByteClass[static_cast<unsigned char>(id[i])];
      if (kind == 1) continue;
      if (kind == 0 || slash != std::string_view::npos) return false;  // a stranger, or a second "/"
      slash = i;
    }
    hash = idHash(id);
    return true;
  };
#if defined(__SSE2__)
  // Sixteen bytes at a time: every byte a letter, digit, "-", ".", "_" or "/". `lanes`
  // marks the bytes of the block still to check (the last block may overlap the one
  // before it). The hash takes in each block as loaded (overlapping bytes twice, so equal
  // ids still hash equally).
  // Both halves of a block are multiplied independently of the running value, which
  // only rotates and mixes them in: the multiplications do not wait on each other.
  std::uint64_t h = id.size() * 0x9E3779B97F4A7C15ull;
  auto mix = [&h](std::uint64_t low, std::uint64_t high) {
    h = std::rotl(h, 29) ^ (low * 0xFF51AFD7ED558CCDull) ^ (high * 0xC4CEB9FE1A85EC53ull);
  };
  auto scan = [&](std::size_t offset, unsigned lanes) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(id.data() + offset));
    auto within = [](__m128i value, char low, char span) {  // low <= value <= low + span, unsigned
      const __m128i shifted = _mm_sub_epi8(value, _mm_set1_epi8(low));
      return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(span)), shifted);
    };
    const __m128i letter = within(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 'z' - 'a');
    const __m128i digit = within(c, '0', '9' - '0');
    const __m128i dashDotSlash = within(c, '-', '/' - '-');  // three neighbours in ASCII
    const __m128i underscore = _mm_cmpeq_epi8(c, _mm_set1_epi8('_'));
    const __m128i good = _mm_or_si128(_mm_or_si128(letter, digit), _mm_or_si128(dashDotSlash, underscore));
    if ((static_cast<unsigned>(_mm_movemask_epi8(good)) & lanes) != lanes) return false;
    mix(static_cast<std::uint64_t>(_mm_cvtsi128_si64(c)),
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(c, c))));
    const unsigned separators =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8('/')))) & lanes;
    if (separators == 0) return true;
    if (slash != std::string_view::npos || (separators & (separators - 1)) != 0) return false;  // a second "/"
    slash = offset + static_cast<std::size_t>(std::countr_zero(separators));
    return true;
  };
  if (id.size() >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= id.size(); i += 16) {
      if (!scan(i, 0xFFFF)) return false;
    }
    if (i < id.size() && !scan(id.size() - 16, (0xFFFFu << (16 - (id.size() - i))) & 0xFFFF)) return false;
    hash = static_cast<std::uint32_t>(((h ^ (h >> 32)) * 0x9E3779B97F4A7C15ull) >> 32);
  } else if (!scanBytes()) {
    return false;
  }
#else
  if (!scanBytes()) return false;
#endif
  if (slash == std::string_view::npos) return false;
  auto goodPiece = [](std::string_view piece) {
    return !piece.empty() && piece.size() <= 100 && piece != "." && piece != "..";
  };
  return goodPiece(id.substr(0, slash)) && goodPiece(id.substr(slash + 1));
}

std::set<URL> FinderStatusCache::observedDirectoryURLs(const FinderStatusSnapshot& snapshot) {
  std::set<URL> result;
  auto r = roots(snapshot);
  if (!r) return result;
  result.insert(r->catalogue);
  bool anyWithoutLocal = false;
  for (const auto& repository : snapshot.repositories) {
    if (auto local = repository.localURL()) result.insert(*local);
    if (repository.hasNoLocalDirectory()) anyWithoutLocal = true;
  }
  if (r->virtualRoot && anyWithoutLocal) result.insert(*r->virtualRoot);
  return result;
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

std::optional<FinderStatusSnapshot> FinderStatusCache::read() const {
  if (!fileURL.isFileURL()) return std::nullopt;
  // O_NONBLOCK so a FIFO put in the file's place cannot block the open; only a regular
  // file is read (a device could never end).
  int fd = ::open(fileURL.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }  // a failure to close is ignored
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  const std::size_t limit = kLargestStatusFile + 1;  // one byte more reveals a larger file
  // Each thread keeps its read buffer between reads (at most the limit plus padding), so
  // a reload does not fault in 16 MiB of fresh pages every time.
  struct ReadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;  // usable bytes; kPadding more are allocated
    void reserve(std::size_t wanted, std::size_t keep) {
      if (wanted <= capacity) return;
      std::unique_ptr<char[]> larger(new char[wanted + FinderStatusSnapshot::kPadding]);
      if (keep) std::memcpy(larger.get(), data.get(), keep);
      data = std::move(larger);
      capacity = wanted;
    }
  };
  thread_local ReadBuffer buffer;
  buffer.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)) + 1, limit), 0);
  std::size_t length = 0;
  while (length < limit) {
    if (length == buffer.capacity) buffer.reserve(std::min(limit, buffer.capacity * 2), length);  // the file grew
    ssize_t n = ::read(fd, buffer.data.get() + length, buffer.capacity - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (length == 0 || length > kLargestStatusFile) return std::nullopt;
  std::memset(buffer.data.get() + length, 0, FinderStatusSnapshot::kPadding);
  return decodeValidated(buffer.data.get(), length);
}

std::optional<FinderStatusSnapshot> FinderStatusCache::decodeValidated(const char* data, std::size_t length) {
  // The repository rules run during decoding; the roots need the whole document.
  RepositoryRules rules;
  auto snapshot = FinderStatusSnapshot::decodePadded(data, length, &rules);
  if (!snapshot || !rules.accepts(snapshot->repositories) || !roots(*snapshot)) return std::nullopt;
  return snapshot;
}

}  // namespace velmora
