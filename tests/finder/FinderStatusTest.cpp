// The status records: strict decoding and every derived value.
#include <gtest/gtest.h>

#include <cstring>

#include "finder/FinderStatusSnapshot.h"
#include "platform/finder/ByteCountFormatter.h"

namespace velmora {
namespace {

// Checks the values computed from status records and the strict decoding of status documents. The
// first five tests are tables or single calls over hand-built values, so a failure there points at
// the derived value and not at the decoder. The last two tests feed JSON text to the decoder and
// look either at the resulting fields or at a refusal. The builders set a few fields and leave the
// rest at their defaults, which the tables read as "nothing reported". No state passes from one
// test to the next.
FinderOperationStatus keep(std::optional<std::int64_t> completed, std::optional<std::int64_t> total,
                           std::string status = "running") {
  FinderOperationStatus op;
  op.action = "keep";
  op.status = std::move(status);
  op.completedBlobs = completed;
  op.totalBlobs = total;
  return op;
}

// Errors, local path and kind, operation and downloaded bytes stay at their defaults. A table row
// then changes just the field it is about, so the expected result can be traced to that field.
FinderRepositoryStatus repo(std::string state, bool pinned = false) {
  FinderRepositoryStatus r;
  r.id = "owner/name";
  r.state = std::move(state);
  r.pinned = pinned;
  return r;
}

// Several rows meet more than one rule, and the order decides. A running operation wins over the
// state "ready", an error wins over a pin, a pin wins over an unfamiliar state, and a usable local
// checkout wins over "cached". Moving a rule in badgeIdentifier() therefore changes results here
// even when the rule itself is untouched.
TEST(FinderRepositoryStatusTest, BadgeIdentifierTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    FinderRepositoryStatus repository;
    const char* badge;
  };
  // The record is taken by value, so the change edits a copy and the result can be built inside
  // the table as a single expression.
  auto with = [](FinderRepositoryStatus r, auto change) {
    change(r);
    return r;
  };
  // The suffix is the number of finished tenths, rounded down, after the count is clamped to
  // 0..total: 19 of 20 is 9.5 tenths and gives 9, while 15 of 10 is held at 10. With INT64_MAX - 1
  // of INT64_MAX, multiplying by ten first would overflow, and dividing as doubles would round to
  // a full 10; the expected 9 excludes both. A missing or zero total, or an action other than
  // "keep", leaves the plain "downloading".
  std::vector<Case> cases = {
      {"7 of 10 keep running", with(repo("ready"), [](auto& r) { r.operation = keep(7, 10); }), "downloading-7"},
      {"10 of 10", with(repo("ready"), [](auto& r) { r.operation = keep(10, 10); }), "downloading-10"},
      {"15 of 10", with(repo("ready"), [](auto& r) { r.operation = keep(15, 10); }), "downloading-10"},
      {"negative count", with(repo("ready"), [](auto& r) { r.operation = keep(-3, 10); }), "downloading-0"},
      {"19 of 20", with(repo("ready"), [](auto& r) { r.operation = keep(19, 20); }), "downloading-9"},
      {"1 of 3 rounds down", with(repo("ready"), [](auto& r) { r.operation = keep(1, 3); }), "downloading-3"},
      {"huge counts", with(repo("ready"), [](auto& r) { r.operation = keep(INT64_MAX - 1, INT64_MAX); }),
       "downloading-9"},
      {"no total", with(repo("ready"), [](auto& r) { r.operation = keep(3, std::nullopt); }), "downloading"},
      {"total 0", with(repo("ready"), [](auto& r) { r.operation = keep(0, 0); }), "downloading"},
      {"running free", with(repo("ready"), [](auto& r) { r.operation = keep(7, 10); r.operation->action = "free"; }),
       "downloading"},
      {"working state, finished keep op",
       with(repo("pinning"), [](auto& r) { r.operation = keep(5, 10, "done"); }), "downloading-5"},
      {"hydrating, no operation", repo("hydrating"), "downloading"},
      {"error on pinned", with(repo("ready", true), [](auto& r) { r.error = "disk full"; }), "error"},
      {"empty error ignored", with(repo("ready", true), [](auto& r) { r.error = ""; }), "pinned"},
      {"operation error", with(repo("ready"), [](auto& r) { r.operation = keep(1, 2, "failed"); r.operation->error = "x"; }),
       "error"},
      {"failed state", repo("failed"), "error"},
      {"error state", repo("error"), "error"},
      {"pinned", repo("whatever", true), "pinned"},
      {"local", with(repo("cached"), [](auto& r) { r.localKind = "materialized"; r.localPath = "/src/x"; }), "local"},
      {"local with bad path", with(repo("odd"), [](auto& r) { r.localKind = "materialized"; r.localPath = "/src/../x"; }),
       "virtual"},
      {"cached without local", repo("cached"), "ready"},
      {"word outside the groups", repo("frobnicated"), "virtual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.repository.badgeIdentifier(), c.badge);
  }
}

// Work in progress and an adopted checkout both withhold freeing, whatever else the record says.
// Otherwise something must suggest that storage is held: a pin, downloaded bytes, a materialized
// checkout, or one of the states "ready", "pinned" and "available".
TEST(FinderRepositoryStatusTest, FreeingStorageAdoptionAndWork) {
  struct Case {
    const char* name;
    FinderRepositoryStatus repository;
    bool canFree;
    bool adopted;
    bool working;
  };
  auto with = [](FinderRepositoryStatus r, auto change) {
    change(r);
    return r;
  };
  // In the row with the relative path the kind alone blocks freeing, although isAdopted() is false
  // because the path is unusable. "cached" earns the "ready" badge in the table above but does not
  // permit freeing here, so the two groups of states must not be merged.
  std::vector<Case> cases = {
      {"adopted", with(repo("ready"), [](auto& r) { r.localKind = "adopted"; r.localPath = "/c/x"; }), false, true, false},
      {"adopted kind, bad path", with(repo("ready"), [](auto& r) { r.localKind = "adopted"; r.localPath = "rel"; }), false,
       false, false},
      {"materialized", with(repo("odd"), [](auto& r) { r.localKind = "materialized"; r.localPath = "/c/x"; }), true, false,
       false},
      {"running operation", with(repo("ready"), [](auto& r) { r.operation = keep(1, 2); }), false, false, true},
      {"finished operation", with(repo("ready"), [](auto& r) { r.operation = keep(1, 2, "done"); }), true, false, false},
      {"working state", repo("preparing"), false, false, true},
      {"pinned odd state", repo("odd", true), true, false, false},
      {"downloaded bytes", with(repo("odd"), [](auto& r) { r.downloadedBytes = 1; }), true, false, false},
      {"state pinned", repo("pinned"), true, false, false},
      {"state available", repo("available"), true, false, false},
      {"state cached, nothing local", repo("cached"), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.repository.canFreeStorage(), c.canFree);
    EXPECT_EQ(c.repository.isAdopted(), c.adopted);
    EXPECT_EQ(c.repository.isWorking(), c.working);
  }
  // The doubled slash is collapsed and the trailing one kept, so "/c//x/" becomes "/c/x/".
  auto local = with(repo("ready"), [](auto& r) { r.localKind = "materialized"; r.localPath = "/c//x/"; });
  ASSERT_TRUE(local.localURL());
  EXPECT_EQ(local.localURL()->rawPath(), "/c/x/");
  EXPECT_FALSE(with(repo("ready"), [](auto& r) { r.localPath = "/c/x"; }).localURL());  // no kind
}

// For "keep" the counts choose the text. Both must be present and the total above zero, or the
// stage is still preparation; from there, completed >= total means the files are in and the
// checkout is being created. The excess 11 of 10 counts as complete and the negative -1 of 10 as
// still downloading.
TEST(FinderOperationStatusTest, StageDescriptions) {
  // Starts from a running 1 of 2, which under "keep" would read "Downloading files". The texts
  // expected for other actions thus show that the action is considered before the counts.
  auto other = [](std::string action) {
    FinderOperationStatus op = keep(1, 2);
    op.action = std::move(action);
    return op;
  };
  struct Case {
    FinderOperationStatus op;
    const char* text;
  } cases[] = {
      {keep(10, 10), "Creating local checkout"},
      {keep(11, 10), "Creating local checkout"},
      {keep(9, 10), "Downloading files"},
      {keep(-1, 10), "Downloading files"},
      {keep(0, 0), "Preparing download"},
      {keep(std::nullopt, 5), "Preparing download"},
      {keep(5, std::nullopt), "Preparing download"},
      {other("free"), "Freeing space"},
      {other("refresh"), "Refreshing repository"},
      {other("prepare"), "Preparing repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.op.stageDescription(), c.text);
  }
}

// The text has a file half and a byte half, each shown or left out independently and joined by a
// middle dot when both are present. With neither half the result is nullopt, not an empty string.
TEST(FinderOperationStatusTest, ProgressDescriptions) {
  auto op = [](std::optional<std::int64_t> c, std::optional<std::int64_t> t, std::optional<std::int64_t> d,
               std::optional<std::int64_t> T) {
    // The record is filled by position: action, status, completed and total blobs, downloaded and
    // total bytes, error. The four counts share a type, so reordering those fields would still
    // compile and silently swap the numbers.
    FinderOperationStatus o{"keep", "running", c, t, d, T, std::nullopt};
    return o.progressDescription();
  };
  EXPECT_EQ(op(3, 12, 1'000'000, 4'000'000), "3 of 12 files \u00B7 1 MB of 4 MB");
  EXPECT_EQ(op(3, 12, 1'000'000, 0), "3 of 12 files");
  EXPECT_EQ(op(std::nullopt, std::nullopt, std::nullopt, std::nullopt), std::nullopt);
  // A negative file count is shown as 0, whereas the negative byte count in the last check removes
  // the byte half altogether.
  EXPECT_EQ(op(-4, 12, std::nullopt, std::nullopt), "0 of 12 files");
  // A file total of 0 drops the file half, but 0 downloaded bytes is a valid count and is still
  // shown.
  EXPECT_EQ(op(3, 0, 0, 2'500'000), "0 bytes of 2.5 MB");
  EXPECT_EQ(op(3, 12, -1, 5), "3 of 12 files");
}

// Units step by 1000, not 1024. KB is shown without decimals, MB with up to one and GB and above
// with up to two, and trailing zeros are dropped. Halves round up: 1500 becomes 2 KB and 1.25 MB
// becomes 1.3 MB.
TEST(ByteCountFormatterTest, FileStyleDecimalUnits) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},  // rounding carries into the next unit
      {1'000'000, "1 MB"},
      {1'250'000, "1.3 MB"},
      {4'000'000, "4 MB"},
      {1'234'567'890, "1.23 GB"},
      {2'000'000'000'000, "2 TB"},
      {INT64_MAX, "9.22 EB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ByteCountFormatter::fileStyle(c.bytes), c.text);
  }
}

// Unknown members are skipped both at the top level and inside an operation, so a writer can add
// fields without breaking this reader. For optional members null means the same as absent.
TEST(FinderStatusSnapshotTest, DecodesAllFields) {
  auto snapshot = FinderStatusSnapshot::decode(R"({
    "mountRoot": "/m", "virtualRoot": null, "extra": [1, {"x": null}],
    "repositories": [
      {"id": "a/b", "state": "ready", "pinned": true, "error": "e", "localPath": "/c", "localKind": "adopted",
       "downloadedBytes": 5, "operation": {"action": "keep", "status": "running", "completedBlobs": 1,
       "totalBlobs": 2, "downloadedBytes": 3, "totalBytes": -9223372036854775808, "error": null, "more": true}},
      {"id": "c/d", "state": "x", "pinned": false, "downloadedBytes": null, "operation": null}
    ]})");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->mountRoot, "/m");
  EXPECT_FALSE(snapshot->virtualRoot);
  ASSERT_EQ(snapshot->repositories.size(), 2u);
  const auto& a = snapshot->repositories[0];
  EXPECT_EQ(a.id, "a/b");
  EXPECT_TRUE(a.pinned);
  EXPECT_EQ(a.error, "e");
  EXPECT_EQ(a.localPath, "/c");
  EXPECT_EQ(a.localKind, "adopted");
  EXPECT_EQ(a.downloadedBytes, 5);
  ASSERT_TRUE(a.operation);
  // The lowest 64-bit value is accepted as it stands: decoding checks that a number fits, not that
  // it makes sense, and the derived texts deal with negative counts.
  EXPECT_EQ(*a.operation, (FinderOperationStatus{"keep", "running", 1, 2, 3, INT64_MIN, std::nullopt}));
  // downloadedBytes is a plain number here, so null turns into 0 and not into an empty optional.
  EXPECT_EQ(snapshot->repositories[1].downloadedBytes, 0);
  EXPECT_FALSE(snapshot->repositories[1].operation);
}

// Decoding is all or nothing. A single malformed repository voids the whole snapshot, so callers
// never see a list that is silently short.
TEST(FinderStatusSnapshotTest, RefusesWholeDocumentsThatBreakTheFormat) {
  // The smallest accepted repository. It is used next to a broken one and again in the final
  // accepted document, which shows that the broken neighbour caused the refusal.
  const char* repoOK = R"({"id": "a/b", "state": "s", "pinned": false})";
  struct Case {
    const char* name;
    std::string json;
  };
  // The rows cover broken JSON text, missing or null required members, and wrong types. Whole
  // numbers must fit a signed 64-bit integer: 9223372036854775808 is one above the maximum and is
  // refused, as is 1.5. The byte 0xFF cannot occur in valid UTF-8.
  std::vector<Case> cases = {
      {"empty", ""},
      {"not an object", "[]"},
      {"truncated", R"({"mountRoot": "/m", "repositories": [)"},
      {"trailing garbage", std::string(R"({"mountRoot": "/m", "repositories": []} x)")},
      {"two documents", R"({"mountRoot": "/m", "repositories": []} {})"},
      {"no mountRoot", R"({"repositories": []})"},
      {"null mountRoot", R"({"mountRoot": null, "repositories": []})"},
      {"no repositories", R"({"mountRoot": "/m"})"},
      {"repositories not an array", R"({"mountRoot": "/m", "repositories": {}})"},
      {"virtualRoot a number", R"({"mountRoot": "/m", "virtualRoot": 1, "repositories": []})"},
      {"repository not an object", R"({"mountRoot": "/m", "repositories": [1]})"},
      {"no pinned", R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "s"}]})"},
      {"pinned a string", R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "s", "pinned": "no"}]})"},
      {"no id", R"({"mountRoot": "/m", "repositories": [{"state": "s", "pinned": false}]})"},
      {"id a number", R"({"mountRoot": "/m", "repositories": [{"id": 1, "state": "s", "pinned": false}]})"},
      {"no state", R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "pinned": false}]})"},
      {"downloadedBytes fraction",
       R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "s", "pinned": false, "downloadedBytes": 1.5}]})"},
      {"downloadedBytes too large",
       R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "s", "pinned": false, "downloadedBytes": 9223372036854775808}]})"},
      {"operation without status",
       R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "s", "pinned": false, "operation": {"action": "keep"}}]})"},
      {"operation a string",
       R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "s", "pinned": false, "operation": "keep"}]})"},
      {"totalBlobs a string",
       R"({"mountRoot": "/m", "repositories": [{"id": "a/b", "state": "s", "pinned": false, "operation": {"action": "keep", "status": "x", "totalBlobs": "3"}}]})"},
      {"invalid UTF-8", std::string("{\"mountRoot\": \"/m\xff\", \"repositories\": []}")},
      {"bad repository after a good one", std::string(R"({"mountRoot": "/m", "repositories": [)") + repoOK + ", {}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(FinderStatusSnapshot::decode(c.json));
  }
  // White space after the closing brace is allowed, unlike the trailing "x" above, and virtualRoot
  // may be left out.
  EXPECT_TRUE(FinderStatusSnapshot::decode(std::string(R"({"mountRoot": "/m", "repositories": [)") + repoOK + "]}\n "));
}

}  // namespace
}  // namespace velmora
