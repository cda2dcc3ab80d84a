// openItem, closeItem and the handle accounting behind them, against the fake service.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::ErrorRecorder;
using testing::expectSettled;
using testing::FakeFileService;
using testing::FakeReply;
using testing::FakeRequest;
using testing::requestsWithOp;

// Runs openItem and closeItem one call at a time and compares the answered error, the requests the
// fake service received, and the table entry and pending counters read through Access. A test
// retains a node to get an item, in many cases plants handles and modes straight into its entry,
// then calls the fixture's open or close. Those two return only after the reply has come and the
// volume has settled, so the assertions that follow read a finished state. Tables that compare
// whole request lists build their own service and volume per case, which keeps one case's requests
// out of the next.
constexpr FSOpenModes kNone = 0;
constexpr FSOpenModes kRead = kFSOpenModeRead;
constexpr FSOpenModes kWrite = kFSOpenModeWrite;
// Opening with kBoth and no handle held leads to two requests, access=1 and then access=2, and so
// to two separate handles.
constexpr FSOpenModes kBoth = kFSOpenModeRead | kFSOpenModeWrite;

PlatformError posixError(int code) { return PlatformError::posix(code); }

// "open 5 access=1", "flush 5 handle=7", "release 5 handle=7": the requests in order.
std::vector<std::string> describe(const std::vector<FakeRequest>& requests) {
  std::vector<std::string> lines;
  for (const FakeRequest& request : requests) {
    // A request without an inode is printed with 0 rather than failing here, so the mismatch shows
    // up in the compared list.
    std::string line = request.op() + " " + std::to_string(request.json.value("inode", 0ull));
    if (request.json.contains("access")) line += " access=" + std::to_string(request.json["access"].get<int>());
    if (request.json.contains("handle")) line += " handle=" + std::to_string(request.json["handle"].get<uint64_t>());
    lines.push_back(line);
  }
  return lines;
}

// Fixture with one service and one volume that a test may replace. The helpers use whatever volume
// currently points to, so a test that swaps the volume has to do so before it calls retained, open
// or close.
class OpenCloseTest : public ::testing::Test {
 protected:
  OpenCloseTest() {
    // "open" hands out 10, 11, 12, ...; everything else succeeds. Failures are scripted.
    service.setHandler([this](const FakeRequest& request) {
      // Replies queued with enqueue are used up before this handler is asked, which is how a test
      // makes one particular request fail while the later ones still succeed.
      if (request.op() == "open") return FakeReply::success({{"handle", nextHandle++}});
      return FakeReply::success();
    });
    Logger::setSink(sink);
  }
  // The sink is set for the whole process, not for one volume, so it has to be taken out again or
  // later tests would log into this fixture's sink.
  ~OpenCloseTest() override { Logger::setSink(nullptr); }

