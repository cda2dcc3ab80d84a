// Unmounting a large session: 10,000 items with lookup references and 100 files open for
// writing, given back to the fake file service. Reports how long the unmount takes, how
// many requests it sends, and how many of them repeated a give-back (must be 0). The
// baseline is the same number of requests sent one after another by the bare client.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/volume/VelmoraVolume.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

constexpr uint64_t kItems = 10000;
constexpr uint64_t kOpenFiles = 100;

std::shared_ptr<VelmoraVolume> sessionHoldingEverything(testing::FakeFileService& service) {
  auto volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(service.configuration()),
                                                UUID::random(), false);
  volume->retain(testing::node(1, 1, FileType::dir), 1, false);
  for (uint64_t inode = 2; inode < 2 + kItems; ++inode) {
    volume->retain(testing::node(inode, 1), 1, true);
    if (inode < 2 + kOpenFiles) VelmoraVolumeTestAccess::setHandles(*volume, inode, inode, inode);
  }
  return volume;
}

void BM_UnmountLargeSession(benchmark::State& state) {
  size_t sent = 0;
  size_t repeated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::FakeFileService service;
    auto volume = sessionHoldingEverything(service);
    state.ResumeTiming();

    std::mutex mutex;
    std::condition_variable done;
    bool replied = false;
    volume->unmount([&] {
      std::lock_guard guard(mutex);
      replied = true;
      done.notify_all();
    });
    {
      std::unique_lock guard(mutex);
      done.wait(guard, [&] { return replied; });
    }

    state.PauseTiming();
    std::set<std::tuple<std::string, uint64_t, uint64_t>> distinct;
    const auto requests = service.requests();
    for (const auto& request : requests) {
      distinct.emplace(request.op(), request.json.value("inode", 0ull), request.json.value("handle", 0ull));
    }
    sent = requests.size();
    repeated = requests.size() - distinct.size();
    service.stop();
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(sent);
  state.counters["repeated_give_backs"] = static_cast<double>(repeated);
}
BENCHMARK(BM_UnmountLargeSession)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same count of requests (an fsync and a release per open file, a forget per item)
// sent one after another by the bare client.
void BM_BareClientSameRequests(benchmark::State& state) {
  testing::FakeFileService service;
  FSBridgeClient client(service.configuration());
  for (auto _ : state) {
    for (uint64_t inode = 2; inode < 2 + kItems + 2 * kOpenFiles; ++inode) {
      FSBridgeRequest forget("forget");
      forget.inode = inode;
      forget.n = 1;
      benchmark::DoNotOptimize(client.request(forget, VelmoraVolume::kMaximumResponse, 10));
    }
  }
  state.counters["requests"] = static_cast<double>(kItems + 2 * kOpenFiles);
}
BENCHMARK(BM_BareClientSameRequests)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora
