// VolumeOperationGate: admission of volume operations, many shared holders or one
// exclusive holder, strictly in arrival order.
//
// Every permit goes through the queue, also when the gate is idle. A shared waiter is
// admitted while fewer than 8 shared permits are out and no exclusive one is; an exclusive
// waiter when nothing is out. A waiting exclusive head holds back every waiter behind it.
// At most 256 waiters queue; a waiter is failed with ETIMEDOUT after the admission timeout
// (120 seconds). `drain` closes the gate, fails the queue with ENXIO and returns an
// exclusive permit once every admitted permit is back; `reopen` opens an idle, closed gate.
//
// Whichever of admission, timeout, cancellation or drain removes a waiter from the queue
// first decides its outcome; the others find nothing. An admitted permit is not affected by
// a later timeout or cancellation.
//
// Thread safety: all members may be called from any thread. One mutex serialises the
// gate; each waiter blocks on its own condition. The gate never calls out while holding
// its mutex, so callers may hold their own locks only if they never take them inside a
// cancellation (stop) callback.
//
//   Permit permit = gate.acquire(/*exclusive=*/false, stop);   // throws PosixError, TaskCancelled
//   ... work ...
//   gate.release(permit);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace velmora {

struct Permit {
  uint64_t id = 0;  // unique within its gate
  bool exclusive = false;
};

class VolumeOperationGate {
 public:
  static constexpr size_t kMaximumReaders = 8;
  static constexpr size_t kMaximumWaiters = 256;

  struct Timing {
    // How long a permit may wait in the queue.
    std::chrono::nanoseconds admissionTimeout = std::chrono::seconds(120);

    // Shorter waits so tests of the timeout finish quickly.
    static Timing shortenedForTest(std::chrono::nanoseconds admissionTimeout) { return {admissionTimeout}; }
  };

  // What the gate holds at one moment, for tests and diagnostics.
  struct Snapshot {
    size_t readers = 0;
    bool writer = false;
    size_t waiters = 0;
    bool closing = false;
  };

  VolumeOperationGate();
  explicit VolumeOperationGate(Timing timing) : timing_(timing) {}
  VolumeOperationGate(const VolumeOperationGate&) = delete;
  VolumeOperationGate& operator=(const VolumeOperationGate&) = delete;

  // Waits until a permit is admitted. Throws TaskCancelled when `stop` was already
  // requested, PosixError ENXIO when the gate is closed or drained while waiting, EAGAIN when
  // the queue is full, ETIMEDOUT after the admission timeout and EINTR when `stop` is
  // requested while waiting.
  Permit acquire(bool exclusive, std::stop_token stop = {});

  // Gives an admitted permit back and admits what may follow.
  void release(const Permit& permit);

  // Closes the gate, fails every queued waiter with ENXIO and waits, without a time limit,
  // until every admitted permit is back. Returns the exclusive permit the drain now holds.
  Permit drain();

  // Opens the gate again when it holds no permit and no waiter; otherwise changes nothing.
  void reopen();

  // Fails the waiter with this permit id with `error` (a native error number); nothing
  // when no such waiter is queued.
  void cancel(uint64_t id, int error);

  Snapshot snapshot() const;

 private:
  struct Slot {
    std::condition_variable resumed;
    bool done = false;                 // guarded by mutex_
    std::optional<int> error;          // guarded by mutex_
  };
  struct Waiter {
    Permit permit;
    Slot* slot;  // lives on the waiting thread's stack until the waiter leaves the queue
  };

  void admitWaitersLocked();
  void cancelLocked(uint64_t id, int error);
  static void resume(const Waiter& waiter, std::optional<int> error);

  const Timing timing_;
  std::atomic<uint64_t> nextPermitID_{1};
  mutable std::mutex mutex_;
  // State below is protected by mutex_.
  std::vector<uint64_t> readers_;     // at most kMaximumReaders
  std::optional<uint64_t> writer_;    // set only while readers_ is empty
  std::deque<Waiter> waiters_;    // arrival order
  bool closing_ = false;
};

}  // namespace velmora
