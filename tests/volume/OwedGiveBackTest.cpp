// What failed give-backs leave owed to the service: handles whose release failed, forgets
// that failed, directory handles whose release failed, and a given-up directory whose last
// listing ends. Each must go back once the service answers again (after the next operation
// that succeeds), exactly once, without holding up the operation that brought it about.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/ListingPacker.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::expectSettled;
using testing::FakeFileService;
using testing::FakeReply;
using testing::FakeRequest;
using testing::node;
using testing::nodeJSON;

constexpr uint64_t kFile = 5;
constexpr uint64_t kDirectory = 10;

// "op inode", then the handle or the count where the request has one: "release 5 7",
// "forget 5 n=2".
std::string describe(const FakeRequest& request) {
  std::string text = request.op() + " " + std::to_string(request.json.value("inode", 0ull));
  if (request.json.contains("handle")) text += " " + std::to_string(request.json["handle"].get<uint64_t>());
  if (request.json.contains("n")) text += " n=" + std::to_string(request.json["n"].get<uint64_t>());
  return text;
}

// How the service goes away for a while.
enum class Outage {
  none,
  outOfDescriptors,  // it answers every request with EMFILE
  refused,           // nothing listens at the socket: the connection is refused
  hangingUp,         // it takes each connection and closes it without an answer
};

const char* nameOf(Outage outage) {
  switch (outage) {
    case Outage::none:
      return "none";
    case Outage::outOfDescriptors:
      return "EMFILE from the service";
    case Outage::refused:
      return "a refused connection";
    case Outage::hangingUp:
      return "a service that hangs up and comes back";
  }
  return "?";
}

// A fake service that answers like a healthy one (getattr with the node asked for, every
// other request with success) except while an outage lasts.
class FlakyService {
 public:
  FlakyService() {
    service.setHandler([outage = outage_, releaseFails = releaseFails_](const FakeRequest& request) {
      switch (outage->load()) {
        case Outage::outOfDescriptors:
          return FakeReply::failure(darwin::kEMFILE, 500);
        case Outage::hangingUp:
          return FakeReply::hangUp();
        default:
          break;
      }
      if (request.op() == "release" && releaseFails->load()) return FakeReply::failure(darwin::kEMFILE, 500);
      if (request.op() == "getattr") {
        const uint64_t inode = request.json.value("inode", 0ull);
        return FakeReply::success({{"node", nodeJSON(inode, 1, inode == kFile ? "file" : "dir")}});
      }
      return FakeReply::success();
    });
  }

  ~FlakyService() { end(); }

