// Task: a unit of work that runs on a thread of its own and can be cancelled.
//
// Each task owns a std::stop_source. "Cancelling" a task requests a stop; the body sees it
// through the std::stop_token it is given, and waits that a cancellation may interrupt
// register a std::stop_callback. Cancellation is cooperative: the body decides where it
// stops, and a task that has finished ignores it.
//
// Threads come from a process-wide pool that grows on demand: a started task never waits
// for another task to finish before it runs (tasks may wait on each other without
// deadlocking the pool). Threads idle for a while leave the pool again. Starting a task
// fails (throws) only when no thread can be started for it; its body then never runs.
//
// Thread safety: every member may be called from any thread.
//
//   auto task = Task::start([](std::stop_token stop) { while (!stop.stop_requested()) work(); });
//   task->cancel();
//   task->wait();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace velmora {

class Task {
 public:
  using Body = std::function<void(std::stop_token)>;

  // How an owner starts its tasks: Task::start in production; tests pass one that fails.
  using Starter = std::function<std::shared_ptr<Task>(Body)>;

  // Starts the body on a pool thread and returns its handle at once. The body must not
  // throw; an escaping exception ends the process. Throws std::system_error (or
  // std::bad_alloc) when no thread could be had for it; the body is then dropped unrun, so
  // a caller that must answer for it keeps its own way to do so.
  static std::shared_ptr<Task> start(Body body);

  // Requests cancellation: the body's stop token reports it and its stop callbacks run.
  void cancel() { source_.request_stop(); }
  bool isCancelled() const { return source_.stop_requested(); }

  // Blocks until the body has returned. Callers wait only for tasks whose own waits are
  // bounded.
  void wait() const;
  // Blocks at most `timeout`; true when the body has returned.
  bool waitFor(std::chrono::nanoseconds timeout) const;
  bool isFinished() const;

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  void run(const Body& body);

  std::stop_source source_;
  mutable std::mutex mutex_;
  mutable std::condition_variable finishedCondition_;
  bool finished_ = false;  // guarded by mutex_
};

}  // namespace velmora
