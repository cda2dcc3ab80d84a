// Status-file benchmarks on a 16 MiB file of 100,000 repositories (a third with local
// checkouts), each figure beside its baseline from the same run:
//   * one status-change reload of FinderSync observing 20,000 directories (read, decode,
//     validate, index, work out what to re-badge, install, re-badge) against a plain
//     simdjson DOM parse of the same bytes, taking turns: at most 3 times the parse;
//   * `velmora-finder badge` of 16 paths against `badge` of one path, process start
//     included, taking turns: at most 1.2 times;
//   * resident memory after 8 threads have each read the file once through one cache:
//     at most two snapshots plus the file; with glibc's default arenas and with the one
//     that velmora-finder keeps;
//   * resolving file URLs with the snapshot's index against a scan of every repository
//     per URL: at least a hundred times the scan's rate, with identical answers (checked
//     before measuring);
//   * the parts of a reload (read alone, decode, validation, index) to see where time goes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusIndex.h"
#include "finder/FinderSync.h"

extern char** environ;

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

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's CPU time (user and system, page faults included) in milliseconds:
// on a machine shared by many processes, wall time is mostly time spent waiting for a core.
double threadMilliseconds() {
  timespec now {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_ReloadStatusFile(benchmark::State& state) {
  FinderStatusCache cache(URL::fileURL(fixture().path));
  std::optional<FinderStatusSnapshot> snapshot = cache.read();  // warm: this thread's buffers grow once
  for (auto _ : state) {
    // Replaces the last snapshot, whose records go back to the cache, as a reload does.
    if (snapshot) cache.reuse(std::move(snapshot->repositories));
    snapshot = cache.read();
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
    if (snapshot) cache.reuse(std::move(snapshot->repositories));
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
  state.counters["reload_ms"] = median(reloads);
  state.counters["parse_ms"] = median(parses);
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_ReloadAgainstPlainParse)->Unit(benchmark::kMillisecond)->MinTime(4);

// Finder's side for FinderSync: takes every call and keeps only counts.
class CountingController final : public FinderSyncController {
 public:
  void setDirectoryURLs(const std::set<URL>& urls) override { directories = urls.size(); }
  std::set<URL> directoryURLs() const override { return {}; }
  void setBadgeIdentifier(const std::string&, const URL&) override { ++badges; }
  void setBadgeImage(const Image&, const std::string&, const std::string&) override {}
  std::optional<std::vector<URL>> selectedItemURLs() const override { return std::nullopt; }
  std::optional<URL> targetedURL() const override { return std::nullopt; }
  std::size_t directories = 0;
  std::size_t badges = 0;
};

std::string repositoryID(int i) { return "owner" + std::to_string(i % 1000) + "/repo-" + std::to_string(i); }

// 20,000 directories Finder observes: 10,000 repository folders in the catalogue, 5,000
// local checkouts and 5,000 folders inside repositories; and 5,000 URLs it asked badges
// for inside them.
void observeAndRequest(FinderSync& sync) {
  std::vector<URL> directories;
  for (int k = 0; k < 10'000; ++k) {
    directories.push_back(URL::fileURL("/home/user/Velmora/" + repositoryID(k * 7 % 100'000), true));
  }
  for (int k = 0; k < 5'000; ++k) {
    directories.push_back(URL::fileURL("/home/user/code/" + repositoryID(k * 59 % 33'333 * 3), true));
  }
  for (int k = 0; k < 5'000; ++k) {
    directories.push_back(URL::fileURL("/home/user/Velmora/" + repositoryID(k * 13 % 100'000) + "/src", true));
  }
  sync.beginObservingDirectories(directories);
  for (int k = 0; k < 5'000; ++k) {
    sync.requestBadgeIdentifier(URL::fileURL("/home/user/Velmora/" + repositoryID(k * 13 % 100'000) + "/src/main.c"));
  }
}

// One status-change reload of FinderSync, and a plain DOM parse of the same bytes, taking
// turns within each iteration (a shared machine's speed drifts over seconds). Reports the
// median of each and of their ratios.
void BM_FinderSyncReloadAgainstPlainParse(benchmark::State& state) {
  auto controller = std::make_shared<CountingController>();
  FinderSyncEnvironment environment;
  environment.controller = controller;
  environment.statusFileURL = URL::fileURL(fixture().path);
  environment.reloadAtConstruction = false;
  FinderSync sync(environment);
  observeAndRequest(sync);  // one reload
  simdjson::padded_string bytes(fixture().document);
  simdjson::dom::parser parser;
  std::vector<double> reloads;
  std::vector<double> parses;
  std::vector<double> ratios;
  std::vector<double> reloadsCPU;
  std::vector<double> parsesCPU;
  std::vector<double> ratiosCPU;
  for (auto _ : state) {
    controller->badges = 0;
    auto start = std::chrono::steady_clock::now();
    double cpu = threadMilliseconds();
    sync.statusChanged();
    reloadsCPU.push_back(threadMilliseconds() - cpu);
    reloads.push_back(millisecondsSince(start));
    start = std::chrono::steady_clock::now();
    cpu = threadMilliseconds();
    simdjson::dom::element root;
    auto parsed = parser.parse(bytes).get(root);
    parsesCPU.push_back(threadMilliseconds() - cpu);
    parses.push_back(millisecondsSince(start));
    ratiosCPU.push_back(reloadsCPU.back() / parsesCPU.back());
    if (parsed != simdjson::SUCCESS || controller->badges < 15'000) {
      state.SkipWithError("the reload or the parse did not happen");
      break;
    }
    benchmark::DoNotOptimize(root);
    ratios.push_back(reloads.back() / parses.back());
  }
  state.counters["reload_ms"] = median(reloads);
  state.counters["parse_ms"] = median(parses);
  state.counters["ratio"] = median(ratios);
  state.counters["reload_cpu_ms"] = median(reloadsCPU);
  state.counters["parse_cpu_ms"] = median(parsesCPU);
  state.counters["ratio_cpu"] = median(ratiosCPU);
  state.counters["rebadged"] = static_cast<double>(controller->badges);
  state.counters["watched"] = static_cast<double>(controller->directories);
}
BENCHMARK(BM_FinderSyncReloadAgainstPlainParse)->Unit(benchmark::kMillisecond)->MinTime(4);

struct Run {
  double wallMs = -1;
  double cpuMs = -1;  // the process's user and system time
};

// Runs velmora-finder with its output thrown away.
Run runFinder(const std::vector<std::string>& arguments) {
  static const std::string binary =
      std::string(VELMORA_BINARY_DIR) + "/Velmora.app/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder";
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {};
  }
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {millisecondsSince(start), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// `velmora-finder badge` of 16 paths and of one path, taking turns.
void BM_BadgeCommandSixteenAgainstOnePath(benchmark::State& state) {
  std::vector<std::string> one = {"--status", fixture().path, "badge", "/home/user/Velmora/" + repositoryID(1)};
  std::vector<std::string> sixteen = {"--status", fixture().path, "badge"};
  for (int k = 0; k < 16; ++k) sixteen.push_back("/home/user/Velmora/" + repositoryID(k * 6151 % 100'000) + "/src");
  std::vector<double> ones;
  std::vector<double> sixteens;
  std::vector<double> ratios;
  std::vector<double> onesCPU;
  std::vector<double> sixteensCPU;
  std::vector<double> ratiosCPU;
  for (auto _ : state) {
    const Run a = runFinder(one);
    const Run b = runFinder(sixteen);
    if (a.wallMs < 0 || b.wallMs < 0) {
      state.SkipWithError("velmora-finder failed; build the velmora-finder target");
      break;
    }
    ones.push_back(a.wallMs);
    sixteens.push_back(b.wallMs);
    ratios.push_back(b.wallMs / a.wallMs);
    onesCPU.push_back(a.cpuMs);
    sixteensCPU.push_back(b.cpuMs);
    ratiosCPU.push_back(b.cpuMs / a.cpuMs);
  }
  state.counters["one_ms"] = median(ones);
  state.counters["sixteen_ms"] = median(sixteens);
  state.counters["ratio"] = median(ratios);
  state.counters["one_cpu_ms"] = median(onesCPU);
  state.counters["sixteen_cpu_ms"] = median(sixteensCPU);
  state.counters["ratio_cpu"] = median(ratiosCPU);
}
BENCHMARK(BM_BadgeCommandSixteenAgainstOnePath)->Unit(benchmark::kMillisecond)->Iterations(9);

std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

std::size_t allocatedBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct ResidentFigures {
  double grownMB = -1;
  double snapshotMB = -1;
};

// Resident memory gained while 8 living threads have each read the file once through a
// fresh cache (its buffers included). A snapshot's size is what holding a second one adds
// to the allocated bytes (the cache's buffers exist by then).
ResidentFigures eightThreadsRead(const std::string& path) {
  FinderStatusCache cache(URL::fileURL(path));
  const std::size_t before = residentBytes();
  std::latch haveRead(8);
  std::latch mayEnd(1);
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (cache.read()) ++reads;
      haveRead.count_down();
      mayEnd.wait();
    });
  }
  haveRead.wait();
  const std::size_t after = residentBytes();
  mayEnd.count_down();
  for (auto& thread : threads) thread.join();

  auto first = cache.read();
  const std::size_t withOne = allocatedBytes();
  auto second = cache.read();
  const std::size_t withTwo = allocatedBytes();
  if (reads != 8 || !first || !second) return {};
  return {static_cast<double>(after > before ? after - before : 0) / 1e6,
          static_cast<double>(withTwo - withOne) / 1e6};
}

// The environment variables that make this binary a measuring child instead of a
// benchmark run: the status file to read, and "1" to limit arenas first.
constexpr const char* kResidentChildFile = "VELMORA_RESIDENT_CHILD_FILE";
constexpr const char* kResidentChildArenas = "VELMORA_RESIDENT_CHILD_ARENAS";

// The measuring child's whole run: prints "GROWN SNAPSHOT" (MB) on standard output.
int residentChild(const char* path) {
  const char* arenas = std::getenv(kResidentChildArenas);
  if (arenas && std::string(arenas) == "1") FinderStatusCache::limitAllocatorArenas();
  const ResidentFigures figures = eightThreadsRead(path);
  if (figures.grownMB < 0) return 1;
  std::printf("%f %f\n", figures.grownMB, figures.snapshotMB);
  return 0;
}

// The figures of eightThreadsRead in a fresh process (this binary started again), whose
// allocator no earlier benchmark has shaped; with the argument 1 it first limits its
// arenas as velmora-finder does, with 0 it keeps glibc's default (an arena per thread).
void BM_ResidentAfterEightThreadsRead(benchmark::State& state) {
  const std::string file = std::string(kResidentChildFile) + "=" + fixture().path;
  const std::string arenas = std::string(kResidentChildArenas) + "=" + (state.range(0) != 0 ? "1" : "0");
  const std::size_t fileBytes = fixture().document.size();
  ResidentFigures figures;
  for (auto _ : state) {
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
    environment.push_back(const_cast<char*>(file.c_str()));
    environment.push_back(const_cast<char*>(arenas.c_str()));
    environment.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, self, &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    if (spawned == 0) waitpid(child, &status, 0);
    figures = {};
    if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(output.c_str(), "%lf %lf", &figures.grownMB, &figures.snapshotMB) != 2) {
      state.SkipWithError("the measuring child did not read the status file");
      break;
    }
  }
  state.counters["resident_grown_MB"] = figures.grownMB;
  state.counters["snapshot_MB"] = figures.snapshotMB;
  state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
  state.counters["budget_MB"] = 2 * figures.snapshotMB + static_cast<double>(fileBytes) / 1e6;
}
BENCHMARK(BM_ResidentAfterEightThreadsRead)
    ->ArgName("arenas_limited")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The parts of a reload, to see where its time goes.
void BM_DecodeOnly(benchmark::State& state) {
  simdjson::padded_string bytes(fixture().document);
  FinderStatusSnapshot::Decoder decoder;
  std::vector<FinderRepositoryStatus> records;  // each decode reuses the last one's, as reads do
  for (auto _ : state) {
    auto decoded = decoder.decodePadded(bytes.data(), bytes.size(), nullptr, std::move(records));
    benchmark::DoNotOptimize(decoded);
    if (decoded) records = std::move(decoded->repositories);
  }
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

int main(int argc, char** argv) {
  if (const char* path = std::getenv(velmora::kResidentChildFile)) return velmora::residentChild(path);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
