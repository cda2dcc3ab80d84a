// The status cache: the path check, validation of whole snapshots, repository resolution
// (scan and index alike), and reading the file.
#include <gtest/gtest.h>

#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <latch>
#include <random>
#include <thread>

#include "finder/ActionRoute.h"
#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusIndex.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

// A ready repository; with a path, a materialized checkout there.
FinderRepositoryStatus repo(std::string id, std::optional<std::string> localPath = std::nullopt) {
  FinderRepositoryStatus r;
  r.id = std::move(id);
  r.state = "ready";
  if (localPath) {
    r.localPath = std::move(localPath);
    r.localKind = "materialized";
  }
  return r;
}

// Fixes the mount root at /m and, unless a test passes another value, the virtual root at /v. The
// path literals in the tests below rest on these two; pass std::nullopt for a snapshot with no
// virtual root.
FinderStatusSnapshot snapshot(std::vector<FinderRepositoryStatus> repositories,
                              std::optional<std::string> virtualRoot = "/v") {
  return FinderStatusSnapshot{"/m", std::move(repositories), std::move(virtualRoot)};
}

// An id is two pieces joined by exactly one slash. Each piece has 1 to 100 bytes, drawn from ASCII
// letters, digits, '.', '-' and '_', and is neither "." nor "..". Dots alone are no fault:
// ".../..." passes.
TEST(RepositoryIDRuleTest, AcceptsOnlyTwoSafePieces) {
  struct Case {
    std::string id;
    bool valid;
  };
  // Both lengths around the limit are tried on each side of the slash, 100 accepted and 101
  // refused. The case with a NUL byte passes its length of 4 explicitly, because a plain literal
  // would end at the NUL and become the valid "a/b".
  std::vector<Case> cases = {
      {"owner/name", true},
      {"Ow-n.e_r9/na.me-_0", true},
      {std::string(100, 'a') + "/" + std::string(100, 'b'), true},
      {std::string(101, 'a') + "/b", false},
      {"a/" + std::string(101, 'b'), false},
      {"a/b/c", false},
      {"ab", false},
      {"/b", false},
      {"a/", false},
      {"../b", false},
      {"a/.", false},
      {"a/..", false},
      {"a/b c", false},
      {"a/b\n", false},
      {"a/\xC3\xA9", false},
      {"", false},
      {"/", false},
      {"//", false},
      {"a//b", false},
      {"./b", false},
      {"../..", false},
      {".../...", true},
      {"..a/b..", true},
      {"a/.b", true},
      {std::string("a/b\0", 4), false},
      {"a\\b/c", false},
      {"a/b/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ActionRoute::isValidRepositoryID(c.id), c.valid);
  }
}

TEST(FinderStatusCacheTest, DirectoryURLPathCheck) {
  struct Case {
    std::string path;
    std::optional<std::string> standardized;
  };
  // An accepted path comes back with runs of slashes collapsed and one slash at the end, so
  // "/a//b/" gives "/a/b/". "/" and "//" are refused because they contain no piece. Only a whole
  // piece of "." or ".." is refused, so "..x" and ".hidden" stay allowed.
  std::vector<Case> cases = {
      {"/a/b", "/a/b/"},
      {"/a//b/", "/a/b/"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
      {"relative/path", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/a/./b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a\nb", std::nullopt},
      {"/a\x7F", std::nullopt},
      {"/a\xC2\x85", std::nullopt},      // U+0085, a C1 control
      {"/a\xE2\x80\x8B", std::nullopt},  // U+200B, a format character
      {"/a\xEF\xBB\xBF", std::nullopt},  // U+FEFF
      {"/a\xff", std::nullopt},          // not UTF-8
      {"/caf\xC3\xA9/..x", "/caf\xC3\xA9/..x/"},
      {"/a b/.hidden", "/a b/.hidden/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = FinderStatusCache::directoryURL(c.path);
    // Has to be an ASSERT: the comparison below dereferences the expected value, which is present
    // only if both sides agree.
    ASSERT_EQ(url.has_value(), c.standardized.has_value());
    if (url) {
      EXPECT_TRUE(url->isFileURL());
      EXPECT_EQ(url->rawPath(), *c.standardized);
    }
  }
}

TEST(FinderStatusCacheTest, ValidationRefusesEachBadDocument) {
  struct Case {
    const char* name;
    FinderStatusSnapshot snapshot;
    bool valid;
  };
  // Sets path and kind independently, which repo() can't do since it fills in both or neither.
  auto kinded = [](std::optional<std::string> path, std::optional<std::string> kind) {
    FinderRepositoryStatus r = repo("a/b");
    r.localPath = std::move(path);
    r.localKind = std::move(kind);
    return r;
  };
  // The two roots may be siblings, such as /x/m and /x/v, but neither may equal or contain the
  // other. They are compared in standardized form, so "/m/" counts as equal to "/m". Path and kind
  // must come together, and the kinds accepted here are "materialized" and "adopted".
  std::vector<Case> cases = {
      {"plain", snapshot({repo("a/b"), repo("a/c", "/co/c")}), true},
      {"virtual beside mount root", FinderStatusSnapshot{"/x/m", {}, "/x/v"}, true},
      {"no virtual root", snapshot({}, std::nullopt), true},
      {"mount root /", FinderStatusSnapshot{"/", {}, std::nullopt}, false},
      {"relative mount root", FinderStatusSnapshot{"m", {}, std::nullopt}, false},
      {"mount root with ..", FinderStatusSnapshot{"/a/../m", {}, std::nullopt}, false},
      {"mount root with line feed", FinderStatusSnapshot{"/m\n", {}, std::nullopt}, false},
      {"virtual inside mount root", FinderStatusSnapshot{"/m", {}, "/m/v"}, false},
      {"mount root inside virtual", FinderStatusSnapshot{"/v/m", {}, "/v"}, false},
      {"virtual equal to mount root", FinderStatusSnapshot{"/m", {}, "/m/"}, false},
      {"bad virtual root", FinderStatusSnapshot{"/m", {}, "v"}, false},
      {"duplicate ids", snapshot({repo("a/b"), repo("a/b")}), false},
      {"bad id", snapshot({repo("a/b/c")}), false},
      {"kind without path", snapshot({kinded(std::nullopt, "materialized")}), false},
      {"path without kind", snapshot({kinded("/co/x", std::nullopt)}), false},
      {"unknown kind", snapshot({kinded("/co/x", "linked")}), false},
      {"relative local path", snapshot({kinded("co/x", "adopted")}), false},
      {"local path /", snapshot({kinded("/", "adopted")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FinderStatusCache::isValid(c.snapshot), c.valid);
  }

  // The ids are all distinct, so the count alone decides: exactly kMostRepositories passes and one
  // more is refused.
  FinderStatusSnapshot many = snapshot({});
  for (std::size_t i = 0; i < FinderStatusCache::kMostRepositories; ++i) many.repositories.push_back(repo("o/r" + std::to_string(i)));
  EXPECT_TRUE(FinderStatusCache::isValid(many));
  many.repositories.push_back(repo("o/one-more"));
  EXPECT_FALSE(FinderStatusCache::isValid(many));
}

// Resolution cases, answered alike by the scan and by the index.
TEST(FinderStatusCacheTest, ResolvesURLsByTheDeepestRepositoryFolder) {
  // Each repository has a folder at /m/<id>. One with a local path also has its checkout, and one
  // with neither path nor kind also has /v/<id>. The entries are laid out so that these folders
  // nest (bob/web inside alice/tools), coincide (the two tie entries) or sit one below the other
  // (the two same entries).
  FinderStatusSnapshot s = snapshot({
      repo("alice/tools"),
      repo("bob/web", "/m/alice/tools/vendor/web"),  // a checkout inside another's catalogue folder
      repo("v1/only"),
      repo("carol/docs", "/co/docs"),
      repo("tie/one", "/co/shared"),
      repo("tie/two", "/co/shared"),
      repo("same/one", "/co/same"),
      repo("same/one2", "/co/same/deeper"),
  });
  // An invalid snapshot would make the expected answers below meaningless, so stop here if an edit
  // to the table breaks a rule.
  ASSERT_TRUE(FinderStatusCache::isValid(s));
  FinderStatusIndex index(s);
  struct Case {
    std::string path;
    std::optional<std::string> id;
  };
  // "/m/alice/tools/vendor/web/index.html" lies in /m/alice/tools, three pieces deep, and in
  // bob/web's checkout, five deep; the deeper one wins. Matching goes by whole pieces, so
  // "vendor/we" does not reach "vendor/web". "web/../x" is standardized first and so leaves the
  // checkout again. Two different repositories at the same greatest depth give no answer.
  std::vector<Case> cases = {
      {"/m/alice/tools/src/lib", "alice/tools"},
      {"/m/alice/tools", "alice/tools"},
      {"/m/alice/tools/", "alice/tools"},
      {"/m/alice", std::nullopt},
      {"/m", std::nullopt},
      {"/m/alice/unknown/x", std::nullopt},
      {"/m/alice/tools/vendor/web/index.html", "bob/web"},
      {"/m/alice/tools/vendor/web/../x", "alice/tools"},
      {"/m/alice/tools/vendor/we", "alice/tools"},
      {"/m/alice/tools/./vendor/web", "bob/web"},
      {"/v/v1/only/file", "v1/only"},
      {"/v/alice/tools", "alice/tools"},  // no local directory, so it also shows under the virtual root
      {"/v/carol/docs", std::nullopt},    // has a checkout, so not shown under the virtual root
      {"/co/docs/readme", "carol/docs"},
      {"/m/carol/docs/readme", "carol/docs"},
      {"/co/shared/x", std::nullopt},     // two checkouts at the same depth
      {"/co/same/deeper/x", "same/one2"},
      {"/co/same/x", "same/one"},
      {"/elsewhere", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    URL url = URL::fileURL(c.path);
    EXPECT_EQ(FinderStatusCache::repositoryID(url, s), c.id);
    EXPECT_EQ(index.repositoryID(url), c.id);
  }
  // The path alone would resolve to alice/tools; the scheme has to rule it out.
  auto http = URL::parse("http://host/m/alice/tools");
  EXPECT_FALSE(FinderStatusCache::repositoryID(*http, s));
  EXPECT_FALSE(index.repositoryID(*http));
  auto relative = URL::parse("file:m/alice/tools/vendor/web");  // no root or checkout is relative
  EXPECT_FALSE(FinderStatusCache::repositoryID(*relative, s));
  EXPECT_FALSE(index.repositoryID(*relative));
  // The virtual root /m/x lies inside the mount root /m, which makes the snapshot invalid. The
  // scan then answers nothing, although the URL is exactly the folder of a listed repository.
  EXPECT_FALSE(FinderStatusCache::repositoryID(URL::fileURL("/m/alice/tools"), snapshot({repo("alice/tools")}, "/m/x")));
}

// Compares the two implementations with each other, not with known answers. A mistake shared by
// both would pass here, so the expected ids in the table test above are still needed.
TEST(FinderStatusCacheTest, IndexAgreesWithScanOnGeneratedSnapshots) {
  // The fixed seed repeats the same snapshots and paths on each run of a build, so a failure can
  // be reproduced.
  std::mt19937 random(12345);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Few names make many repeats and ties; many repositories make the index's tables probe.
  struct Shape {
    int names;
    int repositories;
    int rounds;
  };
  // Four names allow only 16 ids, so 12 repositories often repeat one. Forty names allow 1,600
  // ids, so 3,000 repositories are certain to contain repeats.
  for (Shape shape : {Shape{4, 12, 20}, Shape{40, 3000, 2}}) {
    std::vector<std::string> names;
    for (int n = 0; n < shape.names; ++n) {
      // Gives a, b, c, d and then a4, b5, c6 and so on. The names are distinct, yet the short ones
      // are textual prefixes of longer ones, which would expose matching that ignores piece
      // boundaries.
      std::string name(1, static_cast<char>('a' + n % 4));
      if (n >= 4) name.append(std::to_string(n));
      names.push_back(name);
    }
    auto name = [&] { return names[static_cast<std::size_t>(pick(shape.names))]; };
    for (int round = 0; round < shape.rounds; ++round) {
      FinderStatusSnapshot s = snapshot({});
      for (int i = 0; i < shape.repositories; ++i) {
        FinderRepositoryStatus r = repo(name() + "/" + name());
        // Kind 0 leaves the record without any local data, so its folder also shows under the
        // virtual root.
        int kind = pick(4);
        if (kind == 1) {
          r.localKind = "materialized";
          // Checkouts are placed under the mount root itself, two or three pieces deep, so they
          // can coincide with or lie inside the catalogue folders of other repositories.
          std::string path = "/m/";
          path.append(name()).append("/").append(name());
          if (pick(2)) path.append("/").append(name());
          if (pick(8) == 0) path.append("//");  // left for standardizing
          r.localPath = path;
        } else if (kind == 2) {
          r.localKind = "adopted";
          // With a single name as the last piece, many adopted checkouts share one directory,
          // which produces ties.
          r.localPath = std::string("/co/").append(name());
        } else if (kind == 3) {
          r.localKind = "materialized";  // kind without path: no local URL but not "without local"
        }
        s.repositories.push_back(r);  // duplicates and bad entries on purpose: answers must still agree
      }
      // Built once per snapshot and then asked for 120 paths, 40 under each base, while the scan
      // works from the snapshot each time.
      FinderStatusIndex index(s);
      for (const std::string base : {"/m/", "/v/", "/co/"}) {
        for (int i = 0; i < 40; ++i) {
          std::string path = base;
          // One to four pieces, so paths stop above the two-piece repository folders as well as on
          // and below them.
          int depth = 1 + pick(4);
          for (int k = 0; k < depth; ++k) {
            path += name() + "/";
            // Three of eight draws add something that standardizing removes again: "./", an empty
            // piece, or a name followed by "../". The folder meant stays the same, so both sides
            // must standardize before they compare.
            switch (pick(8)) {  // pieces left for standardizing
              case 0: path += "./"; break;
              case 1: path += "/"; break;
              case 2: path += name() + "/../"; break;
              default: break;
            }
          }
          URL url = URL::fileURL(path);
          SCOPED_TRACE(path);
          // An ASSERT, so the first disagreement ends the test with its path in the trace instead
          // of flooding the output.
          ASSERT_EQ(index.repositoryID(url), FinderStatusCache::repositoryID(url, s));
        }
      }
    }
  }
}

// Items are resolved one by one and must all give the same id. The target counts only when nothing
// is selected.
TEST(FinderStatusCacheTest, SelectionNeedsOneRepositoryForEveryItem) {
  FinderStatusSnapshot s = snapshot({repo("a/one"), repo("a/two")});
  FinderStatusIndex index(s);
  URL one1 = URL::fileURL("/m/a/one/x");
  URL one2 = URL::fileURL("/m/a/one/y/z");
  URL two = URL::fileURL("/m/a/two/x");
  URL nowhere = URL::fileURL("/elsewhere");
  struct Case {
    const char* name;
    std::vector<URL> selected;
    std::optional<URL> target;
    std::optional<std::string> id;
  };
  // In the third case the target resolves to a/two, yet the answer is empty: an unresolvable item
  // must not make the lookup fall back to the target.
  std::vector<Case> cases = {
      {"two files of one repository", {one1, one2}, std::nullopt, "a/one"},
      {"files of two repositories", {one1, two}, std::nullopt, std::nullopt},
      {"one unresolvable item, even with a target", {one1, nowhere}, two, std::nullopt},
      {"no selection, target", {}, two, "a/two"},
      {"no selection, no target", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FinderStatusCache::selectedRepositoryID(c.selected, c.target, s), c.id);
    EXPECT_EQ(index.selectedRepositoryID(c.selected, c.target), c.id);
  }
}

TEST(FinderStatusCacheTest, RepositoryURLsAndObservedDirectories) {
  FinderRepositoryStatus plain = repo("a/plain");
  FinderRepositoryStatus checkout = repo("a/co", "/co/a");
  FinderRepositoryStatus inPlace = repo("a/in", "/m/a/in");
  FinderRepositoryStatus kindOnly = repo("a/k");
  // Breaks the rule that kind and path come together, to show what the URL functions do with such
  // a record without validation in front of them.
  kindOnly.localKind = "materialized";
  FinderStatusSnapshot s = snapshot({plain, checkout, inPlace});
  auto paths = [&](const FinderRepositoryStatus& r, const FinderStatusSnapshot& in) {
    std::vector<std::string> out;
    for (const auto& url : FinderStatusCache::repositoryURLs(r, in)) out.push_back(url.rawPath());
    return out;
  };
  // The catalogue folder under the mount root comes first, then either the virtual folder or the
  // checkout. The checkout of a/in is its own catalogue folder, so it is listed once. A kind
  // without a path takes away the virtual folder and adds no checkout.
  EXPECT_EQ(paths(plain, s), (std::vector<std::string>{"/m/a/plain/", "/v/a/plain/"}));
  EXPECT_EQ(paths(checkout, s), (std::vector<std::string>{"/m/a/co/", "/co/a/"}));
  EXPECT_EQ(paths(inPlace, s), (std::vector<std::string>{"/m/a/in/"}));
  EXPECT_EQ(paths(kindOnly, s), (std::vector<std::string>{"/m/a/k/"}));
  EXPECT_EQ(paths(plain, snapshot({plain}, std::nullopt)), (std::vector<std::string>{"/m/a/plain/"}));
  // No folder is derived from an id that fails the id rule.
  EXPECT_TRUE(paths(repo("bad id"), s).empty());

  auto observed = [](const FinderStatusSnapshot& in) {
    std::vector<std::string> out;
    for (const auto& url : FinderStatusCache::observedDirectoryURLs(in)) out.push_back(url.rawPath());
    return out;
  };
  // The list is sorted by path. /m/a/in/ is kept although it lies within /m/, so a directory is
  // not dropped for being nested in another. The virtual root is there because a/plain has no
  // local data.
  EXPECT_EQ(observed(s), (std::vector<std::string>{"/co/a/", "/m/", "/m/a/in/", "/v/"}));
  // The virtual root only when some repository has neither local kind nor path.
  EXPECT_EQ(observed(snapshot({checkout, kindOnly})), (std::vector<std::string>{"/co/a/", "/m/"}));
  // "/" is refused as a mount root, and then there is nothing to observe.
  EXPECT_TRUE(observed(FinderStatusSnapshot{"/", {}, std::nullopt}).empty());
}

// Gives each test its own directory and status file path. The file does not exist until the test
// writes it.
class StatusFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& contents) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A read
    // right after write() sees the whole contents.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << contents;
    return path_;
  }
  // Makes a new cache on each call, so nothing carries over between reads. Tests about reuse or
  // sharing create their own cache instead.
  std::optional<FinderStatusSnapshot> read() const { return FinderStatusCache(URL::fileURL(path_)).read(); }

  testing::TemporaryDirectory dir_;
  // Must stay declared after dir_: members are initialized in order of declaration, and this one
  // calls dir_.
  std::string path_ = dir_.file("finder-status.json");
};

TEST_F(StatusFileTest, ReadsValidFilesUpToTheLimitAndNothingElse) {
  const std::string body = R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "ready", "pinned": false}]})";
  write(body);
  auto s = read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->repositories.at(0).id, "a/b");

  // Exactly the limit (padded with white space) is read; one byte more is not.
  std::string padded = body + std::string(FinderStatusCache::kLargestStatusFile - body.size(), ' ');
  write(padded);
  EXPECT_TRUE(read());
  // The extra blank does not change the JSON, so only the size can be the reason for refusing it.
  write(padded + " ");
  EXPECT_FALSE(read());

  // The truncated case cuts off the closing "]}". The invalid snapshot is well-formed JSON that
  // decodes but fails validation on its mount root.
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"truncated", body.substr(0, body.size() - 2)},
      {"invalid snapshot", R"({"mountRoot": "/", "repositories": []})"},
      {"not JSON", "mountRoot=/m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.contents);
    EXPECT_FALSE(read());
  }
  // From here on the same path is turned into one kind of file after another. Each has to be
  // removed before the next is made, since mkfifo and symlink fail on an existing path.
  unlink(path_.c_str());
  EXPECT_FALSE(read());
  mkdir(path_.c_str(), 0700);
  EXPECT_FALSE(read());  // a directory
  rmdir(path_.c_str());
  // If this failed unnoticed, the read would find no file and return nothing, and the check below
  // would pass without testing a FIFO. The same holds for the symlink.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  EXPECT_FALSE(read());  // a FIFO with no writer must not block the read
  unlink(path_.c_str());
  ASSERT_EQ(symlink("/dev/zero", path_.c_str()), 0);
  EXPECT_FALSE(read());  // an endless device
}

