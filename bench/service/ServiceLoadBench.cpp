// velmora-service under load, each figure next to its baseline in the same run:
//
//   ServiceGetattrBesideIdle/0, /1000  "getattr" rate of one client while 0 or 1,000 idle
//                                      connections are held open (target: the /1000 rate
//                                      at least 0.8 of the /0 rate)
//   ServiceGetattrIdleRatio            the same two rates taking turns in rounds within one
//                                      run; its `ratio` counter is the one to read on a
//                                      busy machine
//   ServiceCpuWhileIdle/0, /1000       the service's CPU time, as a percentage of one core,
//                                      while 0 or 1,000 idle connections are held and
//                                      nothing else happens (target: under 1%)
//   ServiceSoak                        32 clients sending random operations of every kind
//                                      over a served tree for VELMORA_SOAK_SECONDS
//                                      (default 60); 3 of them abandon every second
//                                      request mid-way. Afterwards the service's report
//                                      must count exactly what the clients' completed
//                                      operations left outstanding (counts_match = 1),
//                                      and rss_growth is the resident size at the end
//                                      over the size after the first 10 seconds (target:
//                                      at most 1.10).
//
// Each benchmark starts its own service (the real binary, as in ServiceBench) on a small
// tree. The process raises its descriptor limit to the hard limit first, since a thousand
// idle connections need more than the usual 1,024; the services inherit it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/service/ServiceBenchClient.h"
#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/bridge/FSBridgeConfiguration.h"
#include "fskit/bridge/FSBridgeError.h"
#include "fskit/bridge/FSBridgeRequest.h"
#include "platform/URL.h"
#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using velmora::FSBridgeClient;
using velmora::FSBridgeError;
using velmora::FSBridgeRequest;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMetadata = FSBridgeClient::kMaximumMetadataResponse;

void raiseDescriptorLimit() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege. A failure is not reported here;
  // it shows later as holdIdle returning fewer connections than asked.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// One service on a fresh small tree, with a client and the service's process id.
struct ServedTree {
  // Declared first so that it is destroyed last, after the client and the service that use paths
  // inside it.
  velmora::testing::TemporaryDirectory directory;
  std::unique_ptr<velmora::testing::LaunchedService> service;
  std::optional<velmora::FSBridgeConfiguration> configuration;
  std::shared_ptr<FSBridgeClient> client;
  pid_t pid = -1;

  ServedTree() {
    // Has to come before the launch below, because a child process takes its limits from the
    // parent at that moment.
    raiseDescriptorLimit();
    ::mkdir(directory.file("root").c_str(), 0755);
    ::mkdir(directory.file("res").c_str(), 0755);
    std::ofstream(directory.file("root/file")) << "some bytes";
    service = std::make_unique<velmora::testing::LaunchedService>(
        std::vector<std::string>{velmora::testing::LaunchedService::serviceBinary(), "--root",
                                 directory.file("root"), "--resource", directory.file("res"), "--container",
                                 directory.file("c"), "--report", directory.file("report.json")});
    // The connection file lies in the resource directory given to the service, so it is loaded
    // only after the launch. The client and the process id both depend on the socket path it
    // yields.
    configuration = velmora::FSBridgeConfiguration::load(velmora::URL::fileURL(directory.file("res/connection.json")),
                                                         std::nullopt);
    client = std::make_shared<FSBridgeClient>(*configuration);
    pid = velmora::bench::serverProcess(configuration->socketPath());
  }

  ~ServedTree() {
    // ServiceSoak makes both of these calls itself before the tree is destroyed, so each has to
    // tolerate being made a second time.
    if (client) client->close();
    if (service) service->terminate();
  }

  // The caller owns the descriptor and must close it; -1 means the connection failed.
  int connectIdle() const { return velmora::bench::connectToSocket(configuration->socketPath()); }