  void begin(Outage outage) {
    if (outage == Outage::refused) {
      // The listening socket moves aside; an unbound-for-listening socket takes its name.
      away_ = service.socketPath() + ".away";
      ASSERT_EQ(std::rename(service.socketPath().c_str(), away_.c_str()), 0) << strerror(errno);
      dead_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(dead_, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, service.socketPath().c_str(), sizeof address.sun_path - 1);
      ASSERT_EQ(::bind(dead_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    }
    outage_->store(outage);
  }

  void end() {
    if (dead_ >= 0) {
      ::close(dead_);
      dead_ = -1;
      ::unlink(service.socketPath().c_str());
      EXPECT_EQ(std::rename(away_.c_str(), service.socketPath().c_str()), 0) << strerror(errno);
    }
    outage_->store(Outage::none);
  }

  void setReleaseFails(bool fails) { releaseFails_->store(fails); }

  // Requests received from `from` on, described.
  std::vector<std::string> sentSince(size_t from) const {
    std::vector<std::string> result;
    auto requests = service.requests();
    for (size_t i = from; i < requests.size(); ++i) result.push_back(describe(requests[i]));
    return result;
  }

  FakeFileService service;

 private:
  std::shared_ptr<std::atomic<Outage>> outage_ = std::make_shared<std::atomic<Outage>>(Outage::none);
  std::shared_ptr<std::atomic<bool>> releaseFails_ = std::make_shared<std::atomic<bool>>(false);
  std::string away_;
  int dead_ = -1;
};

// A volume on a flaky service, with the root in its table and the operations the tests use.
struct FlakyVolume {
  explicit FlakyVolume(VolumeTiming timing = {})
      : volume(
            std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(flaky.service.configuration()),
                                            UUID::random(), false, std::move(timing))),
        root(volume->retain(node(1, 1, FileType::dir), 1, false)) {}

  FSError reclaim(const std::shared_ptr<FSItem>& item) {
    auto reply = testing::ErrorRecorder::make();
    volume->reclaimItem(item, reply->handler());
    return std::get<0>(reply->first());
  }
  FSError close(const std::shared_ptr<FSItem>& item) {
    auto reply = testing::ErrorRecorder::make();
    volume->closeItem(item, 0, reply->handler());
    return std::get<0>(reply->first());
  }
  // An operation the service answers (or not): the root's attributes.
  FSError attributes() {
    auto reply = testing::ReplyRecorder<std::optional<FSItemAttributes>, FSError>::make();
    volume->getAttributes(FSItemGetAttributesRequest(kFSItemAttributeType), root, reply->handler());
    return std::get<1>(reply->first());
  }
  void unmount() {
    auto reply = testing::ReplyRecorder<>::make();
    volume->unmount(reply->handler());
    reply->first();
  }

  FlakyService flaky;
  std::shared_ptr<VelmoraVolume> volume;
  std::shared_ptr<FSItem> root;
};

// Every kind of give-back, failed by every kind of outage: once the service is back, the
// first operation that succeeds brings what is owed back, and the unmount that follows
// sends only what the volume still legitimately holds.
TEST(OwedGiveBackTest, WhatAFailureLeftOwedGoesBackOnceTheServiceAnswersAgain) {
  struct Case {
    const char* name;
    // Sets the volume up and runs the operation that fails during the outage.
    std::function<FSError(FlakyVolume&)> failing;
    // Sent from the end of the outage on: the operation that succeeds, what was owed, and
    // the unmount's clearing.
    std::vector<std::string> expected;
    // Held after the owed give-backs, before the unmount.
    Access::Holdings held;
  } cases[] = {
      {"a closed file's handle whose release failed",
       [](FlakyVolume& t) {
         auto file = t.volume->retain(node(kFile, 1), 1, true);
         Access::setHandles(*t.volume, kFile, 7, 7);
         Access::setOpenModes(*t.volume, kFile, kFSOpenModeRead | kFSOpenModeWrite);
         return t.close(file);
       },
       {"getattr 1", "release 5 7", "forget 5 n=1"},
       {1, 0, 0}},
      {"a reclaimed file's handle whose release failed",
       [](FlakyVolume& t) {
         auto file = t.volume->retain(node(kFile, 1), 1, true);
         Access::setHandles(*t.volume, kFile, 7, std::nullopt);
         return t.reclaim(file);
       },
       {"getattr 1", "release 5 7", "forget 5 n=1"},
       {0, 0, 0}},
      {"a forget that failed",
       [](FlakyVolume& t) {
         auto file = t.volume->retain(node(kFile, 1), 1, true);
         t.volume->retain(node(kFile, 1), 1, true);
         return t.reclaim(file);
       },
       {"getattr 1", "forget 5 n=2"},
       {0, 0, 0}},
      {"a directory handle whose release failed",
       [](FlakyVolume& t) {
         auto directory = t.volume->retain(node(kDirectory, 1, FileType::dir), 1, true);
         Access::addDirectorySession(*t.volume, 4, kDirectory, 31);
         return t.reclaim(directory);
       },
       {"getattr 1", "releasedir 10 31", "forget 10 n=1"},
       {0, 0, 0}},
      {"the references of a listing in a given-up directory whose batchforget failed",
       [](FlakyVolume& t) {
         auto directory = t.volume->retain(node(kDirectory, 1, FileType::dir), 1, true);
         Access::addDirectorySession(*t.volume, 4, kDirectory, 31);
         DirectoryPage page;
         page.pendingForgets = {FSBridgeForget{21, 2}};
         page.cleanupFailed = true;
         t.volume->noteTransientReference(21);
         t.volume->noteTransientReference(21);
         Access::setDirectoryPage(*t.volume, 4, page);
         return t.reclaim(directory);
       },
       {"getattr 1", "releasedir 10 31", "forget 10 n=1", "forget 21 n=2"},
       {0, 0, 0}},
  };
  for (Outage outage : {Outage::outOfDescriptors, Outage::refused, Outage::hangingUp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", failed by " << nameOf(outage));
      FlakyVolume t;
      t.flaky.begin(outage);
      EXPECT_NE(c.failing(t), std::nullopt);
      expectSettled(*t.volume);
      t.flaky.end();

      const size_t restored = t.flaky.service.requestCount();
      EXPECT_EQ(t.attributes(), std::nullopt);
      expectSettled(*t.volume);
      EXPECT_EQ(Access::holdings(*t.volume), c.held);
      EXPECT_EQ(Access::pendingHandleCount(*t.volume), 0u);
      t.unmount();
      EXPECT_EQ(t.flaky.sentSince(restored), c.expected);
      EXPECT_EQ(Access::holdings(*t.volume), Access::Holdings{});
    }
  }
}

