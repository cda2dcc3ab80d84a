/*
 * Drives directory enumeration of a volume against a scripted service and checks what the packer
 * receives, which requests go out and which sessions remain. A first call with cookie 0 and
 * verifier 0 opens a session by "opendir", and the verifier it returns must accompany the later
 * cookies. A page is read by "readdir", its node references go back by "batchforget", and after
 * that its entries are packed. An unfinished page stays in the session, and "releasedir" ends the
 * session. Many tests go through a fixture with a hand-moved clock; table-driven ones often build
 * a fresh volume per case, so that session ids and requests start over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "fskit/bridge/FSBridgeError.h"
#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
#include "tests/volume/ScriptedVolume.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Access = VelmoraVolumeTestAccess;
using testing::FakeReply;
using testing::FakeRequest;
using testing::nodeJSON;
using testing::requestsWithOp;
using testing::ScriptedVolume;
using Clock = VolumeTiming::Clock;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// What the volume answers when a cookie and verifier pair cannot be continued: an unknown session,
// another directory's session, the other attributes mode, or an offset the service rejects with
// EINVAL.
const PlatformError kInvalidCookie = PlatformError::fskit(4506);
// Has to match the volume's own limit, since the full-table test fills exactly this many sessions
// and expects the next listing to displace one or fail.
constexpr uint64_t kSessionLimit = 128;

// One accepted entry with the values the packer was given. The id is the service's inode plus one,
// so the root, inode 1, shows up as 2.
struct Packed {
  std::string name;
  FSItemType type;
  uint64_t id;
  uint64_t cookie;
  std::optional<FSItemAttributes> attributes;
};

// Takes entries until `capacity` are in; `onPack` sees each entry before it is taken.
class RecordingPacker : public FSDirectoryEntryPacker {
 public:
  explicit RecordingPacker(size_t capacity = std::numeric_limits<size_t>::max()) : capacity_(capacity) {}

  bool packEntry(const FSFileName& name, FSItemType type, uint64_t id, FSDirectoryCookie cookie,
                 const FSItemAttributes* attributes) override {
    // A refused entry is neither recorded nor reported to `onPack`. The volume has to offer it
    // again on the next call, which a small capacity lets a test provoke; capacity 0 refuses even
    // the first entry.
    if (packed.size() >= capacity_) return false;
    if (onPack) onPack(cookie);
    // The attributes are copied out of the pointer, so the record does not depend on how long the
    // caller keeps them. A null pointer becomes an empty optional, which is how tests tell the two
    // modes apart.
    packed.push_back({name.string().value_or("?"), type, id, cookie,
                      attributes ? std::optional<FSItemAttributes>(*attributes) : std::nullopt});
    return true;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const Packed& entry : packed) result.push_back(entry.name);
    return result;
  }
  std::vector<uint64_t> cookies() const {
    std::vector<uint64_t> result;
    for (const Packed& entry : packed) result.push_back(entry.cookie);
    return result;
  }

  std::vector<Packed> packed;
  std::function<void(uint64_t cookie)> onPack;

 private:
  size_t capacity_;
};

// The offset is where a listing resumes after this entry, not where the entry itself starts. The
// node is passed to `nodeJSON` with a fixed 1 and the inode, which becomes the expected "inode" of
// a "batchforget" record.
nlohmann::json entryJSON(const std::string& name, uint64_t offset, uint64_t inode,
                         const std::string& type = "file") {
  return {{"name", name}, {"offset", offset}, {"node", nodeJSON(inode, 1, type)}};
}

// A directory the fake service lists like the real one: entry i at offset i + 1, pages of
// at most `pageSize` entries, the next offset being the last entry's.
struct ServedListing {
  std::vector<nlohmann::json> entries;
  size_t pageSize = 2048;

  // Entry i gets inode firstInode + i, so {"a", "b", "c"} has inodes 10, 11, 12 and is packed with
  // ids 11, 12, 13.
  static ServedListing named(const std::vector<std::string>& names, uint64_t firstInode = 10) {
    ServedListing listing;
    for (size_t i = 0; i < names.size(); ++i)
      listing.entries.push_back(entryJSON(names[i], i + 1, firstInode + i));
    return listing;
  }
  // Inodes start at 1000, so tests can work out the inode of any entry from its index. `pageSize`
  // bounds the fake's pages only; a value above what the volume accepts yields an oversized page.
  static ServedListing numbered(size_t count, size_t pageSize) {
    ServedListing listing;
    listing.pageSize = pageSize;
    for (size_t i = 0; i < count; ++i) {
      std::string name = "f";  // appended, which GCC 12 at -O3 does not mistake for an overlapping copy
      name += std::to_string(i);
      listing.entries.push_back(entryJSON(name, i + 1, 1000 + i));
    }
    return listing;
  }

  // Answers a "readdir" from its offset alone and keeps no state between requests, so repeating an
  // offset repeats the page.
  FakeReply page(const FakeRequest& request) const {
    const uint64_t offset = request.json.value("offset", uint64_t{0});
    nlohmann::json page = nlohmann::json::array();
    // The offset doubles as an index because entry i sits at offset i + 1: after "b" at offset 2
    // the listing goes on with entries[2]. An offset at or past the end gives an empty page with
    // "eof" set.
    size_t index = static_cast<size_t>(offset);
    while (index < entries.size() && page.size() < pageSize) page.push_back(entries[index++]);
    return FakeReply::success({{"entries", page}, {"next_offset", index}, {"eof", index >= entries.size()}});
  }
};

using VerifierRecorder = testing::ReplyRecorder<FSDirectoryVerifier, FSError>;

class EnumerationTest : public ::testing::Test {
 protected:
  // The timing's clock reads a shared counter, so a test moves time by changing the counter
  // instead of sleeping. The lambda holds its own shared pointer, which keeps the counter alive as
  // long as the timing is.
  static VolumeTiming fakeClockTiming(std::shared_ptr<std::atomic<int64_t>> now) {
    VolumeTiming timing;
    timing.clock = [now] { return Clock::time_point(Clock::duration(now->load())); };
    return timing;
  }

  Clock::time_point now() const { return Clock::time_point(Clock::duration(clockValue->load())); }
  void advance(Clock::duration by) { clockValue->fetch_add(by.count()); }

  // The listing is captured by value, so a temporary may be passed. Answering an operation again
  // later replaces its script, as the tests with a failing "batchforget" or "releasedir" do.
  void serve(const ServedListing& listing, uint64_t handle = 7) {
    scripted.answer("opendir", [handle](const FakeRequest&) {
      return FakeReply::success({{"handle", handle}});
    });
    scripted.answer("readdir", [listing](const FakeRequest& request) { return listing.page(request); });
  }

  // Runs one call to its end and returns the first reply. The count is checked after the volume
  // has settled, so that a second reply arriving late would be noticed too.
  std::pair<FSDirectoryVerifier, FSError> enumerate(const std::shared_ptr<FSItem>& directory, uint64_t cookie,
                                                    uint64_t verifier,
                                                    std::optional<FSItemGetAttributesRequest> want,
                                                    const std::shared_ptr<RecordingPacker>& packer) {
    auto reply = VerifierRecorder::make();
    volume.enumerateDirectory(directory, cookie, verifier, want, packer, reply->handler());
    auto [result, error] = reply->first();
    testing::expectSettled(volume);
    EXPECT_EQ(reply->count(), 1u);
    return {result, error};
  }

  std::vector<FakeRequest> sent(const std::string& op) const { return requestsWithOp(scripted.service, op); }

  // Declared before `scripted`, whose initializer reads it; members are built in declaration
  // order. Starting at 1000 hours leaves room to date sessions hours back without going below
  // zero.
  std::shared_ptr<std::atomic<int64_t>> clockValue =
      std::make_shared<std::atomic<int64_t>>(Clock::duration(1000h).count());
  ScriptedVolume scripted{fakeClockTiming(clockValue)};
  // These two refer into `scripted` and therefore have to be declared after it.
  std::shared_ptr<FSItem>& root = scripted.root;
  VelmoraVolume& volume = *scripted.volume;
  // An empty request selects the mode that lists "." and ".." first and adds 2 to the service's
  // offsets to make cookies. With a request the dot entries are left out and a cookie equals the
  // offset.
  const std::optional<FSItemGetAttributesRequest> withoutAttributes;
  const std::optional<FSItemGetAttributesRequest> withAttributes =
      FSItemGetAttributesRequest(kFSItemAttributeFileID | kFSItemAttributeType);
};

TEST_F(EnumerationTest, AFirstListingHandsOutDotEntriesThenCookiesOfServiceOffsets) {
  // The same three entries in both modes. Without attributes the dot entries take cookies 1 and 2,
  // so "a" at offset 1 gets cookie 3; with attributes "a" keeps cookie 1.
  struct Case {
    const char* label;
    bool attributes;
    std::vector<std::string> names;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> cookies;
  } cases[] = {
      // ".." of the root carries the root's own identifier.
      {"without attributes", false, {".", "..", "a", "b", "c"}, {2, 2, 11, 12, 13}, {1, 2, 3, 4, 5}},
      {"with attributes", true, {"a", "b", "c"}, {11, 12, 13}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new volume per case, because the expected session id 2 is the first one a volume hands
    // out.
    ScriptedVolume fresh;
    auto& service = fresh.service;
    auto listing = ServedListing::named({"a", "b", "c"});
    fresh.answer("opendir", [](const FakeRequest&) { return FakeReply::success({{"handle", 7}}); });
    fresh.answer("readdir", [listing](const FakeRequest& request) { return listing.page(request); });
    auto want = c.attributes ? withAttributes : withoutAttributes;

    auto packer = std::make_shared<RecordingPacker>();
    auto reply = VerifierRecorder::make();
    fresh.volume->enumerateDirectory(fresh.root, 0, 0, want, packer, reply->handler());
    auto [verifier, error] = reply->first();
    testing::expectSettled(*fresh.volume);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(verifier, 2u);  // the first session id
    EXPECT_EQ(packer->names(), c.names);
    EXPECT_EQ(packer->cookies(), c.cookies);
    for (size_t i = 0; i < packer->packed.size(); ++i) {
      EXPECT_EQ(packer->packed[i].id, c.ids[i]);
      // The prefix test picks out just "." and "..", since no served name begins with a dot.
      EXPECT_EQ(packer->packed[i].type,
                packer->packed[i].name.starts_with(".") ? FSItemType::directory : FSItemType::file);
      EXPECT_EQ(packer->packed[i].attributes.has_value(), c.attributes);
      if (c.attributes) {
        EXPECT_EQ(packer->packed[i].attributes->fileID, c.ids[i]);
      }
    }

    // The order matters: the references of the page are returned in the same call that read it,
    // right after "readdir". There is no "releasedir" yet, because the end of a listing is
    // confirmed by a further call.
    auto requests = fresh.requestsSinceActivation();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].json, (nlohmann::json{{"version", 1}, {"op", "opendir"}, {"inode", 1}}));
    EXPECT_EQ(
        requests[1].json,
        (nlohmann::json{{"version", 1}, {"op", "readdir"}, {"inode", 1}, {"handle", 7}, {"offset", 0}}));
    EXPECT_EQ(
        requests[2].json,
        (nlohmann::json{
            {"version", 1},
            {"op", "batchforget"},
            {"forgets", {{{"inode", 10}, {"n", 1}}, {{"inode", 11}, {"n", 1}}, {{"inode", 12}, {"n", 1}}}}}));
    EXPECT_EQ(Access::transientReferenceCount(*fresh.volume), 0u);
    auto session = Access::directorySession(*fresh.volume, 2);
    ASSERT_TRUE(session);
    // The end is kept as a service offset, so it is 3 in both modes although the last cookie is 5
    // without attributes. The page is gone because the packer took all of it.
    EXPECT_EQ(session->eofOffset, 3u);
    EXPECT_FALSE(session->page);

    // The call after the last entry ends the session without another page.
    auto after = std::make_shared<RecordingPacker>();
    // The last cookie, 5 or 3, maps back to offset 3, which equals the stored end. The volume can
    // therefore answer with an empty listing and release the handle without asking for a page.
    auto next = VerifierRecorder::make();
    fresh.volume->enumerateDirectory(fresh.root, c.cookies.back(), verifier, want, after, next->handler());
    auto [sameVerifier, nextError] = next->first();
    testing::expectSettled(*fresh.volume);
    ASSERT_EQ(nextError, std::nullopt);
    EXPECT_EQ(sameVerifier, verifier);
    EXPECT_TRUE(after->packed.empty());
    EXPECT_EQ(requestsWithOp(service, "readdir").size(), 1u);
    auto releases = requestsWithOp(service, "releasedir");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].json,
              (nlohmann::json{{"version", 1}, {"op", "releasedir"}, {"inode", 1}, {"handle", 7}}));
    EXPECT_FALSE(Access::directorySession(*fresh.volume, 2));
  }
}

// Walks one listing in calls with small packers. Whatever a packer refuses must come back on the
// next call under the same cookie, without a second "readdir".
TEST_F(EnumerationTest, APageThePackerCouldNotTakeIsKeptForTheNextCall) {
  auto sub = scripted.retained("sub", root, nodeJSON(5, 1, "dir"));
  serve(ServedListing::named({"a", "b", "c"}));
  // Each step resumes from the last cookie the previous step took. The second step repeats cookie
  // 0 but with the verifier already given, so it starts the same session from the top instead of
  // opening another.
  struct Step {
    uint64_t cookie;
    size_t capacity;
    std::vector<std::string> names;
    std::vector<uint64_t> cookies;
  } steps[] = {
      {0, 0, {}, {}},  // nothing fits: the session id still comes back
      {0, 1, {"."}, {1}}, {1, 1, {".."}, {2}}, {2, 2, {"a", "b"}, {3, 4}},
      {4, 5, {"c"}, {5}},  // from the kept page
      {5, 5, {}, {}},      // end of the listing: "releasedir"
  };
  uint64_t verifier = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cookie);
    auto packer = std::make_shared<RecordingPacker>(step.capacity);
    auto [answered, error] = enumerate(sub, step.cookie, verifier, withoutAttributes, packer);
    ASSERT_EQ(error, std::nullopt);
    // The first step sends verifier 0 and learns the session id; the later steps send that id and
    // must get it back unchanged.
    if (verifier == 0) verifier = answered;
    EXPECT_EQ(answered, verifier);
    EXPECT_EQ(packer->names(), step.names);
    EXPECT_EQ(packer->cookies(), step.cookies);
    if (step.cookie == 0 && step.capacity == 1) {
      EXPECT_EQ(packer->packed[0].id, 6u);  // "." is the directory itself
    }
    if (step.cookie == 1) {
      EXPECT_EQ(packer->packed[0].id, 2u);  // ".." of a child of the root
    }
  }
  EXPECT_EQ(sent("opendir").size(), 1u);
  // Six calls share one page: the refused entries were served from the session and not fetched
  // again.
  EXPECT_EQ(sent("readdir").size(), 1u);
  EXPECT_EQ(sent("releasedir").size(), 1u);
  EXPECT_TRUE(Access::directorySessionIDs(volume).empty());
}

TEST_F(EnumerationTest, ThreeThousandEntriesComeInTwoPagesWhoseReferencesGoBackFirst) {
  serve(ServedListing::numbered(3000, 2048));
  auto packer = std::make_shared<RecordingPacker>();
  std::vector<size_t> batchforgetsAtPageStart;
  std::vector<size_t> transientAtPageStart;
  // Looks at the volume from inside the packing of a page's first entry. With attributes a cookie
  // equals the offset, so cookie 1 starts the first page and 2049 the second, after 2048 entries.
  packer->onPack = [&](uint64_t cookie) {
    if (cookie == 1 || cookie == 2049) {
      batchforgetsAtPageStart.push_back(sent("batchforget").size());
      transientAtPageStart.push_back(Access::transientReferenceCount(volume));
    }
  };
  auto [verifier, error] = enumerate(root, 0, 0, withAttributes, packer);
  ASSERT_EQ(error, std::nullopt);
  ASSERT_EQ(packer->packed.size(), 3000u);
  EXPECT_EQ(packer->packed.back().cookie, 3000u);
  // The last entry has index 2999 and so inode 3999, and its id is one more, 4000.
  EXPECT_EQ(packer->packed.back().id, 1000u + 2999u + 1u);
  // A record list holds at most 1024 inodes here. The first page's 2048 references take two
  // requests and the second page's 952 take one, hence 2 and then 3 sent by the time each page
  // begins to be packed.
  EXPECT_EQ(batchforgetsAtPageStart, (std::vector<size_t>{2, 3}));
  EXPECT_EQ(transientAtPageStart, (std::vector<size_t>{0, 0}));

  auto readdirs = sent("readdir");
  ASSERT_EQ(readdirs.size(), 2u);
  EXPECT_EQ(readdirs[0].json["offset"], 0);
  EXPECT_EQ(readdirs[1].json["offset"], 2048);
  auto forgets = sent("batchforget");
  ASSERT_EQ(forgets.size(), 3u);
  uint64_t expectedInode = 1000;
  for (size_t i = 0; i < forgets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& records = forgets[i].json["forgets"];
    EXPECT_EQ(records.size(), (std::vector<size_t>{1024, 1024, 952})[i]);
    // The inode runs on across the three requests, which shows that no reference is dropped or
    // returned twice where one batch ends and the next begins.
    for (const auto& record : records) {
      EXPECT_EQ(record["inode"], expectedInode++);
      EXPECT_EQ(record["n"], 1);
    }
  }
  EXPECT_EQ(Access::transientReferenceCount(volume), 0u);
}

// Three of the four entries are hard links of inode 20, so their references are summed into one
// record with n = 3. Records are ordered by inode: 15 comes first though it was listed third.
TEST_F(EnumerationTest, EntriesOfOneInodeAreGivenBackInOneRecord) {
  ServedListing listing;
  listing.entries = {entryJSON("a", 1, 20), entryJSON("b", 2, 20), entryJSON("c", 3, 15),
                     entryJSON("d", 4, 20)};
  serve(listing);
  auto [verifier, error] = enumerate(root, 0, 0, withAttributes, std::make_shared<RecordingPacker>());
  ASSERT_EQ(error, std::nullopt);
  auto forgets = sent("batchforget");
  ASSERT_EQ(forgets.size(), 1u);
  EXPECT_EQ(forgets[0].json["forgets"],
            (nlohmann::json{{{"inode", 15}, {"n", 1}}, {{"inode", 20}, {"n", 3}}}));
}

TEST_F(EnumerationTest, AnOversizedPageGivesItsReferencesBackBeforeFailing) {
  // The fake's page size of 4096 lets all 2049 entries arrive at once, one more than the 2048 of a
  // full page. The volume refuses the page, yet still owes the service the references that came
  // with it.
  serve(ServedListing::numbered(2049, 4096));
  auto packer = std::make_shared<RecordingPacker>();
  auto [verifier, error] = enumerate(root, 0, 0, withAttributes, packer);
  EXPECT_EQ(error, PlatformError::posix(darwin::kEIO));
  EXPECT_TRUE(packer->packed.empty());
  auto forgets = sent("batchforget");
  ASSERT_EQ(forgets.size(), 3u);
  EXPECT_EQ(forgets[0].json["forgets"].size(), 1024u);
  EXPECT_EQ(forgets[1].json["forgets"].size(), 1024u);
  // The odd one out: index 2048, inode 3048, alone in a third request after two full ones of 1024.
  EXPECT_EQ(forgets[2].json["forgets"], (nlohmann::json{{{"inode", 1000 + 2048}, {"n", 1}}}));
  EXPECT_EQ(Access::transientReferenceCount(volume), 0u);
}

TEST_F(EnumerationTest, EntriesWithUnusableNamesAreSkippedAndLoggedOncePerPage) {
  auto sink = std::make_shared<CapturingLogSink>();
  auto previous = Logger::setSink(sink);
  ServedListing listing;
  // Five of the seven names cannot be handed out: the two dot names, one with a slash, an empty
  // one and one of 256 characters. "a" and "b" around them have to survive.
  listing.entries = {entryJSON("a", 1, 10),   entryJSON(".", 2, 11), entryJSON("..", 3, 12),
                     entryJSON("x/y", 4, 13), entryJSON("", 5, 14),  entryJSON(std::string(256, 'n'), 6, 15),
                     entryJSON("b", 7, 16)};
  serve(listing);

  // Room for one entry splits the page over two calls, so that a warning repeated per call instead
  // of per page would show up in the log.
  auto first = std::make_shared<RecordingPacker>(1);
  auto [verifier, error] = enumerate(root, 0, 0, withAttributes, first);
  ASSERT_EQ(error, std::nullopt);
  EXPECT_EQ(first->names(), (std::vector<std::string>{"a"}));
  auto rest = std::make_shared<RecordingPacker>();
  auto [sameVerifier, restError] = enumerate(root, 1, verifier, withAttributes, rest);
  ASSERT_EQ(restError, std::nullopt);
  EXPECT_EQ(rest->names(), (std::vector<std::string>{"b"}));
  // Skipped entries leave gaps in the cookies: "b" keeps the cookie of its own offset, 7, and is
  // not renumbered to 2.
  EXPECT_EQ(rest->cookies(), (std::vector<uint64_t>{7}));
  auto [lastVerifier, lastError] =
      enumerate(root, 7, verifier, withAttributes, std::make_shared<RecordingPacker>());
  ASSERT_EQ(lastError, std::nullopt);
  Logger::setSink(previous);

  EXPECT_EQ(sent("readdir").size(), 1u);
  EXPECT_EQ(sent("releasedir").size(), 1u);
  auto forgets = sent("batchforget");
  ASSERT_EQ(forgets.size(), 1u);
  EXPECT_EQ(forgets[0].json["forgets"].size(), 7u);  // the skipped ones' references too
  EXPECT_EQ(Access::transientReferenceCount(volume), 0u);
  EXPECT_EQ(sink->messages(),
            (std::vector<std::string>{"Directory page skips 5 entries with unusable names"}));
}

// Each case must end with its error, verifier 0 and no reference left over.
TEST_F(EnumerationTest, RefusedCallsAndUnusablePages) {
  struct Case {
    const char* label;
    uint64_t cookie;
    uint64_t verifier;
    bool attributes;
    std::optional<FakeReply> opendir;
    std::optional<FakeReply> readdir;
    PlatformError error;
    // The count tells how far a call got: 0 means refused before sending, 1 stopped at "opendir",
    // 2 reached "readdir", and 3 also returned the page's references by "batchforget".
    size_t requests;  // sent after activation (a session of inode 5 sits under id 50)
  } cases[] = {
      {"cookie without a verifier", 3, 0, false, {}, {}, kInvalidCookie, 0},
      {"unknown verifier", 0, 99, false, {}, {}, kInvalidCookie, 0},
      {"verifier of another directory", 0, 50, true, {}, {}, kInvalidCookie, 0},
      {"opendir without a handle",
       0,
       0,
       false,
       FakeReply::success(),
       {},
       PlatformError::posix(darwin::kEIO),
       1},
      {"opendir with handle 0",
       0,
       0,
       false,
       FakeReply::success({{"handle", 0}}),
       {},
       PlatformError::posix(darwin::kEIO),
       1},
      {"opendir fails",
       0,
       0,
       false,
       FakeReply::failure(darwin::kEACCES),
       {},
       PlatformError::posix(darwin::kEACCES),
       1},
      {"readdir refuses the offset", 0, 0, true, {}, FakeReply::failure(darwin::kEINVAL), kInvalidCookie, 2},
      {"readdir fails otherwise",
       0,
       0,
       true,
       {},
       FakeReply::failure(darwin::kENOENT),
       PlatformError::posix(darwin::kENOENT),
       2},
      {"offsets not increasing",
       0,
       0,
       true,
       {},
       FakeReply::success({{"entries", {entryJSON("a", 2, 10), entryJSON("b", 2, 11)}}, {"next_offset", 2}}),
       PlatformError::posix(darwin::kEIO),
       3},
      {"offset at the page start",
       0,
       0,
       true,
       {},
       FakeReply::success({{"entries", {entryJSON("a", 0, 10)}}, {"next_offset", 1}}),
       PlatformError::posix(darwin::kEIO),
       3},
      {"cookie past 64 bits",
       0,
       0,
       false,
       {},
       FakeReply::success({{"entries", {entryJSON("a", kMax - 1, 10)}}, {"next_offset", kMax - 1}}),
       PlatformError::posix(darwin::kEIO),
       3},
      {"next offset behind the last entry",
       0,
       0,
       true,
       {},
       FakeReply::success({{"entries", {entryJSON("a", 1, 10), entryJSON("b", 2, 11)}}, {"next_offset", 1}}),
       PlatformError::posix(darwin::kEIO),
       3},
      {"a page that does not advance",
       0,
       0,
       true,
       {},
       FakeReply::success({{"entries", nlohmann::json::array()}}),
       PlatformError::posix(darwin::kEIO),
       2},
      {"entry of inode 0",
       0,
       0,
       true,
       {},
       FakeReply::success({{"entries", {entryJSON("a", 1, 0)}}, {"eof", true}, {"next_offset", 1}}),
       PlatformError::posix(darwin::kEOVERFLOW),
       3},
      {"entry of inode 2^64-1",
       0,
       0,
       true,
       {},
       FakeReply::success({{"entries", {entryJSON("a", 1, kMax)}}, {"eof", true}, {"next_offset", 1}}),
       PlatformError::posix(darwin::kEOVERFLOW),
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedVolume fresh;
    DirectorySession other;
    other.inode = 5;
    other.handle = 55;
    other.lastUsed = Clock::now();  // young: not retired by the new session's eviction
    Access::putDirectorySession(*fresh.volume, 50, other);
    // Cases without a scripted reply get a working "opendir". The plain "readdir" default is not
    // reached, since those cases stop earlier.
    fresh.answer("opendir", [reply = c.opendir.value_or(FakeReply::success({{"handle", 7}}))](
                                const FakeRequest&) { return reply; });
    fresh.answer("readdir",
                 [reply = c.readdir.value_or(FakeReply::success())](const FakeRequest&) { return reply; });
    auto packer = std::make_shared<RecordingPacker>();
    auto reply = VerifierRecorder::make();
    fresh.volume->enumerateDirectory(fresh.root, c.cookie, c.verifier,
                                     c.attributes ? withAttributes : withoutAttributes, packer,
                                     reply->handler());
    auto [verifier, error] = reply->first();
    testing::expectSettled(*fresh.volume);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(verifier, 0u);
    EXPECT_EQ(fresh.requestsSinceActivation().size(), c.requests);
    EXPECT_EQ(Access::transientReferenceCount(*fresh.volume), 0u);
  }
}

// The same position has different cookies in the two modes, so a session must not be continued in
// the other one. Cookie 1 is possible in both, which leaves the mode as the reason for the
// refusal, and the refused call leaves the session in place.
TEST_F(EnumerationTest, AVerifierIsTiedToItsAttributesMode) {
  serve(ServedListing::named({"a"}));
  auto [verifier, error] = enumerate(root, 0, 0, withoutAttributes, std::make_shared<RecordingPacker>(1));
  ASSERT_EQ(error, std::nullopt);
  auto [other, refused] = enumerate(root, 1, verifier, withAttributes, std::make_shared<RecordingPacker>());
  EXPECT_EQ(refused, kInvalidCookie);
  EXPECT_TRUE(Access::directorySession(volume, verifier));
}

// When "batchforget" fails, the call fails with that error before packing anything, and the
// session remembers that its references are still owed.
TEST_F(EnumerationTest, AFailedGiveBackStopsTheSessionFromPagingAndFromBeingEvicted) {
  serve(ServedListing::named({"a", "b", "c"}));
  scripted.answer("batchforget", [](const FakeRequest&) { return FakeReply::failure(darwin::kEACCES); });
  auto packer = std::make_shared<RecordingPacker>();
  auto [verifier, error] = enumerate(root, 0, 0, withAttributes, packer);
  EXPECT_EQ(error, PlatformError::posix(darwin::kEACCES));
  EXPECT_TRUE(packer->packed.empty());
  EXPECT_EQ(Access::transientReferenceCount(volume), 3u);  // kept for the session clean-up
  // The id is read from the session table because the call failed and its reply gives no verifier
  // to continue with.
  const uint64_t id = Access::directorySessionIDs(volume).at(0);
  ASSERT_TRUE(Access::directorySession(volume, id)->page);
  EXPECT_TRUE(Access::directorySession(volume, id)->page->cleanupFailed);

  // The marked session answers EIO without sending anything: the counts of both requests stay at
  // 1.
  auto [again, pageError] = enumerate(root, 0, id, withAttributes, std::make_shared<RecordingPacker>());
  EXPECT_EQ(pageError, PlatformError::posix(darwin::kEIO));
  EXPECT_EQ(sent("batchforget").size(), 1u);
  EXPECT_EQ(sent("readdir").size(), 1u);

  // Two hours is past the idle time, so an ordinary session would be retired by the next new
  // listing. This one must stay, because releasing it would lose track of the owed references.
  advance(2h);
  scripted.answer("batchforget", [](const FakeRequest&) { return FakeReply::success(); });
  auto [fresh, freshError] = enumerate(root, 0, 0, withAttributes, std::make_shared<RecordingPacker>());
  ASSERT_EQ(freshError, std::nullopt);
  EXPECT_TRUE(sent("releasedir").empty());
  EXPECT_TRUE(Access::directorySession(volume, id));
}

TEST_F(EnumerationTest, IdleSessionsAreRetiredByTheMonotonicClock) {
  const auto idle = VolumeTiming{}.directoryIdleTime;
  struct Session {
    uint64_t id;
    Clock::duration age;
    std::optional<DirectoryPage> page;
    bool retired;
  };
  DirectoryPage owing;
  owing.pendingForgets = {FSBridgeForget{10, 1}};
  DirectoryPage failed;
  failed.cleanupFailed = true;
  DirectoryPage settled;
  // The sessions differ in age and in what their page still holds. Going by age alone is not
  // enough: one with pending forgets or a failed clean-up stays however old it is, while an old
  // one with a settled page goes.
  const Session sessions[] = {
      {10, idle + 1ns, std::nullopt, true},
      {11, idle, std::nullopt, false},  // strictly older than the idle
                                        // time goes
      {12, idle + 1h, owing, false},    // references still owed
      {13, idle + 1h, failed, false},
      {14, idle + 1h, settled, true},
      {15, 0ns, std::nullopt, false},
  };
  for (const Session& s : sessions) {
    DirectorySession session;
    session.inode = 1;
    session.handle = 100 + s.id;
    session.lastUsed = now() - s.age;
    session.page = s.page;
    Access::putDirectorySession(volume, s.id, session);
  }
  serve(ServedListing::named({"a"}));
  // A new listing triggers the clean-up. Capacity 0 leaves its page untaken, so the session is
  // still there for the continuing call further down.
  auto [verifier, error] = enumerate(root, 0, 0, withAttributes, std::make_shared<RecordingPacker>(0));
  ASSERT_EQ(error, std::nullopt);

  std::vector<uint64_t> released;
  for (const auto& request : sent("releasedir")) released.push_back(request.json["handle"]);
  // Handles are 100 plus the id, so sessions 10 and 14 were released, in the order of their ids.
  EXPECT_EQ(released, (std::vector<uint64_t>{110, 114}));
  for (const Session& s : sessions) {
    SCOPED_TRACE(s.id);
    EXPECT_EQ(Access::directorySession(volume, s.id).has_value(), !s.retired);
  }
  // The released handles went before the new one was opened.
  auto requests = scripted.requestsSinceActivation();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2].op(), "opendir");

  // A continuing call refreshes the session's age on the same clock.
  advance(idle / 2);
  ASSERT_EQ(enumerate(root, 0, verifier, withAttributes, std::make_shared<RecordingPacker>(0)).second,
            std::nullopt);
  EXPECT_EQ(Access::directorySession(volume, verifier)->lastUsed, now());
}

// Covers what each answer to "releasedir" does to the new listing that triggered it. EBADF counts
// as released, as the service no longer knows the handle; another error keeps the session and
// fails the call.
TEST_F(EnumerationTest, RetiringAnIdleSessionFails) {
  struct Case {
    const char* label;
    FakeReply releasedir;
    std::optional<PlatformError> error;
    bool sessionLeft;
  } cases[] = {
      {"released", FakeReply::success(), std::nullopt, false},
      {"handle unknown to the service", FakeReply::failure(darwin::kEBADF), std::nullopt, false},
      {"other failure", FakeReply::failure(darwin::kEACCES), PlatformError::posix(darwin::kEACCES), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto clock = std::make_shared<std::atomic<int64_t>>(Clock::duration(1000h).count());
    ScriptedVolume fresh(fakeClockTiming(clock));
    DirectorySession session;
    session.inode = 1;
    session.handle = 70;
    session.lastUsed = Clock::time_point(Clock::duration(clock->load())) - 2h;
    Access::putDirectorySession(*fresh.volume, 40, session);
    fresh.answer("releasedir", [reply = c.releasedir](const FakeRequest&) { return reply; });
    fresh.answer("opendir", [](const FakeRequest&) { return FakeReply::success({{"handle", 7}}); });
    fresh.answer("readdir",
                 [listing = ServedListing::named({"a"})](const FakeRequest& r) { return listing.page(r); });
    auto reply = VerifierRecorder::make();
    fresh.volume->enumerateDirectory(fresh.root, 0, 0, withAttributes, std::make_shared<RecordingPacker>(0),
                                     reply->handler());
    auto [verifier, error] = reply->first();
    testing::expectSettled(*fresh.volume);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Access::directorySession(*fresh.volume, 40).has_value(), c.sessionLeft);
    // Retiring comes before opening, so a failure there means that no new handle was requested.
    EXPECT_EQ(requestsWithOp(fresh.service, "opendir").size(), c.error ? 0u : 1u);
  }
}

// With 128 sessions, none of them idle long enough to retire, a new listing needs a place. Only a
// session that has reached its end and holds no page may give way; otherwise the call fails with
// EMFILE.
TEST_F(EnumerationTest, AFullTableGivesWayOnlyForAFinishedListing) {
  struct Case {
    const char* label;
    std::vector<std::pair<uint64_t, Clock::duration>> finished;  // id, age
    bool finishedHoldsAPage;
    std::optional<uint64_t> retired;
  } cases[] = {
      {"none finished", {}, false, std::nullopt},
      {"oldest finished goes, ties to the smaller id", {{170, 1s}, {160, 5s}, {150, 5s}}, false, 150},
      {"a finished session still holding a page stays", {{150, 5s}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto clock = std::make_shared<std::atomic<int64_t>>(Clock::duration(1000h).count());
    ScriptedVolume fresh(fakeClockTiming(clock));
    const auto now = Clock::time_point(Clock::duration(clock->load()));
    for (uint64_t id = 100; id < 100 + kSessionLimit; ++id) {
      DirectorySession session;
      session.inode = 1;
      session.handle = id + 1000;
      session.lastUsed = now - 2s;
      for (const auto& [finishedID, age] : c.finished) {
        if (finishedID != id) continue;
        // An end offset is what marks a session as finished.
        session.eofOffset = 3;
        session.lastUsed = now - age;
        if (c.finishedHoldsAPage) session.page = DirectoryPage{};
      }
      Access::putDirectorySession(*fresh.volume, id, session);
    }
    fresh.answer("opendir", [](const FakeRequest&) { return FakeReply::success({{"handle", 7}}); });
    fresh.answer("readdir",
                 [listing = ServedListing::named({"a"})](const FakeRequest& r) { return listing.page(r); });
    auto reply = VerifierRecorder::make();
    fresh.volume->enumerateDirectory(fresh.root, 0, 0, withAttributes, std::make_shared<RecordingPacker>(0),
                                     reply->handler());
    auto [verifier, error] = reply->first();
    testing::expectSettled(*fresh.volume);
    auto releases = requestsWithOp(fresh.service, "releasedir");
    if (c.retired) {
      EXPECT_EQ(error, std::nullopt);
      ASSERT_EQ(releases.size(), 1u);
      EXPECT_EQ(releases[0].json["handle"], *c.retired + 1000);
      EXPECT_FALSE(Access::directorySession(*fresh.volume, *c.retired));
      // One session left and one came, so the table is exactly full again.
      EXPECT_EQ(Access::directorySessionIDs(*fresh.volume).size(), kSessionLimit);
    } else {
      // The limit is checked before "opendir", so no handle is opened that the table could not
      // hold.
      EXPECT_EQ(error, PlatformError::posix(darwin::kEMFILE));
      EXPECT_TRUE(releases.empty());
      EXPECT_TRUE(requestsWithOp(fresh.service, "opendir").empty());
    }
  }
}

// The counter holds the last id given, and the search starts at the next one. After kMax it goes
// on with 1, since 0 means no session: with counter kMax - 1 and kMax, 1 and 2 taken, the result
// is 3.
TEST_F(EnumerationTest, SessionIdsWrapAroundAndSkipIdsInUse) {
  struct Case {
    uint64_t counter;
    std::vector<uint64_t> inUse;
    uint64_t expected;
  } cases[] = {
      {1, {}, 2},           {1, {2, 3}, 4}, {kMax - 2, {}, kMax - 1},
      {kMax - 1, {}, kMax}, {kMax, {}, 1},  {kMax - 1, {kMax, 1, 2}, 3},
  };
  serve(ServedListing::named({"a"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    for (uint64_t id : c.inUse) {
      DirectorySession session;
      session.inode = 1;
      session.handle = 9;
      session.lastUsed = now();
      Access::putDirectorySession(volume, id, session);
    }
    Access::setVerifierCounter(volume, c.counter);
    auto [verifier, error] = enumerate(root, 0, 0, withAttributes, std::make_shared<RecordingPacker>(0));
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(verifier, c.expected);
    // Ends the planted sessions and the new one alike, as they are all of inode 1, so the next
    // case starts with an empty table.
    volume.releaseDirectories(1);
    EXPECT_TRUE(Access::directorySessionIDs(volume).empty());
  }
}

// The directory is named by its service inode, and sessions of other inodes are left alone. A
// session is forgotten only once its handle is released, so a call that threw can be repeated.
TEST_F(EnumerationTest, ReleasingADirectoryEndsEachOfItsSessions) {
  auto put = [&](uint64_t id, uint64_t inode, uint64_t handle) {
    DirectorySession session;
    session.inode = inode;
    session.handle = handle;
    session.lastUsed = now();
    session.page = DirectoryPage{};
    session.page->pendingForgets = {FSBridgeForget{30, 1}};  // dropped with the session, not sent
    Access::putDirectorySession(volume, id, session);
  };
  put(20, 5, 120);
  put(21, 6, 121);
  put(22, 5, 122);
  scripted.answer("releasedir", [](const FakeRequest& request) {
    return request.json["handle"] == 122 ? FakeReply::failure(darwin::kEIO) : FakeReply::success();
  });
  // Session 20 was released before 22 failed, so it is already gone, while 22 stays for the next
  // attempt and 21 belongs to inode 6.
  EXPECT_THROW(volume.releaseDirectories(5), FSBridgeError);
  EXPECT_EQ(Access::directorySessionIDs(volume), (std::vector<uint64_t>{21, 22}));

  scripted.answer("releasedir", [](const FakeRequest&) { return FakeReply::success(); });
  volume.releaseDirectories(5);
  EXPECT_EQ(Access::directorySessionIDs(volume), (std::vector<uint64_t>{21}));
  std::vector<uint64_t> released;
  for (const auto& request : sent("releasedir")) {
    EXPECT_EQ(request.json["inode"], 5);
    released.push_back(request.json["handle"]);
  }
  // Handle 122 appears twice, once for the failed attempt and once for the repeat; 120 is not
  // released again.
  EXPECT_EQ(released, (std::vector<uint64_t>{120, 122, 122}));
  EXPECT_TRUE(sent("batchforget").empty());
}

}  // namespace
}  // namespace velmora