  // Opens `count` connections that send nothing. A request answered after them proves
  // the service has accepted them all (it accepts in order).
  std::vector<int> holdIdle(int count) const {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = connectIdle();
      // Stops at the first failure and returns what was opened. Callers compare the size with the
      // count they asked for, and pass the descriptors to closeAll.
      if (fd < 0) break;
      fds.push_back(fd);
    }
    FSBridgeRequest getattr("getattr");
    // Inode 1 is the root of the served tree, so it can be asked about without a lookup first.
    getattr.inode = 1;
    client->request(getattr, kMetadata, 120);
    return fds;
  }

  // utime + stime of the service, in seconds.
  double cpuSeconds() const { return velmora::bench::cpuSecondsOf(pid); }

  // VmRSS of the service, in KiB.
  double residentKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      // For "VmRSS:   5120 kB" the substring drops the six-character label, and stod skips the
      // blanks and stops at the unit, giving 5120.
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    // Zero stands for "not known"; ServiceSoak checks for it before dividing by the early sample.
    return 0;
  }
};

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

void ServiceGetattrBesideIdle(benchmark::State& state) {
  // Static, because the library calls this function several times, for both arguments and while it
  // settles the iteration count; all those calls share one service. The idle connections belong to
  // a single call and are closed at its end.
  static ServedTree tree;
  const std::vector<int> idle = tree.holdIdle(static_cast<int>(state.range(0)));
  // An error set before the loop makes it run no iterations, while closeAll below still releases
  // whatever was opened.
  if (static_cast<int64_t>(idle.size()) != state.range(0)) state.SkipWithError("could not open the idle connections");
  FSBridgeRequest getattr("getattr");
  getattr.inode = 1;
  for (auto _ : state) {
    auto reply = tree.client->request(getattr, kMetadata, 120);
    benchmark::DoNotOptimize(reply);
  }
  closeAll(idle);
  // Makes the library report items per second, the rate by which the /0 and /1000 runs are
  // compared.
  state.SetItemsProcessed(state.iterations());
}

// The two rates taking turns within one run, so both see the same machine load: rounds of
// getattr requests with no idle connection, then with 1,000 held. `ratio` is the rate
// beside the idle connections over the rate without them.
void ServiceGetattrIdleRatio(benchmark::State& state) {
  static ServedTree tree;
  constexpr int kRequests = 200;
  FSBridgeRequest getattr("getattr");
  getattr.inode = 1;
  // Sends kRequests requests one after another on the one client and returns the seconds they took
  // together.
  auto timed = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) benchmark::DoNotOptimize(tree.client->request(getattr, kMetadata, 120));
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double without = 0;
  double beside = 0;
  for (auto _ : state) {
    without += timed();
    // Opening and closing the idle connections falls outside both timed() calls, so neither rate
    // includes that work.
    const std::vector<int> idle = tree.holdIdle(1000);
    if (idle.size() != 1000) state.SkipWithError("could not open the idle connections");
    beside += timed();
    closeAll(idle);
    state.SetIterationTime(0);  // the counters below are the figures
  }
  const double requests = static_cast<double>(state.iterations()) * kRequests;
  state.counters["rate_without_idle"] = requests / without;
  state.counters["rate_beside_idle"] = requests / beside;
  // Both sides made the same number of requests, so the ratio of rates is the inverse ratio of
  // times. Over 10 rounds of 200 requests, 1.0 s without and 1.25 s beside give rates of 2,000 and
  // 1,600, a ratio of 0.8.
  state.counters["ratio"] = without / beside;
}

void ServiceCpuWhileIdle(benchmark::State& state) {
  static ServedTree tree;
  const std::vector<int> idle = tree.holdIdle(static_cast<int>(state.range(0)));
  if (static_cast<int64_t>(idle.size()) != state.range(0)) state.SkipWithError("could not open the idle connections");
  // Well inside the 30-second read deadline, so no idle connection is answered meanwhile.
  constexpr auto kWindow = std::chrono::seconds(5);
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double before = tree.cpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kWindow);
    // The window is measured rather than taken as five seconds, because a sleep may overrun.
    wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = tree.cpuSeconds() - before;
  }
  closeAll(idle);
  // CPU time advances in whole clock ticks, which limits the resolution: at 100 ticks per second,
  // one tick in five seconds is 0.2%, and 0.02 s of CPU time is 0.4%.
  state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
}

