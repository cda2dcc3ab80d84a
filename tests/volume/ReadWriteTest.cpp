// read and write against the fake service: the pieces sent, temporary read handles given
// back on every path, and the cached size following each accepted write piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::expectSettled;
using testing::FakeFileService;
using testing::FakeReply;
using testing::FakeRequest;
using testing::waitUntil;

// Signed on purpose: the tests mix it into off_t offsets and int64_t lengths. It is also the
// largest piece the expected request lines allow, so a read of 3 * MiB + 1 = 3145729 bytes is
// expected as three pieces of 1048576 and one of 1.
constexpr int64_t MiB = 1048576;
constexpr FSOpenModes kRead = kFSOpenModeRead;
constexpr FSOpenModes kWrite = kFSOpenModeWrite;

// Builds the expected value for an FSError comparison; success is expressed in the tests as
// std::nullopt instead.
PlatformError posixError(int code) { return PlatformError::posix(code); }

// 251 does not divide 1 MiB, so the byte at the start of one piece differs from the next: position
// 0 gives 0, 1048576 gives 149, 2097152 gives 47. A piece stored at the wrong multiple of 1 MiB
// therefore shows up in a comparison.
uint8_t byteAt(uint64_t position) { return static_cast<uint8_t>(position % 251); }

// The bytes depend on the position in the file, not in the vector, so pattern(1000, n) equals the
// tail of pattern(0, 1000 + n). The tests on partial pieces rely on this.
std::vector<uint8_t> pattern(uint64_t offset, uint64_t count) {
  std::vector<uint8_t> bytes(count);
  for (uint64_t i = 0; i < count; ++i) bytes[i] = byteAt(offset + i);
  return bytes;
}

// A parameter that is absent counts as 0, but one that is present and not numeric makes
// std::stoull throw.
uint64_t queryNumber(const FakeRequest& request, const char* name) {
  auto it = request.query.find(name);
  return it == request.query.end() ? 0 : std::stoull(it->second);
}

// "open 5 access=1", "read 5 handle=7 offset=0 size=1048576", "write 5 handle=7 offset=0
// size=10", "release 5 handle=7": the requests in order.
std::vector<std::string> describe(const std::vector<FakeRequest>& requests) {
  std::vector<std::string> lines;
  for (const FakeRequest& request : requests) {
    // Reads and writes carry their parameters in the query. at() throws if one is absent, so a
    // malformed request cannot turn into a plausible line.
    if (request.path == "/v1/fs/read") {
      lines.push_back("read " + request.query.at("inode") + " handle=" + request.query.at("handle") +
                      " offset=" + request.query.at("offset") + " size=" + request.query.at("size"));
    } else if (request.path == "/v1/fs/write") {
      // The size of a write is taken from the body, so the line tells how many bytes really
      // travelled.
      lines.push_back("write " + request.query.at("inode") + " handle=" + request.query.at("handle") +
                      " offset=" + request.query.at("offset") + " size=" + std::to_string(request.body.size()));
    } else {
      // Other operations keep their fields in JSON. An absent inode is printed as 0, while access
      // and handle appear only when sent, which is why an open and a release give lines of
      // different shape.
      std::string line = request.op() + " " + std::to_string(request.json.value("inode", 0ull));
      if (request.json.contains("access")) line += " access=" + std::to_string(request.json["access"].get<int>());
      if (request.json.contains("handle")) line += " handle=" + std::to_string(request.json["handle"].get<uint64_t>());
      lines.push_back(line);
    }
  }
  return lines;
}

// Inode 5 is fixed here because the fixture's file is retained under that number.
std::string readLine(uint64_t handle, int64_t offset, int64_t size) {
  return "read 5 handle=" + std::to_string(handle) + " offset=" + std::to_string(offset) +
         " size=" + std::to_string(size);
}

// Handle 8 is the write handle that openForWriting() installs; a test using another one cannot
// build its expectation with this.
std::string writeLine(int64_t offset, int64_t size) {
  return "write 5 handle=8 offset=" + std::to_string(offset) + " size=" + std::to_string(size);
}