// Records given back for reuse lend only their room: a later read through the cache or a
// copy of it holds what the file says, whether the records given back were more, fewer or
// the very ones it would decode.
TEST_F(StatusFileTest, ReadsAfterRecordsAreGivenBackHoldOnlyTheFile) {
  // Odd entries are pinned, and every third one (0, 3, 6, ...) has a local kind and path.
  // Neighbouring records thus differ in their optional fields, so a value left in a reused record
  // would show up in the comparison.
  auto document = [](int count) {
    std::string json = R"({"mountRoot": "/m", "repositories": [)";
    for (int i = 0; i < count; ++i) {
      if (i) json += ',';
      json += R"({"id": "o/r)" + std::to_string(i) + R"(", "state": "ready", "pinned": )" + (i % 2 ? "true" : "false") +
              (i % 3 ? "" : R"(, "localKind": "adopted", "localPath": "/co/r)" + std::to_string(i) + "\"") + "}";
    }
    return json + "]}";
  };
  FinderStatusCache cache(URL::fileURL(path_));
  // Being const, the copy also requires that read() and reuse() can be called on a const cache.
  const FinderStatusCache copy = cache;
  // In each round the first read follows records from the previous count and the second follows
  // records of the same document. The sequence covers shrinking (50 to 3), an empty list, growing
  // from empty, and growing past the earlier largest (3 to 80).
  for (int count : {50, 3, 0, 3, 80}) {
    SCOPED_TRACE(count);
    write(document(count));
    // Decoded straight from the text without any cache, so it cannot be affected by records given
    // back.
    auto expected = FinderStatusSnapshot::decode(document(count));
    ASSERT_TRUE(expected);
    auto first = cache.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, *expected);
    // The list is moved away here, so first must not be compared again after this line.
    cache.reuse(std::move(first->repositories));
    auto second = copy.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *expected);
    copy.reuse(std::move(second->repositories));
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // own allocators: no address-space limit, no malloc statistics
#else
constexpr bool kSanitized = false;
#endif

// A status file under the size limit whose list holds millions of elements that are not
// repositories: nothing may be reserved for them before the 100,000-repository limit is
// checked, and no allocation failure may escape the read. Run under an address-space limit
// far below what reserving a record per element would take.
TEST_F(StatusFileTest, MillionsOfNonRepositoriesReadAsNothingUnderAMemoryLimit) {
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes need more address space than the limit allows";
  // The list starts with one 0, and each further element costs two bytes (",0"), so the file holds
  // about half as many elements as it has bytes. The loop condition leaves room for the last step
  // and the closing "]}", which keeps the size just under the limit.
  std::string json = R"({"mountRoot": "/m", "repositories": [0)";
  json.reserve(FinderStatusCache::kLargestStatusFile);
  while (json.size() + 4 < FinderStatusCache::kLargestStatusFile) json += ",0";
  json += "]}";
  write(json);
  // What the process maps now, plus room for the read's buffers and parser (about 15
  // times the file), but not for a record per element.
  auto readUnderLimit = [this] {
    // Linux reports the mapped address space here in kB. The limit has to start from this figure
    // because RLIMIT_AS counts everything the process has already mapped, not just new
    // allocations.
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t mappedKiB = 0;
    while (std::getline(status, line)) {
      // Skips the seven characters of "VmSize:"; strtoull then passes over the blanks and stops at
      // the unit.
      if (line.rfind("VmSize:", 0) == 0) mappedKiB = std::strtoull(line.c_str() + 7, nullptr, 10);
    }
    const rlim_t limit = static_cast<rlim_t>(mappedKiB) * 1024 + rlim_t{320} * 1024 * 1024;
    struct rlimit bound {};
    bound.rlim_cur = bound.rlim_max = limit;
    // Status 3 marks a failed setup, so it can't be confused with 1, a snapshot that was read
    // although it should not be.
    if (mappedKiB == 0 || setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(3);
    // Leaves at once, without destructors or exit handlers that would have to run under the limit.
    // An exception escaping read() would never get here and so could not yield the expected status
    // 0.
    std::_Exit(read() ? 1 : 0);
  };
  // In this style the child process runs the test again from its start, building and writing its
  // own file, before it enters the statement. The address-space limit is set only in that child;
  // the other tests keep theirs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(readUnderLimit(),
      ::testing::ExitedWithCode(0), "");
}

// Reads on several threads through one cache leave no per-thread copies of the file,
// parser or scratch space behind: a thread that has read the file once holds nothing of
// that read while it goes on living.
TEST_F(StatusFileTest, ThreadsThatHaveReadKeepNoBuffers) {
  if (kSanitized) GTEST_SKIP() << "sanitizer runtimes keep their own allocation statistics";
  std::string json = R"({"mountRoot": "/m", "repositories": [)";
  for (int i = 0; i < 20'000; ++i) {
    if (i) json += ',';
    json += R"({"id": "owner/repo)" + std::to_string(i) + R"(", "state": "ready", "pinned": false})";
  }
  json += "]}";
  // The records take up well under 2 MiB, and blanks fill the file to 8 MiB. A kept copy of the
  // file therefore stands out clearly. The size must stay within what the cache accepts, or the
  // first read below fails.
  const std::size_t fileBytes = 8 * 1024 * 1024;
  json.resize(fileBytes, ' ');
  write(json);
  auto allocatedBytes = [] {
    // Both figures are needed: malloc may serve a block as large as the file buffer from its own
    // mapping, and such blocks do not appear in uordblks.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // in use from the heaps, and in mapped blocks
  };

  FinderStatusCache cache(URL::fileURL(path_));
  ASSERT_TRUE(cache.read());  // whatever the cache keeps for its reads exists from here on
  const std::size_t before = allocatedBytes();
  constexpr int kThreads = 4;
  // The first latch holds back the measurement until each thread has finished its read. The second
  // keeps the threads alive during it, because a thread that ends releases its thread-local
  // storage and would hide exactly what is looked for.
  std::latch haveRead(kThreads);
  std::latch mayEnd(1);
  std::vector<std::thread> threads;
  std::atomic<int> reads{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The returned snapshot is a temporary and is destroyed with the condition, before the
      // count-down, so the decoded records are not part of the measurement.
      if (cache.read()) ++reads;
      haveRead.count_down();
      mayEnd.wait();
    });
  }
  haveRead.wait();
  const std::size_t after = allocatedBytes();
  // No ASSERT may come between starting the threads and joining them: an early return would
  // destroy joinable threads, which terminates the program.
  mayEnd.count_down();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(reads.load(), kThreads);
  // The sizes are unsigned, so a drop in use is taken as zero growth rather than wrapping to a
  // huge number.
  const std::size_t grown = after > before ? after - before : 0;
  // If each of the four threads kept the file, growth would be about 32 MiB. The bound of 8 MiB
  // still leaves room for what the threads themselves need.
  EXPECT_LT(grown, fileBytes) << "four living threads keep " << grown << " bytes after one read each";
}

TEST(FinderStatusCacheTest, DefaultFileIsInTheAccountsApplicationSupport) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(1 << 16);
  // getpwuid_r returns 0 with a null result when there is no entry for the user, so both the
  // return value and the pointer are checked.
  ASSERT_EQ(getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
  ASSERT_NE(found, nullptr);
  std::string home = found->pw_dir;
  // Drops a trailing slash so the expected path has no double one. A home of "/" becomes empty and
  // is skipped below.
  if (home.back() == '/') home.pop_back();
  if (home.empty()) GTEST_SKIP() << "account home is /";
  EXPECT_EQ(FinderStatusCache::defaultFileURL().path(),
            home + "/Library/Application Support/Velmora/finder-status.json");
}

TEST(FinderStatusCacheTest, HomeLookupGrowsItsBufferWithinBounds) {
  std::vector<std::size_t> sizes;
  char home[] = "/home/someone";
  // Makes a replacement for getpwuid_r that reports ERANGE until the buffer has the needed size.
  // That size is captured by value because the parameter is gone by the time the lookup runs; the
  // list of sizes is captured by reference to record each attempt.
  auto lookup = [&](std::size_t needed) {
    return [&, needed](uid_t, struct passwd* entry, char*, std::size_t size, struct passwd** result) {
      sizes.push_back(size);
      *result = nullptr;
      if (size < needed) return ERANGE;
      entry->pw_dir = home;
      *result = entry;
      return 0;
    };
  };
  // With a size hint of 0 the buffer starts at 16,384 bytes and doubles on each ERANGE. 65,536 is
  // still below 70,000, so the fourth attempt, with 131,072, succeeds.
  auto url = FinderStatusCache::accountHomeDirectoryForTest(1, 0, lookup(70'000));
  ASSERT_TRUE(url);
  EXPECT_EQ(url->rawPath(), "/home/someone/");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16'384, 32'768, 65'536, 131'072}));

  sizes.clear();
  // No buffer can satisfy SIZE_MAX. Doubling 600,000 would give 1,200,000, which is cut to
  // 1,048,576; a failure at that size ends the search.
  EXPECT_FALSE(FinderStatusCache::accountHomeDirectoryForTest(1, 600'000, lookup(SIZE_MAX)));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{600'000, 1'048'576}));  // doubled, capped, then given up

  sizes.clear();
  // An error other than ERANGE gives no home directory.
  EXPECT_FALSE(FinderStatusCache::accountHomeDirectoryForTest(1, 4096, [&](auto, auto, auto, auto, struct passwd** r) {
    *r = nullptr;
    return EIO;
  }));
  char bad[] = "/home/a\nb";
  // The lookup itself succeeds, but the home contains a line feed and is refused, as in the
  // directory path check.
  EXPECT_FALSE(FinderStatusCache::accountHomeDirectoryForTest(1, 4096, [&](auto, struct passwd* e, auto, auto, struct passwd** r) {
    e->pw_dir = bad;
    *r = e;
    return 0;
  }));
  EXPECT_FALSE(FinderStatusCache::accountHomeDirectoryForTest(1, 4096, [&](auto, auto, auto, auto, struct passwd** r) {
    *r = nullptr;  // no such user
    return 0;
  }));
}