// What one soak client holds at the service, from its completed operations.
struct Holdings {
  // forgetSome erases an entry that reaches zero, so an inode present here has at least one
  // reference left.
  std::map<uint64_t, uint64_t> references;  // inode -> count
  struct Handle {
    uint64_t inode;
    uint64_t handle;
    // Bit 2 decides whether an operation on the handle writes or reads, see cases 10 and 11 of
    // one().
    uint32_t access;
  };
  std::vector<Handle> files;
  std::vector<std::pair<uint64_t, uint64_t>> directories;  // (inode, handle)
  // Entries stay after the last reference is forgotten, so this map alone does not tell what is
  // held; heldOfType goes through `references` for that.
  std::map<uint64_t, velmora::FileType> types;

  uint64_t referenceCount() const {
    uint64_t total = 0;
    for (const auto& [inode, n] : references) total += n;
    return total;
  }
};

// Sums shared by all client threads, hence atomic. The first four grow while the clients run; the
// last three are what each client still holds, added once at the end of its run().
struct SoakTotals {
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> refused{0};    // answered with an errno: grants nothing
  std::atomic<uint64_t> abandoned{0};
  std::atomic<uint64_t> failed{0};     // no answer: the accounting can no longer be trusted
  std::atomic<uint64_t> references{0};
  std::atomic<uint64_t> handles{0};
  std::atomic<uint64_t> directoryHandles{0};
};

// One soak client, used by a single thread. It works inside a directory of its own, so clients do
// not disturb each other's names, and it changes its Holdings only after an answer that grants or
// releases something. The tree and the totals are borrowed and must outlive it.
class SoakClient {
 public:
  SoakClient(const ServedTree& tree, int index, bool abandons, SoakTotals& totals)
      : tree_(tree), client_(*tree.configuration), random_(static_cast<uint32_t>(index) * 7919u + 17u),
        abandons_(abandons), totals_(totals) {
    directoryName_ = "c" + std::to_string(index);
  }

  void run(Clock::time_point end) {
    FSBridgeRequest mkdir("mkdir");
    mkdir.parent = 1;
    mkdir.name = directoryName_;
    mkdir.mode = 0755;
    // The later operations work in this directory, so without it the client stops. The reference
    // granted here is kept to the end, since both forget operations skip directory_, and it counts
    // among the expected references.
    if (!call(mkdir, [&](const velmora::FSBridgeResponse& reply) { directory_ = grantNode(*reply.node); })) return;
    for (uint64_t step = 0; Clock::now() < end; ++step) {
      // Even steps still run a normal operation, so an abandoning client also builds up holdings
      // that must match the report.
      if (abandons_ && step % 2 == 1) {
        abandon();
      } else {
        one();
      }
    }
    client_.close();
    // Added once, after the last operation; ServiceSoak reads these sums after joining the
    // threads.
    totals_.references += held_.referenceCount();
    totals_.handles += held_.files.size();
    totals_.directoryHandles += held_.directories.size();
  }

 private:
  template <typename Then>
  bool call(const FSBridgeRequest& request, Then then) {
    try {
      // `then` runs only when the request was answered without an error, so a refused operation
      // leaves the holdings as they were.
      then(client_.request(request, kMetadata, 120));
      ++totals_.completed;
      return true;
    } catch (const FSBridgeError& error) {
      countError(error);
      return false;
    }
  }

  void countError(const FSBridgeError& error) {
    // An errno answer settles the operation: nothing was granted or given back. After any other
    // error the client cannot know whether the service carried the request out, and one such case
    // is enough to make counts_match 0.
    if (error.errorCase() == FSBridgeError::Case::filesystem) {
      ++totals_.refused;
    } else {
      ++totals_.failed;
    }
  }

