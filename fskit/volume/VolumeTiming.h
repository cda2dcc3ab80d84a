// VolumeTiming: every wait of the volume in one place: how long an ordinary request and a
// give-back may take, how long an idle directory session is kept, the deadline of the
// session clean-up, the gate's admission timeout, and the monotonic clock they are measured
// with.
//
// Production code uses the defaults. Tests shorten the waits or drive the clock through
// `shortenedForTest`, so a 60-second idle time or a 30-second deadline is exercised in
// milliseconds.
//
// Value type; immutable once the volume holds it.
//
//   VolumeTiming timing = VolumeTiming::shortenedForTest();
//   timing.clock = [&] { return fakeNow; };
//   auto volume = std::make_shared<VelmoraVolume>(client, identifier, false, timing);
#pragma once

#include <chrono>
#include <functional>

#include "fskit/volume/VolumeOperationGate.h"

namespace velmora {

struct VolumeTiming {
  using Clock = std::chrono::steady_clock;

  // Ordinary requests (metadata, reads, writes, opens) and give-backs ("forget",
  // "batchforget", "release", "releasedir").
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds giveBackTimeout = std::chrono::seconds(10);
  // A directory session unused for longer than this is evicted.
  std::chrono::nanoseconds directoryIdleTime = std::chrono::seconds(60);
  // Clearing a closing session gives up after this long.
  std::chrono::nanoseconds cleanupDeadline = std::chrono::seconds(30);
  // How long an operation may wait for a permit of the gate.
  std::chrono::nanoseconds admissionTimeout = std::chrono::seconds(120);
  // Monotonic time: never steps with the wall clock.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };

  VolumeOperationGate::Timing gateTiming() const { return {admissionTimeout}; }

  // Every wait shortened to `wait` (the clock stays real; tests may replace it).
  static VolumeTiming shortenedForTest(std::chrono::nanoseconds wait = std::chrono::milliseconds(200)) {
    VolumeTiming timing;
    timing.requestTimeout = wait;
    timing.giveBackTimeout = wait;
    timing.directoryIdleTime = wait;
    timing.cleanupDeadline = wait;
    timing.admissionTimeout = wait;
    return timing;
  }
};

// Seconds as the bridge client takes them.
inline double secondsOf(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace velmora
