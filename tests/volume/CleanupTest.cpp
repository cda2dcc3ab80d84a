#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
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
using testing::ItemRecorder;
using testing::node;
using testing::nodeJSON;
using testing::serveHealthyRoot;
using testing::waitUntil;

using DoneRecorder = testing::ReplyRecorder<>;

constexpr const char* kDeadlineLine =
    "Filesystem cleanup deadline reached; the service will drain remaining handles when detached";

// The requests as compact text ("fsync 5/7", "forget 5 n2"), in the order received.
std::vector<std::string> trail(const FakeFileService& service) {
  std::vector<std::string> result;
  for (const FakeRequest& request : service.requests()) {
    std::string line = request.op() + " " + std::to_string(request.json.value("inode", 0ull));
    if (request.json.contains("handle")) line += "/" + std::to_string(request.json.value("handle", 0ull));
    if (request.json.contains("n")) line += " n" + std::to_string(request.json.value("n", 0ull));
    result.push_back(line);
  }
  return result;
}

size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink = Logger::setSink(log);
    serveHealthyRoot(service);
  }
  void TearDown() override { Logger::setSink(previousSink); }

  std::shared_ptr<VelmoraVolume> makeVolume(bool readOnly = false, VolumeTiming timing = {}) {
    return std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(service.configuration()),
                                           UUID::random(), readOnly, timing);
  }

  std::shared_ptr<FSItem> activate(VelmoraVolume& v) {
    auto reply = ItemRecorder::make();
    v.activate(FSTaskOptions{}, reply->handler());
    auto [root, error] = reply->first();
    EXPECT_EQ(error, std::nullopt);
    return root;
  }
  FSError mount(VelmoraVolume& v) {
    auto reply = ErrorRecorder::make();
    v.mount(FSTaskOptions{}, reply->handler());
    return std::get<0>(reply->first());
  }
  // Unmounts and waits (bounded) for the one reply.
  void unmount(VelmoraVolume& v) {
    auto reply = DoneRecorder::make();
    v.unmount(reply->handler());
    reply->first();
    EXPECT_TRUE(waitUntil([&] { return reply->count() == 1; }));
  }

  // A session that holds some of everything:
  //   5  file, one handle 7 for reading and writing, 2 references (7 is also pending)
  //   6  file, read handle 8 and write handle 9, 1 reference
  //   10 directory, 1 reference, directory session 3 with handle 21
  //   pending handle 12 of inode 13 (no item), transient references 2 of inode 14
  void holdEverything(VelmoraVolume& v) {
    v.retain(node(5, 1), 1, true);
    v.retain(node(5, 1), 1, true);
    Access::setHandles(v, 5, 7, 7);
    v.retain(node(6, 1), 1, true);
    Access::setHandles(v, 6, 8, 9);
    v.retain(node(10, 1, FileType::dir), 1, true);
    Access::addDirectorySession(v, 3, 10, 21);
    Access::addPendingHandle(v, 7, 5);
    Access::addPendingHandle(v, 12, 13);
    v.noteTransientReference(14);
    v.noteTransientReference(14);
    Access::setPendingOpenCount(v, 1);
  }

  FakeFileService service;
  std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
  std::shared_ptr<LogSink> previousSink;
};