  uint64_t grantNode(const velmora::FSBridgeNode& node) {
    // Each reply that carries a node grants one more reference, even for an inode already held:
    // two lookups of the same file leave its count at 2.
    ++held_.references[node.inode];
    held_.types[node.inode] = node.attributes.type;
    return node.inode;
  }

  // Draws from just six names, n0 to n5, so operations often meet an existing entry and both
  // successes and refusals occur.
  std::string randomName() {
    // Appended rather than "n" + ...: GCC 12 warns (-Wrestrict) on that form at -O3.
    std::string name = "n";
    name += std::to_string(pick(6));
    return name;
  }
  // Uniform from 0 to count - 1. The count must be at least 1, since 0 - 1 would wrap to a huge
  // upper bound; callers check for empty collections first.
  size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

  std::optional<uint64_t> heldOfType(velmora::FileType type) {
    std::vector<uint64_t> candidates;
    for (const auto& [inode, n] : held_.references) {
      if (held_.types[inode] == type) candidates.push_back(inode);
    }
    // Callers treat an empty result as nothing to do and skip the step without sending a request.
    if (candidates.empty()) return std::nullopt;
    return candidates[pick(candidates.size())];
  }

  std::optional<uint64_t> heldAny() {
    if (held_.references.empty()) return std::nullopt;
    auto it = held_.references.begin();
    // Each held inode is equally likely, however many references it has.
    std::advance(it, static_cast<long>(pick(held_.references.size())));
    return it->first;
  }

  // The inode must be held with at least `n` references; otherwise the iterator would be invalid
  // or the unsigned count would wrap. Both callers derive `n` from the current count.
  void forgetSome(uint64_t inode, uint64_t n) {
    auto it = held_.references.find(inode);
    it->second -= n;
    if (it->second == 0) held_.references.erase(it);
  }

