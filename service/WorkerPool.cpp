#include "service/WorkerPool.h"

namespace velmora::service {

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() > idle_ && threads_.size() < maximumThreads_ && !stopping_) {
    ++running_;
    threads_.emplace_back(&WorkerPool::run, this);
  } else {
    wake_.notify_one();
  }
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) break;  // stopping, and nothing left to do
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds goes before the lock is taken again
    lock.lock();
  }
  --running_;
  finished_.notify_all();
}

bool WorkerPool::stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  const bool clean = finished_.wait_for(lock, bound, [this] { return running_ == 0; });
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (auto& thread : threads) {
    if (clean) {
      thread.join();
    } else {
      thread.detach();  // stuck in a system call; the process is about to end
    }
  }
  return clean;
}

}  // namespace velmora::service
