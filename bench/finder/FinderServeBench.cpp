// velmora-finder serve, measured as a file manager's extension waits for it, on a window
// of 2,000 repository folders (status file of 2,000 repositories, all in one folder):
//   * BM_ServeWindowOfBadges: from the first badge request written to the socket to
//     the last badge line read back, against BM_ServeWindowOfBadgesInProcess, the same
//     2,000 requestBadgeIdentifier calls on a FinderSync in this process: at most 2 times;
//   * BM_ServeStatusChange: the status file replaced (every badge changes) until the
//     last of the 2,000 re-badges has been read back: under 250 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "finder/FinderSync.h"
#include "tests/finder/FinderServeSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

constexpr int kFolders = 2'000;

// A status file of kFolders repositories, o/r0000 to o/r1999, all in one state.
struct Window {
  testing::TemporaryDirectory dir;
  std::string folder = dir.file("m/o");
  std::vector<std::string> paths;
  bool failed = false;

  Window() {
    for (int i = 0; i < kFolders; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "r%04d", i);
      paths.push_back(folder + "/" + name);
    }
    std::filesystem::create_directories(folder);
    write();
  }

  // Replaced in one rename, as the host application writes it; each call flips the state
  // of every repository, so every badge changes.
  void write() {
    std::string json = R"({"mountRoot": ")" + dir.file("m") + R"(", "virtualRoot": ")" + dir.file("v") +
                       R"(", "repositories": [)";
    for (int i = 0; i < kFolders; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "o/r%04d", i);
      if (i > 0) json += ",";
      json += std::string(R"({"id": ")") + id + R"(", "state": ")" + (failed ? "failed" : "ready") +
              R"(", "pinned": false})";
    }
    json += "]}";
    std::ofstream(dir.file("tmp.json"), std::ios::trunc) << json;
    std::filesystem::rename(dir.file("tmp.json"), dir.file("status.json"));
    failed = !failed;
  }

  std::string requests() const {
    std::string out;
    for (const auto& path : paths) out += "badge\t" + path + "\n";
    return out;
  }
};

// CPU time of every thread of a process so far, in nanoseconds (from the scheduler's
// statistics): the service's share of a figure, which wall time under load hides.
double processCPUNanoseconds(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "schedstat");
    double onCPU = 0;
    if (in >> onCPU) total += onCPU;
  }
  return total;
}

// A served window: the service, one client that greeted and observes the folder.
struct ServedWindow {
  Window window;
  std::string socket = window.dir.file("s.sock");
  testing::ServeProcess server{{"--status", window.dir.file("status.json"), "serve", "--socket", socket},
                               {"HOME=" + window.dir.file("home"), "PATH=/usr/bin:/bin"},
                               window.dir.file("serve.log")};
  std::unique_ptr<testing::LineClient> client;

  bool start() {
    if (!server.waitUntilListening(socket)) return false;
    client = std::make_unique<testing::LineClient>(socket);
    if (client->greet().size() < 2) return false;
    return client->sendLine("observe\t" + window.folder);
  }

  // Reads `count` badge lines; false when one is missing or is not a badge.
  bool readBadges(int count) {
    for (int i = 0; i < count; ++i) {
      auto line = client->readLine();
      if (!line || !line->starts_with("badge\t")) return false;
    }
    return true;
  }
};

void BM_ServeWindowOfBadges(benchmark::State& state) {
  ServedWindow served;
  if (!served.start()) {
    state.SkipWithError("velmora-finder serve did not start");
    return;
  }
  const std::string requests = served.window.requests();
  const double serviceBefore = processCPUNanoseconds(served.server.pid());
  for (auto _ : state) {
    if (!served.client->send(requests) || !served.readBadges(kFolders)) {
      state.SkipWithError("a badge answer is missing");
      return;
    }
  }
  state.counters["service_cpu_ms"] = benchmark::Counter(
      (processCPUNanoseconds(served.server.pid()) - serviceBefore) / 1e6, benchmark::Counter::kAvgIterations);
  state.counters["badges_per_s"] = benchmark::Counter(kFolders, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ServeWindowOfBadges)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same requests answered by a FinderSync in this process, to a
// controller that only counts them.
class CountingController final : public FinderSyncController {
 public:
  void setDirectoryURLs(const std::set<URL>&) override {}
  std::set<URL> directoryURLs() const override { return {}; }
  void setBadgeIdentifier(const std::string&, const URL&) override { ++badges; }
  void setBadgeImage(const Image&, const std::string&, const std::string&) override {}
  std::optional<std::vector<URL>> selectedItemURLs() const override { return std::nullopt; }
  std::optional<URL> targetedURL() const override { return std::nullopt; }
  std::atomic<long> badges{0};
};

void BM_ServeWindowOfBadgesInProcess(benchmark::State& state) {
  Window window;
  auto controller = std::make_shared<CountingController>();
  FinderSyncEnvironment environment;
  environment.controller = controller;
  environment.statusFileURL = URL::fileURL(window.dir.file("status.json"));
  environment.reloadAtConstruction = false;
  FinderSync sync(environment);
  sync.beginObservingDirectory(URL::fileURL(window.folder, true));  // re-badges the folders once
  const long before = controller->badges;
  for (auto _ : state) {
    // As the service receives them: each request names its path as text.
    for (const auto& path : window.paths) sync.requestBadgeIdentifier(URL::fileURL(path));
  }
  if (controller->badges - before != static_cast<long>(state.iterations()) * kFolders) {
    state.SkipWithError("not every request was answered");
  }
  state.counters["badges_per_s"] = benchmark::Counter(kFolders, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ServeWindowOfBadgesInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ServeStatusChange(benchmark::State& state) {
  ServedWindow served;
  if (!served.start() || !served.client->send(served.window.requests()) || !served.readBadges(kFolders)) {
    state.SkipWithError("velmora-finder serve did not start or answer");
    return;
  }
  const double serviceBefore = processCPUNanoseconds(served.server.pid());
  for (auto _ : state) {
    served.window.write();
    if (!served.readBadges(kFolders)) {
      state.SkipWithError("a re-badge is missing");
      return;
    }
  }
  state.counters["service_cpu_ms"] = benchmark::Counter(
      (processCPUNanoseconds(served.server.pid()) - serviceBefore) / 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServeStatusChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