TEST_F(CleanupTest, UnmountGivesEverythingBackOnceInOrderAndKeepsOnlyTheRoot) {
  struct Case {
    const char* name;
    bool readOnly;
    std::vector<std::string> expected;
  } cases[] = {
      {"writable",
       false,
       {"fsync 5/7", "release 5/7", "release 6/8", "fsync 6/9", "release 6/9", "release 13/12", "releasedir 10/21",
        "forget 5 n2", "forget 6 n1", "forget 10 n1", "forget 14 n2"}},
      {"read-only: nothing to make durable",
       true,
       {"release 5/7", "release 6/8", "release 6/9", "release 13/12", "releasedir 10/21", "forget 5 n2",
        "forget 6 n1", "forget 10 n1", "forget 14 n2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileService fresh;
    serveHealthyRoot(fresh);
    auto v = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                             UUID::random(), c.readOnly);
    std::shared_ptr<FSItem> root = activate(*v);
    ASSERT_EQ(mount(*v), std::nullopt);
    holdEverything(*v);
    const size_t before = fresh.requestCount();
    auto oldClient = Access::client(*v);

    unmount(*v);

    auto sent = trail(fresh);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + before, sent.end()), c.expected);
    EXPECT_EQ(Access::inodes(*v), std::vector<uint64_t>{1});
    EXPECT_EQ(Access::entry(*v, 1)->lookupReferences, 0u);
    EXPECT_EQ(Access::directorySessionCount(*v), 0u);
    EXPECT_EQ(Access::pendingHandleCount(*v), 0u);
    EXPECT_EQ(Access::transientReferenceCount(*v), 0u);
    EXPECT_EQ(Access::pendingOpenCount(*v), 0);
    EXPECT_FALSE(Access::isMounted(*v));
    EXPECT_TRUE(Access::isActive(*v));
    EXPECT_FALSE(Access::isClosing(*v));
    EXPECT_TRUE(Access::needsReconnection(*v));
    EXPECT_FALSE(log->contains(kDeadlineLine));

    // The next mount renews the connection; the root is the same object as before.
    ASSERT_EQ(mount(*v), std::nullopt);
    EXPECT_NE(Access::client(*v), oldClient);
    EXPECT_EQ(Access::entry(*v, 1)->item, root);
    EXPECT_EQ(Access::rootItem(*v), root);
  }
}

TEST_F(CleanupTest, AFailedGiveBackIsLoggedAndTheClearingGoesOn) {
  auto v = makeVolume();
  activate(*v);
  holdEverything(*v);
  service.setHandler([](const FakeRequest& request) {
    if (request.op() == "release") return FakeReply::failure(darwin::kEBADF);
    return FakeReply::success({{"node", nodeJSON(1, 1, "dir")}});
  });

  unmount(*v);

  const auto sent = trail(service);
  EXPECT_EQ(countOf(sent, "forget 14 n2"), 1u);
  EXPECT_EQ(countOf(sent, "release 6/9"), 1u);
  size_t failures = 0;
  for (const std::string& line : log->messages()) {
    if (line == "Filesystem cleanup failed with POSIX error 9") failures += 1;
  }
  EXPECT_EQ(failures, 4u);  // 5/7, 6/8, 6/9 and the pending 12
  EXPECT_EQ(Access::pendingHandleCount(*v), 0u);
}

// With a clock that moves 8 s per request, the 30-second deadline lets exactly four
// requests through (at 0, 8, 16 and 24 s); the rest are skipped without a line of their
// own and the deadline is reported once.
TEST_F(CleanupTest, TheDeadlineEndsTheClearingAndIsReportedOnce) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  VolumeTiming timing;
  timing.clock = [now] { return VolumeTiming::Clock::time_point(std::chrono::seconds(now->load())); };
  auto v = makeVolume(false, timing);
  activate(*v);
  holdEverything(*v);
  const size_t before = service.requestCount();
  service.setHandler([now](const FakeRequest&) {
    now->fetch_add(8);
    return FakeReply::failure(darwin::kETIMEDOUT);
  });

  unmount(*v);

  EXPECT_EQ(service.requestCount() - before, 4u);
  const auto messages = log->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kDeadlineLine)), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string("Filesystem cleanup failed with POSIX error 60")),
            4);
  EXPECT_EQ(Access::inodes(*v), std::vector<uint64_t>{1});
  EXPECT_EQ(Access::pendingHandleCount(*v), 0u);
  EXPECT_EQ(Access::transientReferenceCount(*v), 0u);
}

// A service that stops answering: every give-back waits out its timeout until the deadline
// passes. The clearing still ends, skips the rest, and reports the deadline once.
TEST_F(CleanupTest, AServiceThatStopsAnsweringCannotHoldTheClearingPastItsDeadline) {
  VolumeTiming timing;
  timing.giveBackTimeout = std::chrono::milliseconds(60);
  timing.cleanupDeadline = std::chrono::milliseconds(200);
  auto v = makeVolume(false, timing);
  activate(*v);
  holdEverything(*v);
  const size_t before = service.requestCount();
  service.setHandler([](const FakeRequest&) { return FakeReply::silence(); });

  unmount(*v);

  // Each request waited at least its timeout, so no more than deadline / timeout + 1 were
  // started; the eleven give-backs were not all sent.
  EXPECT_LE(service.requestCount() - before, 4u);
  EXPECT_GE(service.requestCount() - before, 1u);
  const auto messages = log->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kDeadlineLine)), 1);
  EXPECT_EQ(Access::inodes(*v), std::vector<uint64_t>{1});
  EXPECT_EQ(Access::directorySessionCount(*v), 0u);
}

