// The cost of entering an operation through `perform` (task hand-off to a pooled thread,
// gate admission and release, reply) around an empty body, next to one small request round
// trip to the fake file service measured in the same run, both uncontended and from 8
// threads. Dispatch should stay within 5% of the trip. "onCaller" runs the body on the
// calling thread, which may block (as the mount's FUSE threads may): no hand-off at all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>

#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/volume/VelmoraVolume.h"
#include "tests/support/FakeFileService.h"

namespace velmora {
namespace {

struct Environment {
  testing::FakeFileService service;
  std::shared_ptr<FSBridgeClient> client = std::make_shared<FSBridgeClient>(service.configuration());
  std::shared_ptr<VelmoraVolume> volume = std::make_shared<VelmoraVolume>(client, UUID::random(), false);
};

Environment& environment() {
  static Environment* shared = new Environment();  // kept for the whole run
  return *shared;
}

// One perform around an empty body, from call to reply.
void performOnce(VelmoraVolume& volume, bool exclusive) {
  std::atomic<bool> replied{false};
  volume.perform(exclusive, [&](FSError error) {
    if (error) std::abort();
    replied.store(true, std::memory_order_release);
    replied.notify_one();
  }, [](std::stop_token) {});
  replied.wait(false, std::memory_order_acquire);
}

void BM_PerformEmptyBodyShared(benchmark::State& state, bool onCaller) {
  std::optional<Task::CallerMayBlock> mayBlock;
  if (onCaller) mayBlock.emplace();
  VelmoraVolume& volume = *environment().volume;
  for (auto _ : state) performOnce(volume, false);
}
BENCHMARK_CAPTURE(BM_PerformEmptyBodyShared, pooled, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerformEmptyBodyShared, pooled, false)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerformEmptyBodyShared, onCaller, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerformEmptyBodyShared, onCaller, true)->Threads(8)->UseRealTime();

void BM_PerformEmptyBodyExclusive(benchmark::State& state, bool onCaller) {
  std::optional<Task::CallerMayBlock> mayBlock;
  if (onCaller) mayBlock.emplace();
  VelmoraVolume& volume = *environment().volume;
  for (auto _ : state) performOnce(volume, true);
}
BENCHMARK_CAPTURE(BM_PerformEmptyBodyExclusive, pooled, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_PerformEmptyBodyExclusive, onCaller, true)->UseRealTime();

// The same small request a body would send: "getattr" of the root, answered at once.
void BM_RequestRoundTrip(benchmark::State& state) {
  FSBridgeClient& client = *environment().client;
  FSBridgeRequest getattr("getattr");
  getattr.inode = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.request(getattr, VelmoraVolume::kMaximumResponse, 120));
  }
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();
BENCHMARK(BM_RequestRoundTrip)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
