// Status-file benchmarks on a 16 MiB file of 100,000 repositories (a third with local
// checkouts):
//   * reloading it (read, decode, validate) against a plain simdjson DOM parse of the
//     same bytes; the budget is at most twice the plain parse;
//   * resolving file URLs with the snapshot's index against a scan of every repository
//     per URL; the budget is at least a hundred times the scan's rate, with identical
//     answers (checked before measuring).
#include <benchmark/benchmark.h>

#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusIndex.h"

namespace velmora {
namespace {

constexpr int kRepositories = 100'000;
constexpr std::size_t kTargetBytes = 16'700'000;  // just under the 16 MiB limit

std::string repositoryJSON(int i, std::size_t padding) {
  static const char* states[] = {"ready", "available", "cached", "downloading", "mounted", "failed"};
  std::string owner = "owner" + std::to_string(i % 1000);
  std::string name = "repo-" + std::to_string(i);
  std::string r = R"({"id":")" + owner + "/" + name + R"(","state":")" + states[i % 6] + R"(","pinned":)" +
                  (i % 7 == 0 ? "true" : "false") + R"(,"downloadedBytes":)" + std::to_string(i * 1000);
  if (i % 3 == 0) {
    r += R"(,"localKind":")" + std::string(i % 2 ? "adopted" : "materialized") + R"(","localPath":"/home/user/code/)" +
         owner + "/" + name + "\"";
  }
  if (i % 10 == 0) {
    r += R"(,"operation":{"action":"keep","status":"running","completedBlobs":)" + std::to_string(i % 50) +
         R"(,"totalBlobs":50,"downloadedBytes":1000,"totalBytes":5000})";
  }
  r += R"(,"note":")" + std::string(padding, 'x') + "\"}";
  return r;
}

std::string makeDocument() {
  std::size_t base = 0;
  for (int i = 0; i < kRepositories; ++i) base += repositoryJSON(i, 0).size() + 1;
  std::size_t padding = base < kTargetBytes ? (kTargetBytes - base) / kRepositories : 0;
  std::string document = R"({"mountRoot":"/home/user/Velmora","virtualRoot":"/home/user/VelmoraVirtual","repositories":[)";
  for (int i = 0; i < kRepositories; ++i) {
    if (i) document += ',';
    document += repositoryJSON(i, padding);
  }
  document += "]}";
  return document;
}

struct Fixture {
  Fixture() {
    document = makeDocument();
    path = "/tmp/velmora-bench-status-" + std::to_string(getpid()) + ".json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << document;
    if (document.size() > FinderStatusCache::kLargestStatusFile) std::abort();
  }
  ~Fixture() { std::remove(path.c_str()); }
  std::string document;
  std::string path;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReloadStatusFile(benchmark::State& state) {
  FinderStatusCache cache(URL::fileURL(fixture().path));
  std::optional<FinderStatusSnapshot> snapshot = cache.read();  // warm: this thread's buffers grow once
  for (auto _ : state) {
    snapshot = cache.read();  // replaces the last snapshot, as a reload does
    if (!snapshot || snapshot->repositories.size() != kRepositories) {
      state.SkipWithError("the status file did not read");
      break;
    }
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture().document.size()));
}
BENCHMARK(BM_ReloadStatusFile)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_PlainSimdjsonDomParse(benchmark::State& state) {
  simdjson::padded_string bytes(fixture().document);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(bytes).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fixture().document.size()));
}
BENCHMARK(BM_PlainSimdjsonDomParse)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same two, taking turns within each iteration: on a shared machine whose speed
// drifts over seconds, the two separate benchmarks above can run at different speeds.
// Reports the median time of each and the median of the per-iteration ratios.
void BM_ReloadAgainstPlainParse(benchmark::State& state) {
  FinderStatusCache cache(URL::fileURL(fixture().path));
  std::optional<FinderStatusSnapshot> snapshot = cache.read();
  simdjson::padded_string bytes(fixture().document);
  simdjson::dom::parser parser;
  std::vector<double> reloads;
  std::vector<double> parses;
  std::vector<double> ratios;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto start = Clock::now();
    snapshot = cache.read();
    auto reloaded = Clock::now();
    simdjson::dom::element root;
    auto parsed = parser.parse(bytes).get(root);
    auto end = Clock::now();
    if (!snapshot || snapshot->repositories.size() != kRepositories || parsed != simdjson::SUCCESS) {
      state.SkipWithError("the status file did not read");
      break;
    }
    benchmark::DoNotOptimize(root);
    reloads.push_back(std::chrono::duration<double, std::milli>(reloaded - start).count());
    parses.push_back(std::chrono::duration<double, std::milli>(end - reloaded).count());
    ratios.push_back(reloads.back() / parses.back());
  }
  auto median = [](std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
  };
  state.counters["reload_ms"] = median(reloads);
  state.counters["parse_ms"] = median(parses);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_ReloadAgainstPlainParse)->Unit(benchmark::kMillisecond)->MinTime(4);