  // One random operation of every kind the protocol has, on what this client holds.
  void one() {
    // Give back more eagerly the more is held, so the soak runs at a steady level.
    const bool crowded = held_.files.size() > 8 || held_.directories.size() > 4 || held_.referenceCount() > 64;
    // Kinds 20 to 23 are the ones that give something back: release, releasedir, forget and
    // batchforget. A crowded client draws from those four alone, the others from all 24, where 23
    // lands in the default case.
    const size_t kind = crowded ? 20 + pick(4) : pick(24);
    // Case 16 sends this request as it stands; the other cases that use it assign their own first.
    FSBridgeRequest request("statfs");
    switch (kind) {
      // Two labels give lookup twice the odds of a kind with one, 2 in 24.
      case 0: case 1: {
        request = FSBridgeRequest("lookup");
        request.parent = directory_;
        request.name = randomName();
        call(request, [&](const auto& reply) { grantNode(*reply.node); });
        return;
      }
      case 2: {
        request = FSBridgeRequest("create");
        request.parent = directory_;
        request.name = randomName();
        request.mode = 0644;
        request.access = 3;
        // A create grants two things at once, a reference to the node and an open handle, and the
        // report counts both.
        call(request, [&](const auto& reply) {
          const uint64_t inode = grantNode(*reply.node);
          held_.files.push_back({inode, *reply.handle, 3});
        });
        return;
      }
      case 3: {
        request = FSBridgeRequest(pick(2) ? "mkdir" : "symlink");
        request.parent = directory_;
        request.name = randomName();
        if (request.op == "mkdir") {
          request.mode = 0755;
        } else {
          request.target = "../elsewhere";
        }
        call(request, [&](const auto& reply) { grantNode(*reply.node); });
        return;
      }
      case 4: {
        // Removing a name gives back no reference, so the holdings stay unchanged and a later
        // operation may use an inode whose name is gone. Using unlink on a directory or rmdir on a
        // file is answered with an errno and counted as refused.
        request = FSBridgeRequest(pick(2) ? "unlink" : "rmdir");
        request.parent = directory_;
        request.name = randomName();
        call(request, [](const auto&) {});
        return;
      }
      case 5: {
        request = FSBridgeRequest("rename");
        request.oldParent = directory_;
        // Both names come from the same six, so a rename may replace an existing entry or name the
        // same one twice.
        request.oldName = randomName();
        request.newParent = directory_;
        request.newName = randomName();
        call(request, [](const auto&) {});
        return;
      }
      case 6: case 7: {
        const auto inode = heldAny();
        if (!inode) return;
        request = FSBridgeRequest("getattr");
        request.inode = *inode;
        request.requireSize = pick(2) == 0;
        call(request, [](const auto&) {});
        return;
      }
      case 8: {
        const auto inode = heldOfType(velmora::FileType::file);
        if (!inode) return;
        request = FSBridgeRequest("setattr");
        request.inode = *inode;
        request.attributes = velmora::FSBridgeAttributeChanges{};
        request.attributes->size = pick(8192);
        // pick(0100) gives 0 to 077 octal, so the mode lies between 0600 and 0677 and the owner
        // keeps read and write permission.
        request.attributes->mode = 0600 + static_cast<uint32_t>(pick(0100));
        call(request, [](const auto&) {});
        return;
      }
      case 9: {
        const auto inode = heldOfType(velmora::FileType::file);
        if (!inode) return;
        request = FSBridgeRequest("open");
        request.inode = *inode;
        request.access = 1 + static_cast<uint32_t>(pick(3));
        // The same inode may be opened repeatedly; each open adds its own handle, to be released
        // separately.
        call(request, [&](const auto& reply) { held_.files.push_back({*inode, *reply.handle, *request.access}); });
        return;
      }
      case 10: case 11: {
        if (held_.files.empty()) return;
        const auto file = held_.files[pick(held_.files.size())];
        // These calls do not go through call(), so the completed and failed counts are kept here
        // in the same way.
        try {
          if (file.access & 2) {
            const std::vector<uint8_t> data(1 + pick(16384), static_cast<uint8_t>(kind));
            // The highest offset is 65,535 and the longest write 16,384 bytes, so writing extends
            // a file to at most 81,919 bytes.
            client_.write(file.inode, file.handle, pick(65536), data, 120);
          } else {
            client_.read(file.inode, file.handle, pick(65536), static_cast<int64_t>(1 + pick(65536)), 120);
          }
          ++totals_.completed;
        } catch (const FSBridgeError& error) {
          countError(error);
        }
        return;
      }
      case 12: {
        if (held_.files.empty()) return;
        const auto file = held_.files[pick(held_.files.size())];
        request = FSBridgeRequest(pick(2) ? "flush" : "fsync");
        request.inode = file.inode;
        request.handle = file.handle;
        call(request, [](const auto&) {});
        return;
      }
      case 13: {
        request = FSBridgeRequest("opendir");
        request.inode = directory_;
        call(request, [&](const auto& reply) { held_.directories.emplace_back(directory_, *reply.handle); });
        return;
      }
      case 14: {
        if (held_.directories.empty()) return;
        const auto [inode, handle] = held_.directories[pick(held_.directories.size())];
        request = FSBridgeRequest("readdir");
        request.inode = inode;
        request.handle = handle;
        request.offset = 0;
        call(request, [&](const auto& reply) {
          // Each listed entry grants a reference, as a lookup does, so every one must be recorded.
          // A single page from offset 0 is read; the listing is not continued.
          for (const auto& entry : *reply.entries) grantNode(entry.node);
        });
        return;
      }
      case 15: {
        const auto inode = heldOfType(velmora::FileType::symlink);
        if (!inode) return;
        request = FSBridgeRequest("readlink");
        request.inode = *inode;
        call(request, [](const auto&) {});
        return;
      }
      case 16: {
        call(request, [](const auto&) {});  // statfs
        return;
      }
      case 17: case 18: case 19: {
        const auto inode = heldOfType(velmora::FileType::file);
        if (!inode) return;
        try {
          // Three names only, so reading or removing often finds an attribute that an earlier step
          // set.
          const std::string name = "a" + std::to_string(pick(3));
          if (kind == 17) {
            client_.setXattr(*inode, name, std::vector<uint8_t>(1 + pick(64), 7),
                             velmora::FSBridgeXattrPolicy::alwaysSet, 120);
          } else if (kind == 18) {
            client_.getXattr(*inode, name, 120);
          } else if (pick(2)) {
            // Case 19 is split evenly between listing and removing, so each comes up half as often
            // as setting or reading.
            client_.listXattrs(*inode, 120);
          } else {
            client_.removeXattr(*inode, name, 120);
          }
          ++totals_.completed;
        } catch (const FSBridgeError& error) {
          countError(error);
        }
        return;
      }
      case 20: {
        if (held_.files.empty()) return;
        const size_t index = pick(held_.files.size());
        request = FSBridgeRequest("release");
        request.inode = held_.files[index].inode;
        request.handle = held_.files[index].handle;
        // Erased only once the service has confirmed the release; after a refusal the handle still
        // counts as held. The index stays valid because nothing else changes the list during the
        // call.
        call(request, [&](const auto&) { held_.files.erase(held_.files.begin() + static_cast<long>(index)); });
        return;
      }
      case 21: {
        if (held_.directories.empty()) return;
        const size_t index = pick(held_.directories.size());
        request = FSBridgeRequest("releasedir");
        request.inode = held_.directories[index].first;
        request.handle = held_.directories[index].second;
        call(request, [&](const auto&) {
          held_.directories.erase(held_.directories.begin() + static_cast<long>(index));
        });
        return;
      }
      case 22: {
        const auto inode = heldAny();
        // The client's own directory is needed by later steps, so its references are not given
        // back.
        if (!inode || *inode == directory_) return;
        request = FSBridgeRequest("forget");
        request.inode = *inode;
        // Draws from 1 up to the full count: with 3 references held it gives back 1, 2 or 3, and 3
        // removes the entry.
        request.n = 1 + pick(held_.references[*inode]);
        call(request, [&](const auto&) { forgetSome(*inode, *request.n); });
        return;
      }
      default: {
        std::vector<velmora::FSBridgeForget> forgets;
        for (const auto& [inode, n] : held_.references) {
          // Picks about half of the other held inodes and gives back all their references. The
          // list is built first because forgetSome erases from the map being walked here.
          if (inode != directory_ && pick(2)) forgets.push_back({inode, n});
        }
        if (forgets.empty()) return;
        request = FSBridgeRequest("batchforget");
        request.forgets = forgets;
        call(request, [&](const auto&) {
          for (const auto& forget : forgets) forgetSome(forget.inode, forget.n);
        });
        return;
      }
    }
  }