TEST_F(CleanupTest, RepeatedUnmountsJoinOneClearing) {
  auto v = makeVolume();
  activate(*v);
  holdEverything(*v);
  service.setHandler([](const FakeRequest& request) {
    if (request.op() == "forget") return FakeReply::success().after(std::chrono::milliseconds(20));
    return FakeReply::success({{"node", nodeJSON(1, 1, "dir")}});
  });
  auto first = DoneRecorder::make();
  auto second = DoneRecorder::make();
  v->unmount(first->handler());
  v->unmount(second->handler());
  first->first();
  second->first();

  const auto sent = trail(service);
  EXPECT_EQ(countOf(sent, "forget 5 n2"), 1u);
  EXPECT_EQ(countOf(sent, "release 13/12"), 1u);
  EXPECT_EQ(first->count(), 1u);
  EXPECT_EQ(second->count(), 1u);
}

TEST_F(CleanupTest, ClosingCancelsCancellableWorkLetsTheRestFinishAndRefusesNewWork) {
  auto v = makeVolume();
  activate(*v);
  auto cancellable = ErrorRecorder::make();
  auto lasting = ErrorRecorder::make();
  std::promise<void> mayFinish;
  auto finish = mayFinish.get_future().share();
  std::atomic<bool> lastingCancelled{false};
  std::atomic<int> started{0};
  v->perform(false, true, cancellable->handler(), [&](std::stop_token stop) {
    started += 1;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw TaskCancelled();
  });
  // Shared and not cancelled on drain, as a lookup is.
  v->perform(false, false, lasting->handler(), [&, finish](std::stop_token stop) {
    started += 1;
    finish.wait_for(std::chrono::seconds(20));
    lastingCancelled = stop.stop_requested();
  });
  ASSERT_TRUE(waitUntil([&] { return started.load() == 2; }));
  const uint64_t epoch = Access::sessionEpoch(*v);

  auto done = DoneRecorder::make();
  v->unmount(done->handler());
  EXPECT_EQ(std::get<0>(cancellable->first()), PlatformError::posix(darwin::kEINTR));
  ASSERT_TRUE(Access::isClosing(*v));
  auto refused = ErrorRecorder::make();
  v->perform(false, refused->handler(), [](std::stop_token) {});
  EXPECT_EQ(std::get<0>(refused->first()), PlatformError::posix(darwin::kENXIO));
  EXPECT_FALSE(done->hasReplied());  // the clearing waits for the operation still running

  mayFinish.set_value();
  done->first();
  EXPECT_EQ(std::get<0>(lasting->first()), std::nullopt);
  EXPECT_FALSE(lastingCancelled);
  EXPECT_EQ(Access::sessionEpoch(*v), epoch + 1);

  // After the unmount, operations are admitted again.
  auto admitted = ErrorRecorder::make();
  v->perform(true, admitted->handler(), [](std::stop_token) {});
  EXPECT_EQ(std::get<0>(admitted->first()), std::nullopt);
  expectSettled(*v);
}