// Holds replies of the fake service until the test lets them go (bounded). The service
// records a request only once its reply is chosen, so the gate tells when one arrived.
class Gate {
 public:
  // Called by the service's handler: notes the arrival, then waits for open().
  void arriveAndWait() {
    // The wait releases the mutex, so waitArrived() and open() can get in while the handler is
    // held. The flag is tested as a predicate, so an open() that came before the arrival lets the
    // handler straight through. After 30 seconds the handler goes on regardless, so a failing test
    // does not hang the service.
    std::unique_lock guard(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return open_; });
  }
  // Returns false when nothing arrived within the bound, so callers assert on it before they go
  // on. The flag is never reset: a gate marks one arrival, and once opened it stays open.
  bool waitArrived() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return arrived_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags. One condition variable serves the waiting handler and the waiting test,
  // hence notify_all on each change.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Takes a copy, for comparing requests whose recorded order is not determined.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Drives a volume against the fake service, which answers from serve() unless replies were
// enqueued. A test first prepares inode 5 through Access (handles, open modes, attributes), then
// calls the read() or write() helper, which waits for the answer, and finally compares the
// described requests and the volume's entry with what it expects. Tests that replace `volume` must
// also retain `file` again, because an item the volume does not hold is answered with ESTALE.
class ReadWriteTest : public ::testing::Test {
 protected:
  ReadWriteTest() {
    // The handler reaches into the fixture through `this`, so the service has to be stopped before
    // the fixture's members go away.
    service.setHandler([this](const FakeRequest& request) { return serve(request); });
    Logger::setSink(sink);
    file = volume->retain(testing::node(5, 1), 1, true);
  }
  // Stopping comes first: `service` is the first member and so is destroyed last, after onWrite
  // and holdOpen, which its handler uses. The sink is set through a static call and would
  // otherwise stay installed after the test.
  ~ReadWriteTest() override {
    service.stop();
    Logger::setSink(nullptr);
  }

  // A file of `fileSize` bytes of pattern(); "open" hands out 20, 21, ...; a write
  // accepts what it was sent. Scripted replies take precedence.
  FakeReply serve(const FakeRequest& request) {
    if (request.path == "/v1/fs/read") {
      const uint64_t offset = queryNumber(request, "offset");
      const uint64_t size = queryNumber(request, "size");
      // The answer is cut at the end of the file. With a size of 1 MiB + 300, a piece of 1 MiB at
      // offset 1 MiB ends at 1 MiB + 300 and yields 300 bytes.
      const uint64_t end = std::min<uint64_t>(offset + size, fileSize.load());
      // The test for offset >= end covers reads at or past the end and also keeps the unsigned end
      // - offset from wrapping.
      return FakeReply::bytes(offset >= end ? std::vector<uint8_t>{} : pattern(offset, end - offset));
    }
    if (request.path == "/v1/fs/write") {
      // Runs before the reply exists, so the hook sees the volume as it stands between two pieces.
      if (onWrite) onWrite(request);
      return FakeReply::success({{"written", request.body.size()}});
    }
    if (request.op() == "open") {
      // The hold comes before a handle number is drawn, so a held open has not yet used one up.
      if (holdOpen) holdOpen->arriveAndWait();
      return FakeReply::success({{"handle", nextHandle++}});
    }
    return FakeReply::success();
  }

  // The number of replies is checked last, after the first answer and expectSettled, so that a
  // second answer given in the meantime fails the test too.
  std::pair<size_t, FSError> read(const std::shared_ptr<FSItem>& item, off_t offset, size_t length,
                                  const std::shared_ptr<FSMutableFileDataBuffer>& buffer) {
    auto reply = testing::ReplyRecorder<size_t, FSError>::make();
    volume->read(item, offset, length, buffer, reply->handler());
    auto [count, error] = reply->first();
    expectSettled(*volume);
    EXPECT_EQ(reply->count(), 1u);
    return {count, error};
  }

  // Reads from the fixture's file and leaves the buffer in the member, where the test can look at
  // the bytes afterwards. Its capacity is exactly the length asked for.
  std::pair<size_t, FSError> read(off_t offset, size_t length) {
    buffer = std::make_shared<FSMutableFileDataBuffer>(length);
    return read(file, offset, length, buffer);
  }

