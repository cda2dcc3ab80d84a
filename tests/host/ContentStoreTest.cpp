// The content store's batches against a scripted downloader: requests that arrive while a
// download runs share the next one, waits end at their deadline, a failure reaches every
// waiter of its batch and the observer with its whole reason, repositories do not wait
// for each other.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "host/ContentStore.h"
#include "host/git/GitRepository.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using Clock = std::chrono::steady_clock;

// Left-pads the decimal digits with 'a' to 40 characters, the length of a SHA-1 id, and each
// character stays a hex digit: oid(12) is 38 times 'a' followed by "12". Different numbers give
// different ids.
std::string oid(int n) {
  std::string text = std::to_string(n);
  return std::string(40 - text.size(), 'a') + text;
}

// Writes "content of OID" for each id it is asked for, once let through; records each
// call; fails while `failWith` is set.
class ScriptedDownloader {
 public:
  // The call is recorded before it blocks, so waitForCalls() sees a download that has begun but is
  // not let through yet. The deadline parameter is ignored: a call for an id that is not open
  // hangs until open(id), which is how the tests get a stuck download.
  void operator()(const std::string& id, const std::vector<std::string>& oids, const std::string& folder,
                  const ContentStore::Progress& progress, ContentSource::Deadline) {
    std::unique_lock lock(mutex_);
    calls_.push_back({id, std::set<std::string>(oids.begin(), oids.end())});
    changed_.notify_all();
    // Waiting releases the mutex, so the test can still call open(), failWith() and calls(). An
    // opened id stays open, and later downloads of it pass straight through.
    changed_.wait(lock, [&] { return open_.count(id) > 0; });
    // Read after the wait: what counts is the outcome set when the download is let through, not
    // when it began.
    if (failWith_) throw GitFailure(failWith_->first, failWith_->second);
    uint64_t blobs = 0;
    for (const std::string& oid : oids) {
      if (!writeContent_) break;
      std::ofstream(folder + "/" + oid) << "content of " << oid;
      ++blobs;
      // Reports running totals with a made-up 10 bytes per blob, so three ids give (1, 10), (2,
      // 20), (3, 30). The mutex is held here, so a progress callback must not call back into this
      // object.
      progress(blobs, blobs * 10);
    }
  }

  void open(const std::string& id) {
    std::lock_guard lock(mutex_);
    open_.insert(id);
    changed_.notify_all();
  }
  void failWith(std::string summary, std::string details) {
    std::lock_guard lock(mutex_);
    failWith_.emplace(std::move(summary), std::move(details));
  }
  // With writeContent false, the call returns normally but leaves no file behind.
  void succeed(bool writeContent = true) {
    std::lock_guard lock(mutex_);
    failWith_.reset();
    writeContent_ = writeContent;
  }
  // Counts calls for all ids since construction. A failed ASSERT leaves only this helper; the
  // calling test goes on with the failure recorded.
  void waitForCalls(size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; }));
  }
  std::vector<std::pair<std::string, std::set<std::string>>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> open_;
  std::optional<std::pair<std::string, std::string>> failWith_;
  bool writeContent_ = true;
  std::vector<std::pair<std::string, std::set<std::string>>> calls_;
};

// The store is declared last and so destroyed first: its callbacks use the downloader, the mutex
// and the batches, which must outlive it.
struct StoreFixture {
  testing::TemporaryDirectory folder;
  ScriptedDownloader downloader;
  std::mutex observed;
  std::vector<std::pair<std::string, std::optional<std::pair<std::string, std::string>>>> batches;
  ContentStore store{folder.path(),
                     [this](const std::string& id, const std::vector<std::string>& oids, const std::string& contents,
                            const ContentStore::Progress& progress, ContentSource::Deadline deadline) {
                       downloader(id, oids, contents, progress, deadline);
                       return ContentStore::Finish{};
                     },
                     [this](const std::string& id, const std::optional<std::pair<std::string, std::string>>& failure) {
                       std::lock_guard lock(observed);
                       batches.emplace_back(id, failure);
                     }};

  // Reads on a thread of its own; get() returns the path or rethrows what content() threw. The
  // deadline is computed when that thread runs, not when readLater() is called.
  std::future<std::string> readLater(const std::string& id, const std::string& oid,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    return std::async(std::launch::async, [this, id, oid, wait] { return store.content(id, oid, Clock::now() + wait); });
  }
};

