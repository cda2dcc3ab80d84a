// WorkerPool: runs submitted tasks on a set of threads that grows with demand, up to a
// maximum. A thread is started when a task arrives and every existing thread is busy;
// threads then stay for the pool's life. Tasks beyond the maximum wait in order.
//
// Thread safety: submit() may be called from any thread; stop() by the owner, once.
//
//   WorkerPool pool(256);
//   pool.submit([] { serveOneRequest(); });
//   pool.stop(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::service {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maximumThreads) : maximumThreads_(maximumThreads) {}
  ~WorkerPool() { stop(std::chrono::minutes(1)); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

  // Lets the threads finish what is queued and running, and ends them. Returns true when
  // they all ended within `bound` and were joined; threads still busy after it (stuck in a
  // system call) are detached and false is returned.
  bool stop(std::chrono::milliseconds bound);

 private:
  void run();

  const size_t maximumThreads_;
  std::mutex mutex_;
  std::condition_variable wake_;      // a task arrived, or stopping
  std::condition_variable finished_;  // a thread left
  // Guarded by mutex_.
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;     // threads waiting for a task
  size_t running_ = 0;  // threads started and not yet left
  bool stopping_ = false;
};

}  // namespace velmora::service