  // A request that would grant something, cut off at a random point and dropped.
  void abandon() {
    FSBridgeRequest request(pick(2) ? "create" : "lookup");
    request.parent = directory_;
    request.name = randomName();
    request.mode = 0644;
    request.access = 3;
    const std::string body = request.encode();
    const std::string bytes =
        velmora::bench::requestBytes(tree_.configuration->token(), "POST", "/v1/fs", "application/json", body);
    const int fd = tree_.connectIdle();
    if (fd < 0) return;
    // For 300 bytes, pick(299) gives 0 to 298 and the cut lies between 1 and 299. The service
    // therefore never receives the whole request, and the holdings are left untouched.
    const size_t cut = 1 + pick(bytes.size() - 1);  // at least one byte short
    // The result does not matter, since the connection is dropped straight afterwards.
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), cut, MSG_NOSIGNAL);
    ::close(fd);
    ++totals_.abandoned;
  }

  const ServedTree& tree_;
  // Each client has its own bridge client rather than sharing the tree's.
  FSBridgeClient client_;
  std::mt19937 random_;
  bool abandons_;
  SoakTotals& totals_;
  std::string directoryName_;
  uint64_t directory_ = 0;
  Holdings held_;
};

double soakSeconds() {
  // atof gives 0 for text that is not a number, and the lower bound then makes it one second;
  // "300" gives 300.
  if (const char* text = std::getenv("VELMORA_SOAK_SECONDS")) return std::max(1.0, std::atof(text));
  return 60;
}