TEST(ContentStoreTest, RequestsArrivingDuringADownloadShareTheNextOne) {
  StoreFixture f;
  auto first = f.readLater("o/n", oid(1));
  f.downloader.waitForCalls(1);
  std::vector<std::future<std::string>> waiting;
  for (int n = 2; n <= 6; ++n) waiting.push_back(f.readLater("o/n", oid(n)));
  waiting.push_back(f.readLater("o/n", oid(2)));  // the same content twice: fetched once
  // Gives all six readers time to ask while the first download is held. One that came after open()
  // could need a third download and break the count of two below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(f.downloader.calls().size(), 1u);  // nobody started a download of their own
  f.downloader.open("o/n");

  EXPECT_EQ(first.get(), f.folder.file("o/n/" + oid(1)));
  for (auto& path : waiting) {
    std::ifstream content(path.get());
    EXPECT_TRUE(content.good());
  }
  const auto calls = f.downloader.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, std::set<std::string>{oid(1)});
  EXPECT_EQ(calls[1].second, (std::set<std::string>{oid(2), oid(3), oid(4), oid(5), oid(6)}));

  // Held contents are served without a download, and their sizes are known.
  EXPECT_EQ(f.store.content("o/n", oid(3), Clock::now()), f.folder.file("o/n/" + oid(3)));
  EXPECT_EQ(f.store.heldSize("o/n", oid(3)), std::string("content of " + oid(3)).size());
  EXPECT_EQ(f.store.heldSize("o/n", oid(9)), std::nullopt);
  // "content of " is 11 characters and an id 40, so each file has 51 bytes and the six of them
  // 306. The second request for oid(2) adds nothing.
  EXPECT_EQ(f.store.heldBytes("o/n"), 6 * std::string("content of " + oid(3)).size());
  EXPECT_EQ(f.downloader.calls().size(), 2u);
  f.store.forget("o/n");
  EXPECT_EQ(f.store.heldBytes("o/n"), 0u);
  EXPECT_EQ(f.store.heldSize("o/n", oid(3)), std::nullopt);
}

TEST(ContentStoreTest, AWaitEndsAtItsDeadlineAndOtherRepositoriesDoNotWait) {
  StoreFixture f;
  // o/slow has not been opened, so only the reader's own 200 ms can end this wait.
  auto stuck = f.readLater("o/slow", oid(1), std::chrono::milliseconds(200));
  const auto started = Clock::now();
  EXPECT_THROW(stuck.get(), ContentUnavailable);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));

  // o/slow's download still hangs; o/fast is served meanwhile.
  f.downloader.open("o/fast");
  EXPECT_EQ(f.store.content("o/fast", oid(2), Clock::now() + std::chrono::seconds(10)), f.folder.file("o/fast/" + oid(2)));

  f.downloader.open("o/slow");
  // A reader that gave up does not spoil the content for later ones: once the download is let
  // through, the same id is served.
  EXPECT_EQ(f.readLater("o/slow", oid(1)).get(), f.folder.file("o/slow/" + oid(1)));
}

TEST(ContentStoreTest, AFailureWakesEveryWaiterOfItsBatchAndKeepsTheWholeReason) {
  StoreFixture f;
  // Set before anything is opened and left set, so the batch of oid(1) and the following batch of
  // oid(2) and oid(3) both fail.
  f.downloader.failWith("fetching 3 objects failed", "fatal: the remote end hung up unexpectedly\nline two");
  auto first = f.readLater("o/n", oid(1));
  f.downloader.waitForCalls(1);
  auto second = f.readLater("o/n", oid(2));
  auto third = f.readLater("o/n", oid(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.downloader.open("o/n");
  for (auto* waiter : {&first, &second, &third}) {
    try {
      waiter->get();
      ADD_FAILURE() << "a content was served from a failed download";
    } catch (const ContentUnavailable& error) {
      // Waiters get only the summary; the details are checked through the observer below.
      EXPECT_STREQ(error.what(), "fetching 3 objects failed");
    }
  }
  {
    std::lock_guard lock(f.observed);
    // Three waiters but two reports, one for each batch. Nothing waits for the second entry, so
    // the observer has to have been called before the waiters wake.
    ASSERT_EQ(f.batches.size(), 2u);
    for (const auto& [id, failure] : f.batches) {
      EXPECT_EQ(id, "o/n");
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->second, "fatal: the remote end hung up unexpectedly\nline two");
    }
  }

  // A download that claims success but brings nothing is no content either.
  f.downloader.succeed(/*writeContent=*/false);
  EXPECT_THROW(f.readLater("o/n", oid(1)).get(), ContentUnavailable);
  // And the next good one serves.
  f.downloader.succeed();
  EXPECT_EQ(f.readLater("o/n", oid(1)).get(), f.folder.file("o/n/" + oid(1)));
  // An id that would lead out of the repository's folder is refused with the same exception as
  // content that cannot be had.
  EXPECT_THROW(f.store.content("o/n", "../../etc/passwd", Clock::now()), ContentUnavailable);
}

TEST(ContentStoreTest, AKeepIsABatchOfItsOwnWithProgressAndReadsWaitForTheNextOne) {
  StoreFixture f;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto keep = std::async(std::launch::async, [&] {
    f.store.download("o/n", {oid(1), oid(2), oid(3)}, [&](uint64_t blobs, uint64_t bytes) { progress.emplace_back(blobs, bytes); },
                     Clock::now() + std::chrono::seconds(10));
  });
  // Once the keep's download has begun, oid(4) can no longer join its batch.
  f.downloader.waitForCalls(1);
  auto read = f.readLater("o/n", oid(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.downloader.open("o/n");
  // progress is filled while the keep runs and is read only after this get(), so it needs no lock.
  keep.get();
  read.get();
  const auto calls = f.downloader.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].second, (std::set<std::string>{oid(1), oid(2), oid(3)}));
  EXPECT_EQ(calls[1].second, std::set<std::string>{oid(4)});
  // The exact list also shows that the download of oid(4) did not report to the keep's callback,
  // which would have added another (1, 10).
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 10}, {2, 20}, {3, 30}}));
}

}  // namespace
}  // namespace velmora::host