  // Every volume made here gets a new client and a random UUID but talks to the same fixture
  // service. Request counts therefore run on when a test replaces its volume.
  std::shared_ptr<VelmoraVolume> makeVolume(bool loadReadOnly) {
    return std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(service.configuration()),
                                           UUID::random(), loadReadOnly, VolumeTiming::shortenedForTest(std::chrono::seconds(5)));
  }

  // Puts the node into the current volume's table and returns the item object held there. Asking
  // again for the same inode can return the same object, which the reclaim test below relies on.
  std::shared_ptr<FSItem> retained(uint64_t inode, FileType type = FileType::file) {
    return volume->retain(testing::node(inode, 1, type), 1, true);
  }

  // Turns the callback of openItem into a return value, where nullopt means success.
  FSError open(const std::shared_ptr<FSItem>& item, FSOpenModes modes) {
    auto reply = ErrorRecorder::make();
    volume->openItem(item, modes, reply->handler());
    auto [error] = reply->first();
    expectSettled(*volume);
    // Counted after the volume has settled, so a second reply sent late by the same operation is
    // caught too.
    EXPECT_EQ(reply->count(), 1u);
    return error;
  }

  // The second argument names the modes that stay open, not the ones to drop: kNone closes
  // everything and kBoth changes nothing on a file open for both.
  FSError close(const std::shared_ptr<FSItem>& item, FSOpenModes keeping) {
    auto reply = ErrorRecorder::make();
    volume->closeItem(item, keeping, reply->handler());
    auto [error] = reply->first();
    expectSettled(*volume);
    EXPECT_EQ(reply->count(), 1u);
    return error;
  }

  // Covers the fixture's service only. Tests with a service of their own describe that one's
  // requests instead.
  std::vector<std::string> sent() const { return describe(service.requests()); }

  // Checks that no open still holds a reservation and that no handle waits for the session
  // clean-up without an owner.
  void expectNothingPending() {
    EXPECT_EQ(Access::pendingOpenCount(*volume), 0);
    EXPECT_TRUE(Access::pendingHandles(*volume).empty());
  }

  FakeFileService service;
  // Starts above the small handle numbers that tests plant in an entry, so a handle of 10 or more
  // in an expectation was newly opened and a smaller one was reused. It must not start at 0,
  // because a reply with handle 0 counts as a failed open.
  std::atomic<uint64_t> nextHandle{10};
  std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
  // Declared after service because its initializer asks service for a configuration. Members are
  // destroyed in reverse order, so this reference to the volume is also dropped before the service
  // goes.
  std::shared_ptr<VelmoraVolume> volume = makeVolume(false);
};

// An open looks at each requested mode and asks the service only for a handle the entry lacks.
// With read handle 3 held, a write open sends just access=2, stores the new handle 10 beside 3,
// and the modes grow from kRead to kBoth instead of being replaced.
TEST_F(OpenCloseTest, OpenSendsOneOpenPerMissingHandleAndReusesHeldOnes) {
  struct Case {
    const char* name;
    std::optional<uint64_t> readHandle, writeHandle;
    FSOpenModes heldModes;
    FSOpenModes modes;
    std::vector<std::string> sent;
    std::optional<uint64_t> expectedRead, expectedWrite;
    FSOpenModes expectedModes;
  } cases[] = {
      {"read", {}, {}, kNone, kRead, {"open 5 access=1"}, 10, {}, kRead},
      {"write", {}, {}, kNone, kWrite, {"open 5 access=2"}, {}, 10, kWrite},
      {"read and write, read first", {}, {}, kNone, kBoth, {"open 5 access=1", "open 5 access=2"}, 10, 11, kBoth},
      {"read again reuses the read handle", 3, {}, kRead, kRead, {}, 3, {}, kRead},
      {"write added to a held read handle", 3, {}, kRead, kWrite, {"open 5 access=2"}, 3, 10, kBoth},
      {"both held: nothing sent", 3, 4, kBoth, kBoth, {}, 3, 4, kBoth},
      {"no modes", {}, {}, kNone, kNone, {}, {}, {}, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileService fresh;
    // The counter restarts at 10 for each case, so the expected handles don't depend on how many
    // opens earlier cases sent. It sits behind a shared_ptr so that copies of the handler go on
    // counting together, and so that the lambda can advance it without being mutable.
    fresh.setHandler([n = std::make_shared<uint64_t>(10)](const FakeRequest& request) {
      if (request.op() == "open") return FakeReply::success({{"handle", (*n)++}});
      return FakeReply::success();
    });
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                             UUID::random(), false);
    auto item = retained(5);
    // Handles and modes are planted separately and have to agree with each other, as they would
    // after real opens. The item is retained first so that inode 5 has an entry to plant them in.
    Access::setHandles(*volume, 5, c.readHandle, c.writeHandle);
    Access::setOpenModes(*volume, 5, c.heldModes);

    EXPECT_EQ(open(item, c.modes), std::nullopt);
    EXPECT_EQ(describe(fresh.requests()), c.sent);
    auto entry = Access::entry(*volume, 5);
    EXPECT_EQ(entry->readHandle, c.expectedRead);
    EXPECT_EQ(entry->writeHandle, c.expectedWrite);
    EXPECT_EQ(entry->openModes, c.expectedModes);
    expectNothingPending();
  }
}