void ServiceSoak(benchmark::State& state) {
  constexpr int kClients = 32;
  constexpr int kAbandoning = 3;  // a tenth of them
  const auto duration = std::chrono::duration<double>(soakSeconds());
  // Takes the early sample well before the clients stop, even in a short soak: 60 seconds gives
  // 10, 6 seconds gives 2.
  const auto firstSample = std::min(std::chrono::duration<double>(10), duration / 3);
  for (auto _ : state) {
    // A new service for each iteration, so its report holds nothing from an earlier one. No
    // request is sent through the tree's own client here, which would add to the counts.
    auto tree = std::make_unique<ServedTree>();
    SoakTotals totals;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(duration);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // `i` is captured by value because the loop changes it while threads are starting. The tree
      // and totals are captured by reference, and the joins below come before either goes away.
      clients.emplace_back([&, i] { SoakClient(*tree, i, i < kAbandoning, totals).run(end); });
    }
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(firstSample));
    const double early = tree->residentKiB();
    for (auto& client : clients) client.join();
    // Read after the clients have finished but before the service is terminated, while its /proc
    // entry still exists.
    const double late = tree->residentKiB();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    tree->client->close();
    tree->service->terminate();
    std::ifstream in(tree->directory.file("report.json"));
    // Exceptions are turned off, so an absent or malformed report comes back as a discarded value
    // and is handled below.
    const auto report = nlohmann::json::parse(in, nullptr, false);
    if (report.is_discarded()) {
      state.SkipWithError("no report");
      return;
    }
    // A key absent from the report reads as 0, which fails the comparison if the clients still
    // hold anything of that kind.
    const uint64_t references = report.value("lookup_references", uint64_t{0});
    const uint64_t handles = report.value("handles", uint64_t{0});
    const uint64_t directoryHandles = report.value("directory_handles", uint64_t{0});
    // Equal counts are not enough: after a request with no answer, the expected numbers themselves
    // are uncertain.
    const bool match = totals.failed == 0 && references == totals.references && handles == totals.handles &&
                       directoryHandles == totals.directoryHandles;
    // A refusal is still an answered request and counts towards the rate; abandoned and unanswered
    // requests do not.
    state.counters["ops_per_second"] = static_cast<double>(totals.completed + totals.refused) / elapsed;
    state.counters["refused"] = static_cast<double>(totals.refused);
    state.counters["abandoned"] = static_cast<double>(totals.abandoned);
    state.counters["no_answer"] = static_cast<double>(totals.failed);
    state.counters["references"] = static_cast<double>(references);
    state.counters["references_expected"] = static_cast<double>(totals.references.load());
    state.counters["handles"] = static_cast<double>(handles);
    state.counters["handles_expected"] = static_cast<double>(totals.handles.load());
    state.counters["dir_handles"] = static_cast<double>(directoryHandles);
    state.counters["dir_handles_expected"] = static_cast<double>(totals.directoryHandles.load());
    state.counters["counts_match"] = match ? 1 : 0;
    state.counters["rss_early_kib"] = early;
    state.counters["rss_end_kib"] = late;
    // A size of 20,480 KiB early and 21,504 at the end gives 1.05.
    state.counters["rss_growth"] = early > 0 ? late / early : 0;
    if (!match) state.SkipWithError("the report differs from what the clients left outstanding");
  }
}

// Real time, because the client spends much of each request waiting for the service, which its own
// CPU time would not show.
BENCHMARK(ServiceGetattrBesideIdle)->Arg(0)->Arg(1000)->UseRealTime();
// The iteration count is fixed because each round reports a manual time of zero, from which the
// library could not work out when it had run long enough.
BENCHMARK(ServiceGetattrIdleRatio)->Iterations(10)->UseManualTime();
// One iteration already covers the whole five-second window, and the loop keeps only its last
// measurement.
BENCHMARK(ServiceCpuWhileIdle)->Arg(0)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
// A single iteration is a complete soak of soakSeconds(), with its own service and report.
BENCHMARK(ServiceSoak)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