// A directory the platform gave up while a listing of it was open keeps its reference only
// as long as that listing: when its last session ends (here retired as idle by the next
// listing), the reference goes back at once, not at the unmount.
TEST(OwedGiveBackTest, AGivenUpDirectoryIsForgottenWhenItsLastListingEnds) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  VolumeTiming timing;
  timing.clock = [now] { return VolumeTiming::Clock::time_point(std::chrono::seconds(now->load())); };
  FlakyVolume t(timing);
  auto directory = t.volume->retain(node(kDirectory, 1, FileType::dir), 1, true);
  Access::addDirectorySession(*t.volume, 4, kDirectory, 31);  // last used at time 0

  // The reclaim cannot end the listing: the service hangs up on that one "releasedir".
  t.flaky.service.enqueue(FakeReply::hangUp());
  EXPECT_NE(t.reclaim(directory), std::nullopt);
  expectSettled(*t.volume);
  ASSERT_TRUE(Access::entry(*t.volume, kDirectory));
  EXPECT_TRUE(Access::entry(*t.volume, kDirectory)->reclaimed);
  EXPECT_EQ(Access::directorySessionCount(*t.volume), 1u);

  // A listing of the root an hour later retires the idle session first.
  now->store(3600);
  const size_t before = t.flaky.service.requestCount();
  t.flaky.service.enqueue(FakeReply::success());                  // releasedir
  t.flaky.service.enqueue(FakeReply::success({{"handle", 77}}));  // opendir
  t.flaky.service.enqueue(FakeReply::success({{"entries", nlohmann::json::array()}, {"eof", true}}));
  auto packer = std::make_shared<testing::ListingPacker>(100);
  auto listed = testing::ReplyRecorder<FSDirectoryVerifier, FSError>::make();
  t.volume->enumerateDirectory(t.root, 0, 0, FSItemGetAttributesRequest(kFSItemAttributeType), packer,
                               listed->handler());
  EXPECT_EQ(std::get<1>(listed->first()), std::nullopt);
  expectSettled(*t.volume);

  EXPECT_EQ(t.flaky.sentSince(before),
            (std::vector<std::string>{"releasedir 10 31", "opendir 1", "readdir 1 77", "releasedir 1 77",
                                      "forget 10 n=1"}));
  EXPECT_FALSE(Access::entry(*t.volume, kDirectory));
  EXPECT_EQ(Access::holdings(*t.volume), Access::Holdings{});
}

// The give-backs run after the operation that brought them about has been answered, in
// rounds of a bounded size; a give-back that still fails ends its round at once.
TEST(OwedGiveBackTest, OwedGiveBacksRunInBoundedRoundsAfterTheTriggeringReply) {
  FlakyVolume t;
  constexpr uint64_t kFiles = 40;
  std::vector<std::shared_ptr<FSItem>> files;
  for (uint64_t i = 0; i < kFiles; ++i) {
    files.push_back(t.volume->retain(node(100 + i, 1), 1, true));
    Access::setHandles(*t.volume, 100 + i, 1000 + i, std::nullopt);
    Access::setOpenModes(*t.volume, 100 + i, kFSOpenModeRead);
  }
  t.flaky.setReleaseFails(true);
  for (const auto& file : files) EXPECT_NE(t.close(file), std::nullopt);
  expectSettled(*t.volume);
  EXPECT_EQ(Access::pendingHandleCount(*t.volume), kFiles);

  // The service answers, but still refuses releases: one attempt per round, not forty.
  size_t before = t.flaky.service.requestCount();
  EXPECT_EQ(t.attributes(), std::nullopt);
  expectSettled(*t.volume);
  EXPECT_EQ(t.flaky.sentSince(before), (std::vector<std::string>{"getattr 1", "release 100 1000"}));

  // Releases answered again, but slowly: the triggering reply does not wait for them.
  t.flaky.setReleaseFails(false);
  std::promise<void> answerReleases;
  auto answered = answerReleases.get_future().share();
  t.flaky.service.setHandler([answered](const FakeRequest& request) {
    if (request.op() == "release") answered.wait_for(std::chrono::seconds(20));
    if (request.op() == "getattr") return FakeReply::success({{"node", nodeJSON(1, 1, "dir")}});
    return FakeReply::success();
  });
  before = t.flaky.service.requestCount();
  auto reply = testing::ReplyRecorder<std::optional<FSItemAttributes>, FSError>::make();
  t.volume->getAttributes(FSItemGetAttributesRequest(kFSItemAttributeType), t.root, reply->handler());
  EXPECT_EQ(std::get<1>(reply->first(std::chrono::seconds(10))), std::nullopt);
  answerReleases.set_value();
  expectSettled(*t.volume);

  // Every handle exactly once, over rounds of at most kMaximumSettledPerRound.
  std::vector<std::string> expected{"getattr 1"};
  for (uint64_t i = 0; i < kFiles; ++i) {
    expected.push_back("release " + std::to_string(100 + i) + " " + std::to_string(1000 + i));
  }
  EXPECT_EQ(t.flaky.sentSince(before), expected);
  EXPECT_EQ(Access::pendingHandleCount(*t.volume), 0u);
}

}  // namespace
}  // namespace velmora