// A read decodes and validates in one pass; it must answer exactly as decoding and then
// validating the whole document does, also when a key repeats.
TEST(FinderStatusCacheTest, OnePassReadAgreesWithDecodeThenValidate) {
  const std::string ab = R"({"id": "a/b", "state": "ready", "pinned": false})";
  const std::string ac = R"({"id": "a/c", "state": "ready", "pinned": false})";
  const std::string bad = R"({"id": "a b", "state": "ready", "pinned": false})";
  const std::string lonely = R"({"id": "a/d", "state": "ready", "pinned": false, "localKind": "adopted"})";
  auto document = [](const std::string& lists) { return R"({"mountRoot": "/m", )" + lists + "}"; };
  struct Case {
    const char* name;
    std::string json;
    bool valid;
  };
  // When a key repeats, the last list counts, so faults and ids from an earlier list must be
  // forgotten: a/c in both lists is no repeated id. This covers validation only. A first list that
  // cannot be decoded, here a record without its state, still refuses the document.
  std::vector<Case> cases = {
      {"plain", document(R"("repositories": [)" + ab + "," + ac + "]"), true},
      {"repeated id", document(R"("repositories": [)" + ab + "," + ac + "," + ab + "]"), false},
      {"bad id", document(R"("repositories": [)" + ab + "," + bad + "]"), false},
      {"kind without path", document(R"("repositories": [)" + lonely + "]"), false},
      {"second list replaces the first", document(R"("repositories": [)" + ab + "," + ac + R"(], "repositories": [)" + ac + "]"), true},
      {"second list replaces a bad one", document(R"("repositories": [)" + bad + "," + ab + "," + ab + R"(], "repositories": [)" + ab + "]"), true},
      {"bad second list", document(R"("repositories": [)" + ab + R"(], "repositories": [)" + ac + "," + ac + "]"), false},
      {"empty second list", document(R"("repositories": [)" + bad + R"(], "repositories": [])"), true},
      {"undecodable first list", document(R"("repositories": [{"id": "a/b"}], "repositories": [)" + ab + "]"), false},
      {"mount root after the list", R"({"repositories": [)" + ab + R"(], "mountRoot": "/m"})", true},
      {"bad mount root", R"({"repositories": [)" + ab + R"(], "mountRoot": "/"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = FinderStatusSnapshot::decode(c.json);
    // Checks the two-step result against the table as well, so both ways can't drift together
    // unnoticed.
    ASSERT_EQ(decoded && FinderStatusCache::isValid(*decoded), c.valid);
    // Adds the zero bytes of padding behind the text, while the length passed on is that of the
    // text alone.
    std::string padded = c.json + std::string(FinderStatusSnapshot::kPadding, '\0');
    auto read = FinderStatusCache::decodeValidated(padded.data(), c.json.size());
    ASSERT_EQ(read.has_value(), c.valid);
    if (read) {
      EXPECT_EQ(*read, *decoded);
    }
  }
}


// Among many distinct ids, many share the buckets of the repeated-id check; only a real
// repeat may refuse the snapshot, wherever it lies.
TEST(FinderStatusCacheTest, RepeatedIDsAmongManyAreFound) {
  std::vector<FinderRepositoryStatus> repositories;
  for (int i = 0; i < 100'000; ++i) {
    // The number at the end makes each id distinct. The owners repeat after 977 entries and the
    // runs of n after 40, so many ids share their beginning or their length.
    repositories.push_back(repo("owner" + std::to_string(i % 977) + "/" + std::string(i % 40, 'n') + std::to_string(i)));
  }
  FinderStatusSnapshot many = snapshot(repositories);
  EXPECT_TRUE(FinderStatusCache::isValid(many));
  // The last record, at index 99,999, takes over the id of the first, of a middle one and of its
  // direct neighbour. This tries a repeat at both extremes of distance.
  for (std::size_t copied : {std::size_t{0}, std::size_t{49'999}, std::size_t{99'998}}) {
    SCOPED_TRACE(copied);
    // Starts from the clean list each time, so there is exactly one repeated id per round.
    FinderStatusSnapshot repeated = many;
    repeated.repositories.back().id = repeated.repositories[copied].id;
    EXPECT_FALSE(FinderStatusCache::isValid(repeated));
  }
}


// Generated ASCII paths (the bytes of other scripts are covered by DirectoryURLPathCheck)
// get the answer of the rule spelled out plainly.
TEST(FinderStatusCacheTest, PathCheckAgreesWithTheRuleOnGeneratedPaths) {
  auto rule = [](const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    bool anyPiece = false;
    std::size_t start = 0;
    // Runs one step past the last character so that the final piece is closed like the others.
    for (std::size_t i = 0; i <= path.size(); ++i) {
      // The size check matters: path[path.size()] is a NUL, which would count as a control
      // character and refuse every path.
      if (i < path.size() && (static_cast<unsigned char>(path[i]) < 0x20 || path[i] == 0x7F)) return false;
      if (i == path.size() || path[i] == '/') {
        std::string piece = path.substr(start, i - start);
        if (piece == "." || piece == "..") return false;
        // Empty pieces from repeated slashes are allowed but don't count, so "/a//b" passes while
        // "//" does not.
        anyPiece = anyPiece || !piece.empty();
        start = i + 1;
      }
    }
    return anyPiece;
  };
  std::mt19937 random(11);
  int valid = 0;
  for (int n = 0; n < 20'000; ++n) {
    std::size_t length = 1 + random() % 60;
    std::string path = "/";
    while (path.size() < length) {
      // Twenty of 24 draws add an ordinary character and two a slash. Control characters appear in
      // only one of 40 draws of case 3, since a single one refuses the whole path. A "/." from
      // case 2 refuses it only if no further character extends the piece, so both answers stay
      // common.
      switch (random() % 24) {
        case 0:
        case 1: path += '/'; break;
        case 2: path += random() % 2 ? "/." : "/.."; break;
        case 3: path += random() % 40 ? '.' : static_cast<char>(random() % 2 ? '\n' : '\x7F'); break;
        default: path += "ab-_ Z9~"[random() % 8]; break;
      }
    }
    SCOPED_TRACE(path);
    bool expected = rule(path);
    ASSERT_EQ(FinderStatusCache::isValidDirectoryPath(path), expected);
    valid += expected;
  }
  EXPECT_GT(valid, 2'000);  // the generated paths reach both answers
  EXPECT_LT(valid, 18'000);
}

}  // namespace
}  // namespace velmora