  std::pair<size_t, FSError> write(const std::shared_ptr<FSItem>& item, std::vector<uint8_t> contents,
                                   off_t offset) {
    auto reply = testing::ReplyRecorder<size_t, FSError>::make();
    volume->write(std::move(contents), item, offset, reply->handler());
    auto [count, error] = reply->first();
    expectSettled(*volume);
    EXPECT_EQ(reply->count(), 1u);
    return {count, error};
  }

  // A write needs both parts: a write handle without the write mode is answered with EBADF, as
  // WritesThatAreRefusedSendNothing shows.
  void openForWriting() {
    Access::setHandles(*volume, 5, std::nullopt, 8);
    Access::setOpenModes(*volume, 5, kWrite);
  }

  // Covers everything since the fixture's service was created. Tests that loop over cases on that
  // service cut off the earlier requests or compare counts instead.
  std::vector<std::string> sent() const { return describe(service.requests()); }

  // Checks both quantities that count towards the limit on pending opens. Either one left over
  // would use up room for later temporary handles.
  void expectNothingPending() {
    EXPECT_EQ(Access::pendingOpenCount(*volume), 0);
    EXPECT_TRUE(Access::pendingHandles(*volume).empty());
  }

  // Must stay declared before `volume`, whose initializer asks it for the configuration.
  FakeFileService service;
  // Atomic because the handler reads it on a thread of the service while the test thread sets it;
  // the same goes for nextHandle.
  std::atomic<uint64_t> fileSize{64 * MiB};
  std::atomic<uint64_t> nextHandle{20};
  // Empty unless a test sets it, and not synchronized, so it has to be set before the write
  // starts.
  std::function<void(const FakeRequest&)> onWrite;
  // Null means opens are answered at once. Like onWrite, it is set before the operation it is
  // meant to hold.
  std::shared_ptr<Gate> holdOpen;
  std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
  std::shared_ptr<VelmoraVolume> volume = std::make_shared<VelmoraVolume>(
      std::make_shared<FSBridgeClient>(service.configuration()), UUID::random(), false);
  std::shared_ptr<FSItem> file;
  std::shared_ptr<FSMutableFileDataBuffer> buffer;
};

// Covers where a read is cut and when it ends. An answer shorter than its piece ends the read: 3
// MiB asked of a file of 1 MiB + 300 bytes takes two requests and counts 1048876. When the file
// ends on a piece boundary, the last full piece does not reveal it, so one more request with an
// empty answer is expected.
TEST_F(ReadWriteTest, ReadsInPiecesOfOneMiB) {
  struct Case {
    const char* name;
    uint64_t fileSize;
    off_t offset;
    int64_t length;
    std::vector<std::string> sent;
    int64_t count;
  } cases[] = {
      {"3 MiB + 1 byte: four pieces", 64 * MiB, 0, 3 * MiB + 1,
       {readLine(7, 0, MiB), readLine(7, MiB, MiB), readLine(7, 2 * MiB, MiB), readLine(7, 3 * MiB, 1)},
       3 * MiB + 1},
      {"exactly 1 MiB at an offset: one piece", 64 * MiB, 100, MiB, {readLine(7, 100, MiB)}, MiB},
      {"a few bytes", 64 * MiB, 5, 10, {readLine(7, 5, 10)}, 10},
      {"the second piece ends the file: the read stops there", MiB + 300, 0, 3 * MiB,
       {readLine(7, 0, MiB), readLine(7, MiB, MiB)}, MiB + 300},
      {"the end of the file falls on a piece boundary: one empty answer", 2 * MiB, 0, 3 * MiB,
       {readLine(7, 0, MiB), readLine(7, MiB, MiB), readLine(7, 2 * MiB, MiB)}, 2 * MiB},
      {"at the end of the file", MiB, MiB, 10, {readLine(7, MiB, 10)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service for each case keeps its request list free of the earlier cases. It is declared
    // inside the loop, while the volume using it lives on in the member until the next case
    // replaces it.
    FakeFileService fresh;
    fresh.setHandler([this](const FakeRequest& request) { return serve(request); });
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                             UUID::random(), false);
    file = volume->retain(testing::node(5, 1), 1, true);
    // With a read handle in place no temporary open is sent, so the request list holds the pieces
    // alone.
    Access::setHandles(*volume, 5, 7, std::nullopt);
    fileSize = c.fileSize;

    auto [count, error] = read(c.offset, static_cast<size_t>(c.length));
    EXPECT_EQ(error, std::nullopt);
    // The count has to match before the bytes are compared, since the comparison below walks as
    // many buffer bytes as the case expects.
    ASSERT_EQ(count, static_cast<size_t>(c.count));
    EXPECT_EQ(describe(fresh.requests()), c.sent);
    const std::vector<uint8_t> expected = pattern(static_cast<uint64_t>(c.offset), static_cast<uint64_t>(c.count));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer->bytes().begin())) << "bytes differ";
  }
}

