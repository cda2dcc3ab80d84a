// The task pool behind every operation: it grows on demand, so tasks that wait for each
// other never wait for a pool thread, and its threads are reused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fskit/Task.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Forty tasks that each wait until all forty have started: a pool that made a task wait
// for a thread held by a waiting task would never let the last one start. Done twice, so
// the second round runs on threads the first one left idle.
TEST(TaskPoolTest, TasksThatWaitForEachOtherAllRun) {
  constexpr int kTasks = 40;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    std::atomic<int> sawEveryone{0};
    std::vector<std::shared_ptr<Task>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(Task::start([&](std::stop_token) {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        if (changed.wait_for(lock, 30s, [&] { return started == kTasks; })) sawEveryone.fetch_add(1);
      }));
    }
    for (auto& task : tasks) EXPECT_TRUE(task->waitFor(60s));
    EXPECT_EQ(sawEveryone.load(), kTasks);
  }
}

// Each task keeps its own stop source: cancelling one leaves the others alone.
TEST(TaskPoolTest, CancellationReachesOnlyItsOwnTask) {
  std::atomic<bool> release{false};
  auto body = [&](std::stop_token stop) {
    while (!release.load() && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
  };
  auto cancelled = Task::start(body);
  auto other = Task::start(body);
  cancelled->cancel();
  EXPECT_TRUE(cancelled->waitFor(60s));
  EXPECT_TRUE(cancelled->isCancelled());
  EXPECT_FALSE(other->isCancelled());
  EXPECT_FALSE(other->isFinished());
  release = true;
  EXPECT_TRUE(other->waitFor(60s));
}

}  // namespace
}  // namespace velmora
