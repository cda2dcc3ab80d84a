/*
 * Exercises how a volume gives lookup references back to the service once the platform has given
 * an item up. The tests build the volume's table directly: retain adds entries and counts lookups,
 * and the test access helpers set reclaimed marks, handles, sessions and parents. They then call
 * reclaimIfUnreferenced or reclaimItem and compare the requests that reached the fake service with
 * the entries left in the table. An entry goes once it is marked reclaimed and no handle, child or
 * directory session needs it, and its departure can free its parent, so the walk continues upward.
 * The last test checks the same rules on a random workload.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "fskit/bridge/FSBridgeError.h"
#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::FakeFileService;
using testing::FakeReply;
using testing::FakeRequest;
using testing::node;
using testing::requestsWithOp;

// (inode, n) of every "forget" the service received, in order.
std::vector<std::pair<uint64_t, uint64_t>> forgets(const FakeFileService& service) {
  // A field absent from the request reads as 0, so a malformed forget shows up as a wrong pair in
  // the comparison instead of ending the test with an exception.
  std::vector<std::pair<uint64_t, uint64_t>> result;
  for (const FakeRequest& request : requestsWithOp(service, "forget")) {
    result.emplace_back(request.json.value("inode", 0ull), request.json.value("n", 0ull));
  }
  return result;
}

// Gives each test a volume whose table holds the root, inode 1, as its own parent. The root gets
// no lookup reference, because the last argument of retain says whether the call counts as a
// lookup.
class ReclaimTest : public ::testing::Test {
 protected:
  void SetUp() override { volume->retain(node(1, 1, FileType::dir), 1, false); }

  // Looks a node up `times` times in `parent`, as successful lookups would.
  void lookUp(uint64_t inode, uint64_t parent, int times, FileType type = FileType::file) {
    // Each pass adds one reference to the same entry, so after three passes the forget has to
    // carry n = 3.
    for (int i = 0; i < times; ++i) volume->retain(node(inode, 1, type), parent, true);
  }

  // The service has to be declared before the volume: the volume's initializer reads its
  // configuration, and members are destroyed in reverse order, so the volume goes while the
  // service still exists.
  FakeFileService service;
  std::shared_ptr<VelmoraVolume> volume = std::make_shared<VelmoraVolume>(
      std::make_shared<FSBridgeClient>(service.configuration()), UUID::random(), false);
};

// The count travels in the request's n field, so three lookups cost one forget with n = 3, not
// three requests. With a count of 0 there is nothing to give back: the entry leaves the table and
// the service hears nothing.
TEST_F(ReclaimTest, AnUnusedReclaimedEntryIsForgottenWithItsWholeCountInOneRequest) {
  struct Case {
    const char* name;
    int lookups;
    std::vector<std::pair<uint64_t, uint64_t>> expected;
  } cases[] = {
      {"looked up three times", 3, {{5, 3}}},
      {"looked up once", 1, {{5, 1}}},
      {"never looked up (count 0)", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileService fresh;
    auto subject = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                                   UUID::random(), false);
    // This call creates the entry and counts as the first lookup unless the case wants none; the
    // loop below starts at 1 to make up the rest. For three lookups that is 1 + 2, and for zero
    // the entry exists with a count of 0.
    subject->retain(node(5, 1), 1, c.lookups > 0);
    for (int i = 1; i < c.lookups; ++i) subject->retain(node(5, 1), 1, true);
    Access::setReclaimed(*subject, 5);

    subject->reclaimIfUnreferenced(5);

    EXPECT_EQ(forgets(fresh), c.expected);
    // The total request count also rules out requests of other kinds, which the forget list above
    // would not show.
    EXPECT_EQ(fresh.requestCount(), c.expected.size());
    EXPECT_FALSE(Access::entry(*subject, 5));
  }
}

// Each case leaves one reason to keep inode 5, the first by not marking it reclaimed and the
// others by marking it and adding a single user. One reason is enough to hold back both the
// request and the removal.
TEST_F(ReclaimTest, AnEntryStillInUseIsNotForgotten) {
  struct Case {
    const char* name;
    std::function<void(VelmoraVolume&)> arrange;
  } cases[] = {
      {"not reclaimed", [](VelmoraVolume&) {}},
      {"reclaimed, read handle", [](VelmoraVolume& v) {
         Access::setReclaimed(v, 5);
         // The handle arguments are the read handle, then the write handle; each is tested alone
         // because either one must keep the entry.
         Access::setHandles(v, 5, 9, std::nullopt);
       }},
      {"reclaimed, write handle", [](VelmoraVolume& v) {
         Access::setReclaimed(v, 5);
         Access::setHandles(v, 5, std::nullopt, 9);
       }},
      {"reclaimed, a child entry", [](VelmoraVolume& v) {
         Access::setReclaimed(v, 5);
         v.retain(node(6, 1), 5, true);
       }},
      {"reclaimed, a directory session", [](VelmoraVolume& v) {
         Access::setReclaimed(v, 5);
         // The arguments are the session id, the directory's inode and the service's directory
         // handle.
         Access::addDirectorySession(v, 2, 5, 11);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFileService fresh;
    auto subject = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(fresh.configuration()),
                                                   UUID::random(), false);
    // Inode 5 is a directory in all cases so that the same entry can take a child or a session.
    // The one counted lookup is what must still be there at the end.
    subject->retain(node(5, 1, FileType::dir), 1, true);
    c.arrange(*subject);

    subject->reclaimIfUnreferenced(5);

    EXPECT_EQ(fresh.requestCount(), 0u);
    // An assertion rather than an expectation, because the next line dereferences the entry.
    ASSERT_TRUE(Access::entry(*subject, 5));
    EXPECT_EQ(Access::entry(*subject, 5)->lookupReferences, 1u);
  }
}

// Parents given up early have to wait for their children, and the last child to go releases the
// whole chain in one call, from the bottom up.
TEST_F(ReclaimTest, AChildIsForgottenBeforeTheParentsThatWaitedForIt) {
  // 1 <- 10 (dir, 2 refs) <- 20 (dir, 1 ref) <- 30 (file, 4 refs); 11 stays live beside 10.
  lookUp(10, 1, 2, FileType::dir);
  lookUp(11, 1, 1);
  lookUp(20, 10, 1, FileType::dir);
  lookUp(30, 20, 4);
  Access::setReclaimed(*volume, 10);
  Access::setReclaimed(*volume, 20);

  // Inode 10 is held by 20, and 20 by 30, so neither call may send anything. What remains of them
  // is the reclaimed mark, which the later walk relies on to know that these directories may go
  // too.
  volume->reclaimIfUnreferenced(10);
  volume->reclaimIfUnreferenced(20);
  EXPECT_EQ(service.requestCount(), 0u);

  Access::setReclaimed(*volume, 30);
  // Removing 30 leaves 20 without children, and removing 20 does the same for 10, so this single
  // call sends three forgets.
  volume->reclaimIfUnreferenced(30);

  using Forgets = std::vector<std::pair<uint64_t, uint64_t>>;
  // The order is part of the check, and each pair carries that entry's own count: 4 for the file,
  // then 1 and 2 for the directories.
  EXPECT_EQ(forgets(service), (Forgets{{30, 4}, {20, 1}, {10, 2}}));
  EXPECT_FALSE(Access::entry(*volume, 10));
  EXPECT_FALSE(Access::entry(*volume, 20));
  EXPECT_FALSE(Access::entry(*volume, 30));
  EXPECT_TRUE(Access::entry(*volume, 11));
  // The walk stopped at the root, which is not reclaimed and names itself as parent.
  EXPECT_TRUE(Access::entry(*volume, 1));
}

// The entry may leave the table only after the service accepted the forget. If it were dropped on
// failure, the three references would be lost to the volume while the service still counted them.
TEST_F(ReclaimTest, AFailedForgetKeepsTheEntryAndItsCountForTheNextWalk) {
  lookUp(10, 1, 3, FileType::dir);
  Access::setReclaimed(*volume, 10);
  // The queued reply answers the next request, which is the forget for inode 10.
  service.enqueue(FakeReply::failure(darwin::kEIO));

  EXPECT_THROW(volume->reclaimIfUnreferenced(10), FSBridgeError);
  ASSERT_TRUE(Access::entry(*volume, 10));
  EXPECT_TRUE(Access::entry(*volume, 10)->reclaimed);
  EXPECT_EQ(Access::entry(*volume, 10)->lookupReferences, 3u);

  // A child found and given up later walks up to the directory and gives its references
  // back again, with the same count.
  lookUp(20, 10, 1);
  // Only the child is marked here; inode 10 still carries the mark from before the failed attempt,
  // and finding the child in it did not clear that mark.
  Access::setReclaimed(*volume, 20);
  volume->reclaimIfUnreferenced(20);

  using Forgets = std::vector<std::pair<uint64_t, uint64_t>>;
  // The service records a request whether or not it succeeds, so the failed attempt is the first
  // pair and the repeated one the last.
  EXPECT_EQ(forgets(service), (Forgets{{10, 3}, {20, 1}, {10, 3}}));
  EXPECT_FALSE(Access::entry(*volume, 10));
  EXPECT_FALSE(Access::entry(*volume, 20));
}

// A walk is not undone as a whole: steps that succeeded stay done, and the step that failed leaves
// its own entry intact.
TEST_F(ReclaimTest, AFailureHigherUpTheWalkIsPassedOnAfterTheChildLeft) {
  lookUp(10, 1, 2, FileType::dir);
  lookUp(20, 10, 1);
  Access::setReclaimed(*volume, 10);
  Access::setReclaimed(*volume, 20);
  // Replies are used in the order they were queued, so the success answers the forget for 20 and
  // the failure the one for its parent 10.
  service.enqueue(FakeReply::success());
  service.enqueue(FakeReply::failure(darwin::kEIO));

  EXPECT_THROW(volume->reclaimIfUnreferenced(20), FSBridgeError);
  EXPECT_FALSE(Access::entry(*volume, 20));
  ASSERT_TRUE(Access::entry(*volume, 10));
  EXPECT_EQ(Access::entry(*volume, 10)->lookupReferences, 2u);
  // With the child gone nothing holds inode 10 any more, so a later walk that reaches it can try
  // again with the same two references.
  EXPECT_TRUE(Access::isUnreferenced(*volume, 10));
}

// Moving a child has to take it off the old parent's account and put it on the new one's.
// Otherwise the old directory would be kept for good, or the new one forgotten while it still has
// a child.
TEST_F(ReclaimTest, AnEntryMovedAwayNoLongerKeepsItsFormerDirectory) {
  lookUp(10, 1, 1, FileType::dir);
  lookUp(11, 1, 1, FileType::dir);
  lookUp(20, 10, 1);
  Access::setReclaimed(*volume, 10);
  volume->reclaimIfUnreferenced(10);
  EXPECT_EQ(service.requestCount(), 0u);

  // As a rename moves it, and as a later lookup in another directory finds it.
  Access::reparent(*volume, 20, 11);
  EXPECT_TRUE(Access::isUnreferenced(*volume, 10));
  // Moving the child back must make the directory referenced again, which shows that the account
  // follows the move in both directions.
  Access::reparent(*volume, 20, 10);
  EXPECT_FALSE(Access::isUnreferenced(*volume, 10));
  // A lookup that finds a known inode under another parent moves the entry as well as counting a
  // reference.
  volume->retain(node(20, 1), 11, true);
  EXPECT_TRUE(Access::isUnreferenced(*volume, 10));

  // Moving the child away sent no forget by itself; the directory leaves when it is next examined.
  // Inode 20 was not given up, so it stays and is absent from the list.
  volume->reclaimIfUnreferenced(10);
  using Forgets = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(forgets(service), (Forgets{{10, 1}}));
}

// Follows the platform's entry point, reclaimItem, which first releases what the item holds open
// and then runs the walk. Handles have to go first because an entry with a handle still counts as
// in use.
TEST_F(ReclaimTest, ReclaimItemReleasesHandlesFirstThenForgetsChildBeforeParent) {
  lookUp(10, 1, 2, FileType::dir);
  auto file = volume->retain(node(20, 1), 10, true);
  volume->retain(node(20, 1), 10, true);
  volume->retain(node(20, 1), 10, true);
  Access::setHandles(*volume, 20, 7, 8);
  // The uncounted retain fetches the directory's item without adding a reference, so its forget
  // still carries 2.
  auto directory = std::dynamic_pointer_cast<FSItem>(volume->retain(node(10, 1, FileType::dir), 1, false));

  Access::addDirectorySession(*volume, 4, 10, 31);
  auto reclaimDirectory = testing::ErrorRecorder::make();
  volume->reclaimItem(directory, reclaimDirectory->handler());
  EXPECT_EQ(std::get<0>(reclaimDirectory->first()), std::nullopt);
  EXPECT_EQ(requestsWithOp(service, "releasedir").size(), 1u);  // its session ended
  EXPECT_TRUE(requestsWithOp(service, "forget").empty());        // kept for its child

  auto reclaimFile = testing::ErrorRecorder::make();
  volume->reclaimItem(file, reclaimFile->handler());
  EXPECT_EQ(std::get<0>(reclaimFile->first()), std::nullopt);

  std::vector<std::string> sent;
  for (const FakeRequest& request : service.requests()) {
    // A forget has no handle field, so its count is printed in that place: "release 20 7" names a
    // handle, "forget 20 3" a count.
    sent.push_back(request.op() + " " + std::to_string(request.json.value("inode", 0ull)) + " " +
                   std::to_string(request.json.value("handle", request.json.value("n", 0ull))));
  }
  // Handle 7 is the read handle and is simply released, while write handle 8 is flushed before its
  // release. The directory's forget comes last, although the directory was reclaimed first.
  EXPECT_EQ(sent, (std::vector<std::string>{"releasedir 10 31", "release 20 7", "flush 20 8", "release 20 8", "forget 20 3",
                                            "forget 10 2"}));
  EXPECT_FALSE(Access::entry(*volume, 20));
  EXPECT_FALSE(Access::entry(*volume, 10));
  testing::expectSettled(*volume);
}

// Covers the two situations in which reclaimItem must answer without an error and leave the table
// alone: an item the table does not hold, and a session that is closing.
TEST_F(ReclaimTest, ReclaimItemAnswersSuccessWithoutRequestsWhenThereIsNothingToDo) {
  lookUp(5, 1, 1);
  auto item = volume->retain(node(5, 1), 1, false);
  // Built directly and not through retain, so the table has no entry for inode 6.
  auto stranger = std::make_shared<VelmoraItem>(6, 1);
  struct Case {
    const char* name;
    std::shared_ptr<FSItem> item;
    bool closing;
  } cases[] = {
      {"an item no longer in the table", stranger, false},
      {"the session is closing", item, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Access::setClosing(*volume, c.closing);
    auto reply = testing::ErrorRecorder::make();
    volume->reclaimItem(c.item, reply->handler());
    EXPECT_EQ(std::get<0>(reply->first()), std::nullopt);
    EXPECT_EQ(service.requestCount(), 0u);
    ASSERT_TRUE(Access::entry(*volume, 5));
    // The closing case passes the item of this very entry, so a mark set before the closing check
    // would show here.
    EXPECT_FALSE(Access::entry(*volume, 5)->reclaimed);
  }
  Access::setClosing(*volume, false);
  testing::expectSettled(*volume);
}

// When the handle cannot be released, the error goes to the caller and the walk is not started.
// The mark and the count survive, so the entry can still be given up later.
TEST_F(ReclaimTest, AFailedReleaseIsAnsweredAndKeepsTheEntryReclaimedWithItsReferences) {
  auto item = volume->retain(node(5, 1), 1, true);
  Access::setHandles(*volume, 5, 7, std::nullopt);
  service.enqueue(FakeReply::failure(darwin::kEIO));

  auto reply = testing::ErrorRecorder::make();
  volume->reclaimItem(item, reply->handler());
  EXPECT_EQ(std::get<0>(reply->first()), PlatformError::posix(darwin::kEIO));
  ASSERT_TRUE(Access::entry(*volume, 5));
  EXPECT_TRUE(Access::entry(*volume, 5)->reclaimed);
  EXPECT_EQ(Access::entry(*volume, 5)->lookupReferences, 1u);
  EXPECT_TRUE(requestsWithOp(service, "forget").empty());
  testing::expectSettled(*volume);
}

// The counts must give the same answer as scanning the tables, whatever order retains,
// renames, sessions, handles and reclaims come in; and every reference granted must end
// either given back or still counted in an entry.
TEST_F(ReclaimTest, CountsAnswerLikeTheScanOnARandomWorkload) {
  // A fresh seed each run covers new sequences; the trace prints it with a failure, and putting
  // that number here repeats the same sequence of choices.
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

  // Atomic because the handler that uses these two values can run on the service's threads while
  // the test thread writes or reads them.
  std::atomic<bool> forgetFails{false};
  std::atomic<uint64_t> givenBack{0};
  service.setHandler([&](const FakeRequest& request) {
    if (request.op() == "forget") {
      if (forgetFails.load()) return FakeReply::failure(darwin::kEIO);
      // Counted only when the forget is answered with success; after a failure the references must
      // still be in the entry, and counting them here too would upset the final balance.
      givenBack += request.json.value("n", 0ull);
    }
    return FakeReply::success();
  });

  uint64_t granted = 0;
  uint64_t nextInode = 2;
  uint64_t nextSession = 1;
  // Inodes stay in this set after their entries are gone, which is why a parent has to be chosen
  // through liveDirectory.
  std::set<uint64_t> directories{1};
  std::map<uint64_t, uint64_t> sessions;  // id -> inode
  // Needs a non-empty container, as the remainder by a size of zero is undefined. It returns a
  // copy, so the session picked below stays valid after its map element is erased.
  auto pick = [&](const auto& values) {
    auto it = values.begin();
    std::advance(it, random() % values.size());
    return *it;
  };
  // There is a live directory to choose at every step, since the workload does not give up the
  // root.
  auto liveDirectory = [&] {
    std::vector<uint64_t> live;
    for (uint64_t inode : directories) {
      if (Access::entry(*volume, inode)) live.push_back(inode);
    }
    return pick(live);
  };

  size_t largestTable = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    const std::vector<uint64_t> inodes = Access::inodes(*volume);
    const uint64_t any = pick(inodes);
    // Values 0 to 4 change the tables and 5 to 7 reach the default branch, so about three steps in
    // eight give an item up.
    switch (random() % 8) {
      case 0: {  // a new entry found in a live directory
        const bool isDirectory = chance(40);
        const uint64_t inode = nextInode++;
        volume->retain(node(inode, 1, isDirectory ? FileType::dir : FileType::file), liveDirectory(), true);
        if (isDirectory) directories.insert(inode);
        granted += 1;
        break;
      }
      case 1:  // found again, possibly in another directory
        if (any != 1) {
          volume->retain(node(any, 1, directories.count(any) ? FileType::dir : FileType::file),
                         chance(50) ? Access::entry(*volume, any)->parent : liveDirectory(), true);
          granted += 1;
        }
        break;
      case 2:  // renamed into another directory
        // A rename changes the parent but is no lookup, so granted stays as it is.
        if (any != 1) Access::reparent(*volume, any, liveDirectory());
        break;
      case 3:  // a directory session starts or ends
        // Entries that are files also fall through to the branch that ends a session, which keeps
        // the number of open sessions down.
        if (chance(60) && directories.count(any)) {
          Access::addDirectorySession(*volume, nextSession, any, nextSession);
          sessions[nextSession] = any;
          nextSession += 1;
        } else if (!sessions.empty()) {
          const auto [id, inode] = pick(sessions);
          Access::eraseDirectorySession(*volume, id);
          sessions.erase(id);
        }
        break;
      case 4:  // a handle opened or released
        if (!directories.count(any)) {
          const bool open = chance(50);
          Access::setHandles(*volume, any, open ? std::optional<uint64_t>(any) : std::nullopt, std::nullopt);
        }
        break;
      default: {  // the platform gives an item up
        if (any == 1) break;
        Access::setReclaimed(*volume, any);
        // The failure can hit the chosen entry or an ancestor further up the walk. An exception is
        // accepted only while failures are switched on, but switching them on need not cause one,
        // as the entry may still be in use.
        forgetFails = chance(10);
        try {
          volume->reclaimIfUnreferenced(any);
        } catch (const FSBridgeError&) {
          EXPECT_TRUE(forgetFails.load());
        }
        forgetFails = false;
        break;
      }
    }

    largestTable = std::max(largestTable, Access::itemCount(*volume));
    for (uint64_t inode : Access::inodes(*volume)) {
      // Every entry is compared after each step, so a count that drifts is caught at the step that
      // caused it, with the step and inode in the message.
      ASSERT_EQ(Access::isUnreferenced(*volume, inode), Access::isUnreferencedByScan(*volume, inode))
          << "inode " << inode;
    }
  }

  // For example, with 10 references granted and forgets accepted for 7, the entries left must hold
  // 3 between them.
  EXPECT_EQ(granted, givenBack.load() + Access::totalLookupReferences(*volume));
  // The workload did reach the interesting states.
  EXPECT_GT(requestsWithOp(service, "forget").size(), 50u);
  // Without these lower bounds a run that hardly built a table or hardly forgot anything would
  // pass too.
  EXPECT_GT(largestTable, 10u);
}

}  // namespace
}  // namespace velmora