TEST_F(OpenCloseTest, OpeningTwiceForReadingSendsOneOpen) {
  auto item = retained(5);
  ASSERT_EQ(open(item, kRead), std::nullopt);
  // The second open finds handle 10 in the entry and is answered without a request.
  ASSERT_EQ(open(item, kRead), std::nullopt);
  EXPECT_EQ(sent(), (std::vector<std::string>{"open 5 access=1"}));
  // Compares the whole JSON body, so an additional or missing field fails here, which the short
  // form from describe would not show.
  EXPECT_EQ(service.requests()[0].json,
            (nlohmann::json{{"version", 1}, {"op", "open"}, {"inode", 5}, {"access", 1}}));
  EXPECT_EQ(Access::entry(*volume, 5)->readHandle, 10u);
}

TEST_F(OpenCloseTest, OpensThatAreRefusedSendNothingAndChangeNothing) {
  enum class Target { file, symlink, directory, stranger };
  struct Case {
    const char* name;
    // Two separate sources of the read-only state: one fixed when the volume is loaded, the other
    // set on the session. Either alone is enough to refuse a write with EROFS.
    bool loadReadOnly, sessionReadOnly;
    Target target;
    FSOpenModes modes;
    FSError error;
    bool logged;
  } cases[] = {
      {"write on a volume loaded read-only", true, false, Target::file, kWrite, posixError(darwin::kEROFS), true},
      {"read and write on a read-only session", false, true, Target::file, kBoth, posixError(darwin::kEROFS), true},
      {"a symbolic link", false, false, Target::symlink, kRead, posixError(darwin::kEINVAL), false},
      {"an item this volume does not hold", false, false, Target::stranger, kRead, posixError(darwin::kESTALE),
       false},
      {"a directory: success without a request", false, false, Target::directory, kBoth, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    volume = makeVolume(c.loadReadOnly);
    Access::setSessionReadOnly(*volume, c.sessionReadOnly);
    // Inode 5 is retained in every case, also when another item is opened. The stranger carries
    // the same number 5, so only the identity of the object can tell it from the held one, and the
    // answer is ESTALE.
    auto file = retained(5);
    std::shared_ptr<FSItem> item = file;
    if (c.target == Target::symlink) item = retained(6, FileType::symlink);
    if (c.target == Target::directory) item = retained(6, FileType::dir);
    if (c.target == Target::stranger) item = std::make_shared<VelmoraItem>(5, 1);  // not the table's object

    EXPECT_EQ(open(item, c.modes), c.error);
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_EQ(sink->contains("Write open refused by read-only volume policy"), c.logged);
    // Inode 6 has an entry only in the symlink and directory cases, hence the test for a missing
    // one. The directory open succeeds, yet its entry must still show no modes.
    for (uint64_t inode : {5, 6}) {
      if (auto entry = Access::entry(*volume, inode)) {
        EXPECT_FALSE(entry->readHandle);
        EXPECT_FALSE(entry->writeHandle);
        EXPECT_EQ(entry->openModes, kNone);
      }
    }
  }
}

TEST_F(OpenCloseTest, FailedSecondOpenGivesTheFirstHandleBack) {
  auto item = retained(5);
  // The two queued replies answer the read open and the write open. The release that follows finds
  // the queue empty and is answered by the fixture's handler with success.
  service.enqueue(FakeReply::success({{"handle", 21}}));
  service.enqueue(FakeReply::failure(darwin::kEACCES));
  EXPECT_EQ(open(item, kBoth), posixError(darwin::kEACCES));
  // Handle 21 was already granted when the write open failed. It is released rather than stored,
  // so the caller sees the open as a whole fail and the entry stays as it was.
  EXPECT_EQ(sent(), (std::vector<std::string>{"open 5 access=1", "open 5 access=2", "release 5 handle=21"}));
  auto entry = Access::entry(*volume, 5);
  EXPECT_FALSE(entry->readHandle);
  EXPECT_FALSE(entry->writeHandle);
  EXPECT_EQ(entry->openModes, kNone);
  expectNothingPending();
}

TEST_F(OpenCloseTest, FailedCleanupIsLoggedAndKeepsTheHandleForTheSessionCleanup) {
  auto item = retained(5);
  service.enqueue(FakeReply::success({{"handle", 21}}));
  service.enqueue(FakeReply::failure(darwin::kEACCES));
  service.enqueue(FakeReply::failure(darwin::kEIO));  // the release of 21
  EXPECT_EQ(open(item, kBoth), posixError(darwin::kEACCES));
  // The map goes from handle to inode: handle 21 of inode 5 is kept here because its release
  // failed. The reservation is still given back, and the caller gets the EACCES of the open, not
  // the EIO of the clean-up.
  EXPECT_EQ(Access::pendingHandles(*volume), (std::map<uint64_t, uint64_t>{{21, 5}}));
  EXPECT_EQ(Access::pendingOpenCount(*volume), 0);
  EXPECT_TRUE(sink->contains("Pending handle cleanup failed with error 5"));
  EXPECT_FALSE(Access::entry(*volume, 5)->readHandle);
}

TEST_F(OpenCloseTest, OpenRepliesWithoutAUsableHandleFailWithEIO) {
  struct Case {
    const char* name;
    FakeReply reply;
    FSError error;
  } cases[] = {
      {"no handle", FakeReply::success(), posixError(darwin::kEIO)},
      {"handle 0", FakeReply::success({{"handle", 0}}), posixError(darwin::kEIO)},
      {"answered error", FakeReply::failure(darwin::kENOENT), posixError(darwin::kENOENT)},
      {"malformed", FakeReply::success({{"handle", "seven"}}), posixError(darwin::kEIO)},
  };
  // One item serves all cases because a failed open stores no handle. If one were stored, the next
  // open would reuse it and leave its queued reply unread.
  auto item = retained(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.enqueue(c.reply);
    EXPECT_EQ(open(item, kRead), c.error);
    EXPECT_FALSE(Access::entry(*volume, 5)->readHandle);
    expectNothingPending();
  }
  // None of these replies carried a usable handle, so there is nothing to give back, not even for
  // handle 0.
  EXPECT_EQ(requestsWithOp(service, "release").size(), 0u);
}

// An open is admitted only while pending opens plus unowned handles are below 256. With 200 and 56
// the sum is 256 and the answer is EAGAIN; with 200 and 55 it is 255, so one more open fits.
TEST_F(OpenCloseTest, PendingOpensAndUnownedHandlesShareTheLimitOf256) {
  auto item = retained(5);
  struct Case {
    int64_t pendingOpens;
    uint64_t unownedHandles;
    FSError error;
  } cases[] = {
      {256, 0, posixError(darwin::kEAGAIN)},
      {0, 256, posixError(darwin::kEAGAIN)},
      {200, 56, posixError(darwin::kEAGAIN)},
      {200, 55, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pendingOpens << " pending, " << c.unownedHandles << " unowned");
    volume = makeVolume(false);
    // The item has to come from the new volume. One retained by the previous volume would be a
    // stranger here and be answered with ESTALE instead of reaching the limit check.
    item = retained(5);
    Access::setPendingOpenCount(*volume, c.pendingOpens);
    // The handles belong to inode 9 while inode 5 is opened, which shows that the limit counts for
    // the whole volume and not per item.
    for (uint64_t h = 0; h < c.unownedHandles; ++h) Access::addPendingHandle(*volume, 1000 + h, 9);
    // The service is shared by all cases, so only the growth since this point tells whether this
    // case sent a request.
    const size_t before = service.requestCount();
    EXPECT_EQ(open(item, kRead), c.error);
    EXPECT_EQ(service.requestCount(), before + (c.error ? 0 : 1));
    EXPECT_EQ(Access::pendingOpenCount(*volume), c.pendingOpens);  // the reservation was given back
    // The handle gained by the admitted open belongs to its entry and must not be added to the
    // unowned ones.
    EXPECT_EQ(Access::pendingHandles(*volume).size(), c.unownedHandles);
  }
}

// Handles are given back in ascending order, and a write handle is flushed right before its own
// release. With read 8 and write 4 that gives flush 4, release 4, release 8. One number in both
// places counts as a single handle: it is released once, and only when neither mode is kept.
// Dropping just the write mode still flushes it, because written data may be waiting although the
// handle stays open for reading. A read-only session sends no flush.
TEST_F(OpenCloseTest, CloseReleasesWhatIsNotKept) {
  struct Case {
    const char* name;
    std::optional<uint64_t> readHandle, writeHandle;
    FSOpenModes keeping;
    bool sessionReadOnly;
    std::vector<std::string> sent;
    std::optional<uint64_t> expectedRead, expectedWrite;
  } cases[] = {
      {"everything, lower handle first; the write handle flushed before its release", 3, 5, kNone, false,
       {"release 5 handle=3", "flush 5 handle=5", "release 5 handle=5"}, {}, {}},
      {"everything, write handle lower", 8, 4, kNone, false,
       {"flush 5 handle=4", "release 5 handle=4", "release 5 handle=8"}, {}, {}},
      {"keep read: the write handle goes", 3, 5, kRead, false, {"flush 5 handle=5", "release 5 handle=5"}, 3, {}},
      {"keep write: the read handle goes", 3, 5, kWrite, false, {"release 5 handle=3"}, {}, 5},
      {"shared handle, keep read: flushed, not released", 7, 7, kRead, false, {"flush 5 handle=7"}, 7, {}},
      {"shared handle, keep write: nothing sent", 7, 7, kWrite, false, {}, {}, 7},
      {"shared handle, keep nothing: one flush and one release", 7, 7, kNone, false,
       {"flush 5 handle=7", "release 5 handle=7"}, {}, {}},
      {"keep both", 3, 5, kBoth, false, {}, 3, 5},
      {"read-only session: no flush", 3, 5, kNone, true, {"release 5 handle=3", "release 5 handle=5"}, {}, {}},
      {"read-only session, shared handle kept for reading: nothing sent", 7, 7, kRead, true, {}, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileService fresh;
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                             UUID::random(), false);
    auto item = retained(5);
    Access::setHandles(*volume, 5, c.readHandle, c.writeHandle);
    Access::setOpenModes(*volume, 5, kBoth);
    Access::setSessionReadOnly(*volume, c.sessionReadOnly);

    EXPECT_EQ(close(item, c.keeping), std::nullopt);
    EXPECT_EQ(describe(fresh.requests()), c.sent);
    auto entry = Access::entry(*volume, 5);
    EXPECT_EQ(entry->readHandle, c.expectedRead);
    EXPECT_EQ(entry->writeHandle, c.expectedWrite);
    // After a close the entry's modes are exactly the kept ones, whichever requests were needed to
    // get there.
    EXPECT_EQ(entry->openModes, c.keeping);
    expectNothingPending();
  }
}

// The kept modes must be a subset of the open ones: a file open with kWrite can't keep kRead, and
// asking for it gives EBADF before anything is released. Directories and symbolic links skip that
// check, so a link succeeds even when asked to keep kRead.
TEST_F(OpenCloseTest, ClosesThatChangeNothing) {
  auto file = retained(5);
  auto directory = retained(6, FileType::dir);
  auto link = retained(7, FileType::symlink);
  Access::setHandles(*volume, 5, {}, 4);
  Access::setOpenModes(*volume, 5, kWrite);
  struct Case {
    const char* name;
    std::shared_ptr<FSItem> item;
    FSOpenModes keeping;
    FSError error;
  } cases[] = {
      {"keeping read on a file opened for writing only", file, kRead, posixError(darwin::kEBADF)},
      {"keeping both on a file opened for writing only", file, kBoth, posixError(darwin::kEBADF)},
      {"a directory", directory, kNone, std::nullopt},
      {"a symbolic link", link, kRead, std::nullopt},
      {"an item this volume does not hold", std::make_shared<VelmoraItem>(5, 1), kNone, posixError(darwin::kESTALE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(close(c.item, c.keeping), c.error);
    EXPECT_EQ(service.requestCount(), 0u);
    // Checked on inode 5 after every case, including those that close another item. As nothing may
    // change, one volume serves the whole table.
    EXPECT_EQ(Access::entry(*volume, 5)->writeHandle, 4u);
    EXPECT_EQ(Access::entry(*volume, 5)->openModes, kWrite);
  }
}

// A failure doesn't stop a close: the remaining flushes and releases are still sent, and the first
// failure in sending order is the one answered. If releasing 3 gives EINVAL and releasing 5 gives
// EIO, the caller gets EINVAL. The entry is cleared either way, so a handle whose release failed
// lives on only in the pending map. A failed flush alone leaves nothing there.
TEST_F(OpenCloseTest, CloseFailuresAnswerTheFirstAndStillClearTheEntry) {
  struct Case {
    const char* name;
    // May be shorter than the list of requests. Once it is used up, the service answers the rest
    // with success.
    std::vector<FakeReply> script;  // for the requests in the order they are sent
    std::vector<std::string> sent;
    FSError error;
    // Maps handle to inode, so {5, 5} is handle 5 of inode 5 and {3, 5} is handle 3 of the same
    // file.
    std::map<uint64_t, uint64_t> pendingHandles;
  } cases[] = {
      {"failed release of the first handle: the second is still released",
       {FakeReply::failure(darwin::kEIO)},
       {"release 5 handle=3", "flush 5 handle=5", "release 5 handle=5"},
       posixError(darwin::kEIO),
       {{3, 5}}},
      {"failed flush: the release follows, the flush failure is answered",
       {FakeReply::success(), FakeReply::failure(darwin::kENOSPC)},
       {"release 5 handle=3", "flush 5 handle=5", "release 5 handle=5"},
       posixError(darwin::kENOSPC),
       {}},
      {"failed flush and failed release: the flush failure wins, the handle is kept",
       {FakeReply::success(), FakeReply::failure(darwin::kEACCES), FakeReply::failure(darwin::kEIO)},
       {"release 5 handle=3", "flush 5 handle=5", "release 5 handle=5"},
       posixError(darwin::kEACCES),
       {{5, 5}}},
      {"both releases fail: the first failure is answered",
       {FakeReply::failure(darwin::kEINVAL), FakeReply::success(), FakeReply::failure(darwin::kEIO)},
       {"release 5 handle=3", "flush 5 handle=5", "release 5 handle=5"},
       posixError(darwin::kEINVAL),
       {{3, 5}, {5, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileService fresh;
    for (const FakeReply& reply : c.script) fresh.enqueue(reply);
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                             UUID::random(), false);
    auto item = retained(5);
    Access::setHandles(*volume, 5, 3, 5);
    Access::setOpenModes(*volume, 5, kBoth);

    EXPECT_EQ(close(item, kNone), c.error);
    EXPECT_EQ(describe(fresh.requests()), c.sent);
    auto entry = Access::entry(*volume, 5);
    EXPECT_FALSE(entry->readHandle);
    EXPECT_FALSE(entry->writeHandle);
    EXPECT_EQ(entry->openModes, kNone);
    EXPECT_EQ(Access::pendingHandles(*volume), c.pendingHandles);
  }
}

// A release that failed leaves the handle both with its item and with the session clean-up.
// Whichever gives it back first, the handle must reach the service once more, not twice.
TEST_F(OpenCloseTest, AHandleWhoseReleaseFailedIsGivenBackOnceMore) {
  enum class Then { nothing, closeFoundAgain, reclaimFoundAgain };
  struct Case {
    const char* name;
    Then then;
  } cases[] = {
      {"left to the session clean-up", Then::nothing},
      {"closed after the item was found again", Then::closeFoundAgain},
      {"reclaimed again after the item was found again", Then::reclaimFoundAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileService fresh;
    fresh.enqueue(FakeReply::failure(darwin::kEIO));  // the reclaim's release of 7
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                             UUID::random(), false);
    auto item = retained(5);
    Access::setHandles(*volume, 5, 7, std::nullopt);
    Access::setOpenModes(*volume, 5, kRead);

    auto reclaimed = ErrorRecorder::make();
    volume->reclaimItem(item, reclaimed->handler());
    // The caller learns of the failed release, and from here on handle 7 is known both to the item
    // and to the session clean-up.
    EXPECT_EQ(std::get<0>(reclaimed->first()), posixError(darwin::kEIO));
    expectSettled(*volume);

    if (c.then != Then::nothing) {
      ASSERT_EQ(retained(5), item);  // the same object, still holding its handle
      if (c.then == Then::closeFoundAgain) {
        EXPECT_EQ(close(item, kNone), std::nullopt);
      } else {
        auto again = ErrorRecorder::make();
        volume->reclaimItem(item, again->handler());
        EXPECT_EQ(std::get<0>(again->first()), std::nullopt);
        expectSettled(*volume);
      }
    }
    // In the first case this sends the second release. In the other two the handle has already
    // been given back, and the unmount must find nothing left to release.
    volume->unmountSession()->wait();

    const std::vector<std::string> sent = describe(fresh.requests());
    // Two in total: the failed release from the first reclaim and one successful one. A count of 1
    // would mean the handle leaked, a count of 3 that it was given back twice.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "release 5 handle=7"), 2)
        << ::testing::PrintToString(sent);
    EXPECT_TRUE(Access::pendingHandles(*volume).empty());
  }
}

TEST_F(OpenCloseTest, FailedFlushOfASharedHandleKeptForReadingIsAnswered) {
  auto item = retained(5);
  Access::setHandles(*volume, 5, 7, 7);
  Access::setOpenModes(*volume, 5, kBoth);
  service.enqueue(FakeReply::failure(darwin::kEIO));
  // The flush error reaches the caller, but the close still takes effect: the write side is
  // cleared, while handle 7 stays in place for reading and is not released.
  EXPECT_EQ(close(item, kRead), posixError(darwin::kEIO));
  EXPECT_EQ(sent(), (std::vector<std::string>{"flush 5 handle=7"}));
  auto entry = Access::entry(*volume, 5);
  EXPECT_EQ(entry->readHandle, 7u);
  EXPECT_FALSE(entry->writeHandle);
  EXPECT_EQ(entry->openModes, kRead);
}

// Read gets handle 10 and write gets 11. Closing down to read flushes and releases 11, so the next
// write open has to fetch a new handle, 12. The last close then goes in ascending order: 10 is
// released without a flush because it was only for reading, then 12 is flushed and released.
TEST_F(OpenCloseTest, OpenThenCloseGivesEveryHandleBack) {
  auto item = retained(5);
  ASSERT_EQ(open(item, kRead), std::nullopt);
  ASSERT_EQ(open(item, kWrite), std::nullopt);
  ASSERT_EQ(close(item, kRead), std::nullopt);
  ASSERT_EQ(open(item, kWrite), std::nullopt);
  ASSERT_EQ(close(item, kNone), std::nullopt);
  EXPECT_EQ(sent(), (std::vector<std::string>{"open 5 access=1", "open 5 access=2", "flush 5 handle=11",
                                              "release 5 handle=11", "open 5 access=2", "release 5 handle=10",
                                              "flush 5 handle=12", "release 5 handle=12"}));
  auto entry = Access::entry(*volume, 5);
  EXPECT_FALSE(entry->readHandle);
  EXPECT_FALSE(entry->writeHandle);
  expectNothingPending();
}

}  // namespace
}  // namespace velmora