// The parts of a reload, to see where its time goes.
void BM_DecodeOnly(benchmark::State& state) {
  simdjson::padded_string bytes(fixture().document);
  FinderStatusSnapshot::Decoder decoder;
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decodePadded(bytes.data(), bytes.size()));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_ValidateOnly(benchmark::State& state) {
  auto snapshot = FinderStatusSnapshot::decode(fixture().document);
  for (auto _ : state) benchmark::DoNotOptimize(FinderStatusCache::isValid(*snapshot));
}
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond);

void BM_BuildIndex(benchmark::State& state) {
  auto snapshot = FinderStatusCache(URL::fileURL(fixture().path)).read();
  for (auto _ : state) {
    state.PauseTiming();
    FinderStatusSnapshot copy = *snapshot;  // the reload hands its snapshot over by move
    state.ResumeTiming();
    FinderStatusIndex index(std::move(copy));
    benchmark::DoNotOptimize(&index);
  }
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

struct Resolution {
  Resolution() {
    auto read = FinderStatusCache(URL::fileURL(fixture().path)).read();
    if (!read) std::abort();
    snapshot = *read;
    index = std::make_unique<FinderStatusIndex>(snapshot);
    // Files in catalogue folders, in checkouts, under the virtual root, owner folders and
    // strangers, spread over the whole list.
    for (int k = 0; k < 200; ++k) {
      int i = (k * 7919) % kRepositories;
      std::string id = "owner" + std::to_string(i % 1000) + "/repo-" + std::to_string(i);
      switch (k % 5) {
        case 0: urls.push_back(URL::fileURL("/home/user/Velmora/" + id + "/src/main.c")); break;
        case 1: urls.push_back(URL::fileURL("/home/user/code/" + id + "/README")); break;
        case 2: urls.push_back(URL::fileURL("/home/user/VelmoraVirtual/" + id + "/docs/", true)); break;
        case 3: urls.push_back(URL::fileURL("/home/user/Velmora/owner" + std::to_string(i % 1000), true)); break;
        default: urls.push_back(URL::fileURL("/tmp/elsewhere/" + id)); break;
      }
    }
    for (const auto& url : urls) {
      if (index->repositoryID(url) != FinderStatusCache::repositoryID(url, snapshot)) {
        std::fprintf(stderr, "index and scan disagree on %s\n", url.path().c_str());
        std::abort();
      }
    }
  }
  FinderStatusSnapshot snapshot;
  std::unique_ptr<FinderStatusIndex> index;
  std::vector<URL> urls;
};

Resolution& resolution() {
  static Resolution r;
  return r;
}

void BM_RepositoryIDIndexed(benchmark::State& state) {
  auto& r = resolution();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.index->repositoryID(r.urls[next]));
    next = (next + 1) % r.urls.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RepositoryIDIndexed);

void BM_RepositoryIDScan(benchmark::State& state) {
  auto& r = resolution();
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FinderStatusCache::repositoryID(r.urls[next], r.snapshot));
    next = (next + 1) % r.urls.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RepositoryIDScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