// A failed second piece must not cost the caller the first: the answer is 1 MiB together with the
// error. An oversized answer, 1 MiB + 1 bytes for a piece of 1 MiB, counts as a failure with none
// of its bytes included.
TEST_F(ReadWriteTest, FailedPiecesAnswerTheBytesReadSoFarWithTheError) {
  struct Case {
    const char* name;
    FakeReply secondPiece;
    PlatformError error;
  } cases[] = {
      {"answered error", FakeReply::failure(darwin::kEACCES, 403), posixError(darwin::kEACCES)},
      {"more bytes than asked", FakeReply::bytes(std::vector<uint8_t>(MiB + 1, 1)), posixError(darwin::kEIO)},
      {"connection dropped", FakeReply::hangUp(), posixError(darwin::kEIO)},
  };
  for (bool temporary : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (temporary ? ", temporary handle" : ", read handle"));
      FakeFileService fresh;
      fresh.setHandler([this](const FakeRequest& request) { return serve(request); });
      volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                               UUID::random(), false);
      file = volume->retain(testing::node(5, 1), 1, true);
      if (!temporary) Access::setHandles(*volume, 5, 7, std::nullopt);
      const uint64_t handle = temporary ? 20 : 7;
      // Scripted replies are used up in order, so the open has to be queued ahead of the pieces.
      // The release is not scripted and gets its success from serve().
      if (temporary) fresh.enqueue(FakeReply::success({{"handle", 20}}));
      fresh.enqueue(FakeReply::bytes(pattern(0, MiB)));
      fresh.enqueue(c.secondPiece);

      auto [count, error] = read(0, 3 * MiB);
      EXPECT_EQ(count, static_cast<size_t>(MiB));
      EXPECT_EQ(error, c.error);
      std::vector<std::string> expected{readLine(handle, 0, MiB), readLine(handle, MiB, MiB)};
      if (temporary) {
        // The handle is opened before the first piece and released after the failed one, so a
        // failure does not skip the release.
        expected.insert(expected.begin(), "open 5 access=1");
        expected.push_back("release 5 handle=20");
      }
      EXPECT_EQ(describe(fresh.requests()), expected);
      // The temporary handle must not appear in the entry, and a lasting one must survive the
      // failed read.
      EXPECT_EQ(Access::entry(*volume, 5)->readHandle, temporary ? std::nullopt : std::optional<uint64_t>(7));
      expectNothingPending();
    }
  }
}

TEST_F(ReadWriteTest, ReadWithoutAReadHandleUsesATemporaryOneAndGivesItBack) {
  auto [count, error] = read(0, 10);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(sent(), (std::vector<std::string>{"open 5 access=1", readLine(20, 0, 10), "release 5 handle=20"}));
  auto entry = Access::entry(*volume, 5);
  EXPECT_FALSE(entry->readHandle);
  // The temporary open was sent with access=1, yet the item's own modes stay empty: the file does
  // not count as opened.
  EXPECT_EQ(entry->openModes, 0u);
  expectNothingPending();
}

// Each script covers the open, the read and the first release. The second release finds the script
// used up and is answered with success by serve(). In the first case the caller gets all 10 bytes
// and still an error; in the second the read's EACCES wins over the EBADF of the release.
TEST_F(ReadWriteTest, FailedTemporaryReleaseIsLoggedAndAnsweredOnlyWithoutAnErrorOfTheRead) {
  struct Case {
    const char* name;
    std::vector<FakeReply> script;  // open, read, release
    size_t count;
    PlatformError error;
  } cases[] = {
      {"the read went through: the release failure is answered",
       {FakeReply::success({{"handle", 20}}), FakeReply::bytes(pattern(0, 10)), FakeReply::failure(darwin::kEBADF)},
       10,
       posixError(darwin::kEBADF)},
      {"the read failed: its own error is answered",
       {FakeReply::success({{"handle", 20}}), FakeReply::failure(darwin::kEACCES, 403),
        FakeReply::failure(darwin::kEBADF)},
       0,
       posixError(darwin::kEACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by the cases, so a message from the previous one would satisfy the check
    // below.
    sink->clear();
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(service.configuration()),
                                             UUID::random(), false);
    file = volume->retain(testing::node(5, 1), 1, true);
    // The fixture's service keeps its requests across cases; this marks where the current case
    // begins.
    const size_t before = service.requestCount();
    for (const FakeReply& reply : c.script) service.enqueue(reply);
    auto [count, error] = read(0, 10);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(sink->contains("Temporary read handle cleanup failed with error 9"));
    // Never in the item. The service answered the read, so the handle it still holds is
    // released again at once (here with success), not only by the session cleanup.
    auto requests = service.requests();
    const std::vector<std::string> sentNow =
        describe({requests.begin() + static_cast<ptrdiff_t>(before), requests.end()});
    EXPECT_EQ(std::count(sentNow.begin(), sentNow.end(), "release 5 handle=20"), 2);
    EXPECT_EQ(sentNow.back(), "release 5 handle=20");
    expectNothingPending();
    EXPECT_FALSE(Access::entry(*volume, 5)->readHandle);
  }
}

// Besides the refusals, this fixes the order of checks: a length of 0 succeeds even on a removed
// file, although a longer read there is answered with EBADF. The unknown item carries the same
// numbers as `file`, so holding an item is not decided by its numbers alone.
TEST_F(ReadWriteTest, ReadsThatAreRefusedSendNothing) {
  auto directory = volume->retain(testing::node(6, 1, FileType::dir), 1, true);
  auto link = volume->retain(testing::node(7, 1, FileType::symlink), 1, true);
  auto removed = volume->retain(testing::node(9, 1), 1, true);
  Access::setRemoved(*volume, 9);
  // The largest signed 64-bit value as a size_t, so kHuge + 1 = 2^63 is still a valid length to
  // pass. Offset 2 with kHuge - 1 bytes ends at 2^63 as well, one past the limit. Buffers of such
  // a length cannot be allocated, hence the capacity of 0.
  constexpr size_t kHuge = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  struct Case {
    const char* name;
    std::shared_ptr<FSItem> item;
    off_t offset;
    size_t length;
    size_t capacity;
    FSError error;
  } cases[] = {
      {"an item this volume does not hold", std::make_shared<VelmoraItem>(5, 1), 0, 10, 10,
       posixError(darwin::kESTALE)},
      {"a directory", directory, 0, 10, 10, posixError(darwin::kEBADF)},
      {"a symbolic link", link, 0, 10, 10, posixError(darwin::kEBADF)},
      {"a negative offset", file, -1, 10, 10, posixError(darwin::kEINVAL)},
      {"a length beyond 2^63 - 1", file, 0, kHuge + 1, 0, posixError(darwin::kEINVAL)},
      {"an end beyond 2^63 - 1", file, 2, kHuge - 1, 0, posixError(darwin::kEINVAL)},
      {"a buffer smaller than the length", file, 0, 10, 9, posixError(darwin::kEINVAL)},
      {"a removed file without a read handle", removed, 0, 10, 10, posixError(darwin::kEBADF)},
      {"length 0 on a file without handles", file, 0, 0, 0, std::nullopt},
      {"length 0 on a removed file", removed, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [count, error] = read(c.item, c.offset, c.length, std::make_shared<FSMutableFileDataBuffer>(c.capacity));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(error, c.error);
    // The service is shared by the cases, so the total stays at 0 only if none of them sent
    // anything.
    EXPECT_EQ(service.requestCount(), 0u);
  }
}

TEST_F(ReadWriteTest, TemporaryHandlesShareThePendingOpenLimit) {
  // Opens under way and handles waiting to be settled count together: 100 + 156 = 256, at which
  // point a further temporary open is answered with EAGAIN before anything is sent.
  Access::setPendingOpenCount(*volume, 100);
  for (uint64_t h = 0; h < 156; ++h) Access::addPendingHandle(*volume, 1000 + h, 9);
  auto [count, error] = read(0, 10);
  EXPECT_EQ(error, posixError(darwin::kEAGAIN));
  EXPECT_EQ(service.requestCount(), 0u);

  // An open file reads through its own handle, whatever the pending count.
  Access::setHandles(*volume, 5, 7, std::nullopt);
  std::tie(count, error) = read(0, 10);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(count, 10u);
}

TEST_F(ReadWriteTest, CancelledReadStopsBeforeTheNextPieceAndReleasesItsTemporaryHandle) {
  // The second piece is held until the read's task has been cancelled.
  auto held = std::make_shared<Gate>();
  // Replaces the fixture's handler. The gate is captured by shared_ptr, so it lives as long as the
  // handler does. Only the piece at offset 1 MiB waits; the open and the first piece pass.
  service.setHandler([this, held](const FakeRequest& request) {
    if (request.path == "/v1/fs/read" && queryNumber(request, "offset") == MiB) held->arriveAndWait();
    return serve(request);
  });
  auto reply = testing::ReplyRecorder<size_t, FSError>::make();
  buffer = std::make_shared<FSMutableFileDataBuffer>(3 * MiB);
  volume->read(file, 0, 3 * MiB, buffer, reply->handler());
  ASSERT_TRUE(held->waitArrived());  // open and first piece answered, second piece held
  // The gate opens only after the cancellation. The other way round, the second piece could be
  // answered and the third requested before the read learned of it.
  for (auto& task : Access::runningTasks(*volume)) task->cancel();
  held->open();

  auto [count, error] = reply->first();
  expectSettled(*volume);
  EXPECT_EQ(error, posixError(darwin::kEINTR));
  // The first piece counts. The second was under way when the read was cancelled and is not
  // included, although the service goes on to answer it.
  EXPECT_EQ(count, static_cast<size_t>(MiB));
  // The held piece and the release are recorded in either order.
  ASSERT_TRUE(service.waitForRequests(4));
  EXPECT_EQ(sorted(sent()), sorted({"open 5 access=1", readLine(20, 0, MiB), readLine(20, MiB, MiB),
                                    "release 5 handle=20"}));
  expectNothingPending();
}

// Cancels at the earliest point, while the open itself is unanswered. Dropping the open there
// would lose the number of a handle the service is about to give out, and nothing could release
// it. Here the order is fixed, since the release needs the handle from the open's reply.
TEST_F(ReadWriteTest, TemporaryOpenOutlivesTheCancelledReadAndItsHandleIsGivenBack) {
  holdOpen = std::make_shared<Gate>();
  auto reply = testing::ReplyRecorder<size_t, FSError>::make();
  buffer = std::make_shared<FSMutableFileDataBuffer>(10);
  volume->read(file, 0, 10, buffer, reply->handler());
  ASSERT_TRUE(holdOpen->waitArrived());
  for (auto& task : Access::runningTasks(*volume)) task->cancel();
  holdOpen->open();

  auto [count, error] = reply->first();
  expectSettled(*volume);
  EXPECT_EQ(error, posixError(darwin::kEINTR));
  EXPECT_EQ(count, 0u);
  // The open was seen through, no piece was asked for, and the handle went back.
  EXPECT_EQ(sent(), (std::vector<std::string>{"open 5 access=1", "release 5 handle=20"}));
  expectNothingPending();
}

TEST_F(ReadWriteTest, WritesInPiecesAndTheCachedSizeFollowsEachAcceptedPiece) {
  openForWriting();
  const int64_t offset = 10;
  const int64_t length = 2 * MiB + MiB / 2;
  // The hook runs on a thread of the service while the vector belongs to the test thread.
  std::mutex seenMutex;
  std::vector<uint64_t> sizeSeenAtEachPiece;
  onWrite = [&](const FakeRequest&) {
    const uint64_t size = Access::entry(*volume, 5)->attributes.size;
    std::lock_guard guard(seenMutex);
    sizeSeenAtEachPiece.push_back(size);
  };
  // In nanoseconds of the system clock, to be comparable with mtimeNS. The later check allows
  // equality because the clock may not have advanced between the two readings.
  const int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();

  auto [count, error] = write(file, pattern(0, length), offset);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(count, static_cast<size_t>(length));
  EXPECT_EQ(sent(), (std::vector<std::string>{writeLine(offset, MiB), writeLine(offset + MiB, MiB),
                                              writeLine(offset + 2 * MiB, MiB / 2)}));
  // Each piece went out after the previous one was recorded.
  EXPECT_EQ(sizeSeenAtEachPiece,
            (std::vector<uint64_t>{0, static_cast<uint64_t>(offset + MiB), static_cast<uint64_t>(offset + 2 * MiB)}));
  // Joining the bodies in request order must give back the contents, which shows that no byte was
  // skipped or sent twice at a piece boundary.
  std::vector<uint8_t> received;
  for (const FakeRequest& request : service.requests()) {
    received.insert(received.end(), request.body.begin(), request.body.end());
  }
  EXPECT_EQ(received, pattern(0, length));
  auto entry = Access::entry(*volume, 5);
  EXPECT_EQ(entry->attributes.size, static_cast<uint64_t>(offset + length));
  EXPECT_GE(entry->attributes.mtimeNS, before);
  EXPECT_EQ(entry->attributes.ctimeNS, entry->attributes.mtimeNS);
}

TEST_F(ReadWriteTest, PartlyAcceptedPiecesAreFollowedByTheRest) {
  openForWriting();
  // Of 1048581 bytes the service accepts 1000, then 1. The remainders of 1047581 and 1047580 both
  // fit in one piece, so three requests suffice; the third is answered by serve(), which accepts
  // all of it.
  service.enqueue(FakeReply::success({{"written", 1000}}));
  service.enqueue(FakeReply::success({{"written", 1}}));
  auto [count, error] = write(file, pattern(0, MiB + 5), 0);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(count, static_cast<size_t>(MiB + 5));
  // The rest of the write, not a whole new piece, follows a short acceptance.
  EXPECT_EQ(sent(), (std::vector<std::string>{writeLine(0, MiB), writeLine(1000, MiB + 5 - 1000),
                                              writeLine(1001, MiB + 5 - 1001)}));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The offsets in the request lines do not prove that the contents moved along with them, so the
  // bodies are compared as well.
  EXPECT_EQ(requests[1].body, pattern(1000, MiB + 5 - 1000));
  EXPECT_EQ(requests[2].body, pattern(1001, MiB + 5 - 1001));
  EXPECT_EQ(Access::entry(*volume, 5)->attributes.size, static_cast<uint64_t>(MiB + 5));
}

// Accepting nothing has to be an error: the remainder would not shrink, and the same piece would
// be due again. A count above the piece size is refused likewise. In each case the answer and the
// cached size cover the first piece alone.
TEST_F(ReadWriteTest, FailedWritePiecesAnswerTheBytesWrittenSoFarWithTheError) {
  struct Case {
    const char* name;
    FakeReply secondPiece;
    PlatformError error;
  } cases[] = {
      {"answered error", FakeReply::failure(darwin::kEFBIG, 413), posixError(darwin::kEFBIG)},
      {"nothing accepted", FakeReply::success({{"written", 0}}), posixError(darwin::kEIO)},
      {"more accepted than sent", FakeReply::success({{"written", MiB + 1}}), posixError(darwin::kEIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(service.configuration()),
                                             UUID::random(), false);
    file = volume->retain(testing::node(5, 1), 1, true);
    openForWriting();
    // The three cases share one service, so the requests are counted from here.
    const size_t before = service.requestCount();
    service.enqueue(FakeReply::success({{"written", MiB}}));
    service.enqueue(c.secondPiece);
    auto [count, error] = write(file, pattern(0, 3 * MiB), 0);
    EXPECT_EQ(count, static_cast<size_t>(MiB));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(service.requestCount(), before + 2);  // the failed piece ends the write
    EXPECT_EQ(Access::entry(*volume, 5)->attributes.size, static_cast<uint64_t>(MiB));
  }
}

TEST_F(ReadWriteTest, RecordedSizeNeverShrinksAndAnUnknownSizeStaysUnknown) {
  openForWriting();
  FSBridgeAttributes attributes = Access::entry(*volume, 5)->attributes;
  // The write below covers bytes 20 to 29 and ends at 30, short of 100, so taking over its end
  // would shrink the file. The mode serves as a field the write has no business changing, and the
  // mtime shows that the write was recorded all the same.
  attributes.size = 100;
  attributes.sizeKnown = false;
  attributes.mode = 0640;
  Access::setAttributes(*volume, 5, attributes);

  auto [count, error] = write(file, pattern(0, 10), 20);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(count, 10u);
  auto entry = Access::entry(*volume, 5);
  EXPECT_EQ(entry->attributes.size, 100u);
  EXPECT_EQ(entry->attributes.sizeKnown, false);
  EXPECT_EQ(entry->attributes.mode, 0640u);
  EXPECT_GT(entry->attributes.mtimeNS, 0);
}

// Handles and modes are set on inode 5 while the item may be another one, so the directory is
// refused for itself and not for lack of a handle. Empty contents are answered with success and
// leave the size at 0.
TEST_F(ReadWriteTest, WritesThatAreRefusedSendNothing) {
  auto directory = volume->retain(testing::node(6, 1, FileType::dir), 1, true);
  // Writing 10 bytes at kLargest - 9 ends at 2^63, one beyond the limit, whereas no bytes at
  // kLargest end exactly on it.
  constexpr off_t kLargest = std::numeric_limits<off_t>::max();
  struct Case {
    const char* name;
    std::optional<uint64_t> readHandle, writeHandle;
    FSOpenModes modes;
    bool readOnly;
    std::shared_ptr<FSItem> item;
    off_t offset;
    size_t size;
    FSError error;
  } cases[] = {
      {"read-only session", {}, 8, kWrite, true, file, 0, 10, posixError(darwin::kEROFS)},
      {"an item this volume does not hold", {}, 8, kWrite, false, std::make_shared<VelmoraItem>(5, 1), 0, 10,
       posixError(darwin::kESTALE)},
      {"a directory", {}, 8, kWrite, false, directory, 0, 10, posixError(darwin::kEBADF)},
      {"a file opened for reading only", 7, {}, kRead, false, file, 0, 10, posixError(darwin::kEBADF)},
      {"a write handle without the write mode", {}, 8, kRead, false, file, 0, 10, posixError(darwin::kEBADF)},
      {"a negative offset", {}, 8, kWrite, false, file, -1, 10, posixError(darwin::kEINVAL)},
      {"an end beyond 2^63 - 1", {}, 8, kWrite, false, file, kLargest - 9, 10, posixError(darwin::kEINVAL)},
      {"empty contents", {}, 8, kWrite, false, file, 0, 0, std::nullopt},
      {"empty contents at the largest offset", {}, 8, kWrite, false, file, kLargest, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume is shared by the cases, so handles, modes and the read-only flag are all set anew
    // each time; otherwise the first case would leave the session read-only for the rest.
    Access::setHandles(*volume, 5, c.readHandle, c.writeHandle);
    Access::setOpenModes(*volume, 5, c.modes);
    Access::setSessionReadOnly(*volume, c.readOnly);
    auto [count, error] = write(c.item, std::vector<uint8_t>(c.size, 1), c.offset);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(service.requestCount(), 0u);
    EXPECT_EQ(Access::entry(*volume, 5)->attributes.size, 0u);
  }
}

// With a read handle present, the read sends no temporary open or release, so two requests are all
// that is expected. The fake service does not store what is written: the ten bytes read come from
// serve(), and the test is about the handle used.
TEST_F(ReadWriteTest, WriteThenReadThroughTheSameHandle) {
  // One handle serving both, as a creation leaves it.
  Access::setHandles(*volume, 5, 8, 8);
  Access::setOpenModes(*volume, 5, kRead | kWrite);
  auto [written, writeError] = write(file, pattern(0, 10), 0);
  ASSERT_EQ(writeError, std::nullopt);
  auto [count, readError] = read(0, 10);
  EXPECT_EQ(readError, std::nullopt);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(sent(), (std::vector<std::string>{writeLine(0, 10), readLine(8, 0, 10)}));
}

}  // namespace
}  // namespace velmora