// A running task's stop callbacks reach the gate and the transport, which take locks of
// their own; cancelling while holding the volume's lock would order those locks behind it.
// The cancellation must come after the lock is released: here a stop callback needs the
// volume's lock on another thread, and records whether it got it.
TEST_F(CleanupTest, RunningTasksAreCancelledAfterTheVolumeLockIsReleased) {
  auto v = makeVolume();
  activate(*v);
  std::atomic<int> lockWasFree{-1};
  std::atomic<bool> started{false};
  auto reply = ErrorRecorder::make();
  v->perform(false, true, reply->handler(), [&](std::stop_token stop) {
    std::stop_callback onCancel(stop, [&] {
      auto taken = std::make_shared<std::promise<void>>();
      auto tookIt = taken->get_future();
      // Detached: if the lock is held by this very thread, the attempt can only end after
      // this callback has returned.
      std::thread([v, taken] {
        v->isReadOnly();
        taken->set_value();
      }).detach();
      lockWasFree = tookIt.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? 1 : 0;
    });
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(waitUntil([&] { return started.load(); }));

  unmount(*v);

  EXPECT_EQ(lockWasFree.load(), 1);
  reply->first();
  expectSettled(*v);
}

TEST_F(CleanupTest, ShutdownClearsEverythingClosesTheConnectionAndRefusesWorkForGood) {
  auto v = makeVolume();
  activate(*v);
  holdEverything(*v);
  auto task = v->shutdown();
  EXPECT_EQ(v->shutdown(), task);  // started once; later calls join it
  task->wait();

  EXPECT_EQ(Access::itemCount(*v), 0u);
  EXPECT_EQ(countOf(trail(service), "forget 5 n2"), 1u);
  EXPECT_FALSE(Access::isActive(*v));
  EXPECT_TRUE(Access::isClosing(*v));
  FSBridgeRequest getattr("getattr");
  getattr.inode = 1;
  EXPECT_THROW(Access::client(*v)->request(getattr, 4096, 1), std::exception);

  // An unmount now joins the shutdown; every operation is refused.
  unmount(*v);
  auto refused = ItemRecorder::make();
  v->activate(FSTaskOptions{}, refused->handler());
  EXPECT_EQ(std::get<1>(refused->first()), PlatformError::posix(darwin::kENXIO));
  auto mounted = ErrorRecorder::make();
  v->mount(FSTaskOptions{}, mounted->handler());
  EXPECT_EQ(std::get<0>(mounted->first()), PlatformError::posix(darwin::kENXIO));
}

TEST_F(CleanupTest, AShutdownDuringAnUnmountWaitsForItAndThenClearsAgain) {
  auto v = makeVolume();
  activate(*v);
  holdEverything(*v);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> held{false};
  service.setHandler([&, released](const FakeRequest& request) {
    if (request.op() == "fsync" && !held.exchange(true)) released.wait_for(std::chrono::seconds(20));
    return FakeReply::success({{"node", nodeJSON(1, 1, "dir")}});
  });
  auto done = DoneRecorder::make();
  v->unmount(done->handler());
  ASSERT_TRUE(waitUntil([&] { return held.load(); }));
  auto shutdown = v->shutdown();
  EXPECT_FALSE(shutdown->isFinished());
  release.set_value();
  shutdown->wait();
  done->first();

  EXPECT_EQ(countOf(trail(service), "forget 5 n2"), 1u);  // the second clearing had nothing left
  EXPECT_EQ(Access::itemCount(*v), 0u);
  EXPECT_TRUE(Access::isClosing(*v));
  EXPECT_FALSE(Access::isActive(*v));
}

TEST_F(CleanupTest, DeactivationLowersTheFlagsAndAMountThenNeedsAnActivation) {
  auto v = makeVolume();
  activate(*v);
  ASSERT_EQ(mount(*v), std::nullopt);
  const size_t before = service.requestCount();
  auto reply = ErrorRecorder::make();
  v->deactivate(FSTaskOptions{}, reply->handler());
  EXPECT_EQ(std::get<0>(reply->first()), std::nullopt);
  EXPECT_EQ(service.requestCount(), before);
  EXPECT_FALSE(Access::isActive(*v));
  EXPECT_FALSE(Access::isMounted(*v));
  EXPECT_EQ(mount(*v), PlatformError::posix(darwin::kENXIO));
  activate(*v);
  EXPECT_EQ(mount(*v), std::nullopt);
}

// A renewed service may give inode 1 another generation. The platform still holds the root
// item of the first session, so the root must follow rather than fail every mount with ESTALE.
TEST_F(CleanupTest, AMountAfterReconnectionRefreshesTheRootsGeneration) {
  auto v = makeVolume();
  std::shared_ptr<FSItem> root = activate(*v);
  ASSERT_EQ(mount(*v), std::nullopt);
  unmount(*v);
  service.setHandler([](const FakeRequest& request) {
    if (request.op() == "getattr") return FakeReply::success({{"node", nodeJSON(1, 9, "dir")}});
    return FakeReply::success();
  });

  EXPECT_EQ(mount(*v), std::nullopt);
  EXPECT_EQ(Access::rootItem(*v), root);
  EXPECT_EQ(Access::rootItem(*v)->generation(), 9u);
  EXPECT_NO_THROW(v->state(root));
}

}  // namespace
}  // namespace velmora
