// What one exchange with velmora-service costs, next to the least any server of the same
// protocol can cost on this machine, measured in the same run with the same client:
//
//   ServiceGetattrAgainstMinimal/1, /8  the same "getattr" request over a fresh connection
//                                       each time (connect, one send, receive to the end of
//                                       the stream, close), from 1 or 8 client threads, in
//                                       rounds that alternate between velmora-service and a
//                                       minimal server. The minimal server accepts, reads
//                                       the request, calls fstatat on the same file and
//                                       writes a fixed answer of the same size as the
//                                       service's, then closes; it is a process of its own
//                                       (this binary started as one), with one blocking
//                                       accept loop per core. `ratio` is the service's time over
//                                       the minimal server's (target: at most 1.25);
//                                       `ratio_median` the median of the rounds' ratios.
//   ServiceListingPerEntry              a 10,000-entry directory listed through the bridge
//                                       client (opendir, readdir pages, a batchforget of each
//                                       page, releasedir) against getdents64 + fstatat of
//                                       the same entries; the counters give the time and the
//                                       service's CPU per entry, and the direct time per entry.
//
// The service is the real binary (VELMORA_SERVICE_BINARY, or the one in the build tree), so
// a figure before and after a change is the same benchmark run with the other binary.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/service/ServiceBenchClient.h"
#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/bridge/FSBridgeConfiguration.h"
#include "fskit/bridge/FSBridgeRequest.h"
#include "platform/URL.h"
#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using velmora::FSBridgeClient;
using velmora::FSBridgeRequest;
using velmora::bench::connectToSocket;
using velmora::bench::cpuSecondsOf;
using velmora::bench::exchangeOnce;
using velmora::bench::serverProcess;
using Clock = std::chrono::steady_clock;

constexpr int64_t kMetadata = FSBridgeClient::kMaximumMetadataResponse;
constexpr const char* kMinimalServerFlag = "--minimal-server";

// Accepts, reads `requestSize` bytes, calls fstatat on `name` in `directory`, writes
// `answer`, closes: nothing else an exchange of this protocol could do less of. It runs in
// a process of its own, like the service, so both pay the same for switching between
// the client's address space and the server's; one blocking accept loop per core.
[[noreturn]] void serveMinimally(const std::string& socketPath, const std::string& directory, const std::string& name,
                                 size_t requestSize, const std::string& answer) {
  const int directoryFd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (directoryFd < 0 || listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd, 4096) != 0) {
    std::_Exit(1);
  }
  auto serve = [&] {
    std::vector<char> request(requestSize);
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      size_t got = 0;
      while (got < requestSize) {
        const ssize_t count = ::recv(fd, request.data() + got, requestSize - got, 0);
        if (count <= 0) break;
        got += static_cast<size_t>(count);
      }
      struct stat st {};
      if (got == requestSize && ::fstatat(directoryFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        [[maybe_unused]] const ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i) threads.emplace_back(serve);
  serve();
  std::_Exit(0);
}

// The minimal server as a child process of this benchmark (started through its own binary).
class MinimalServer {
 public:
  MinimalServer(const std::string& socketPath, const std::string& directory, const std::string& name,
                size_t requestSize, const std::string& answer)
      : socketPath_(socketPath) {
    const std::string answerPath = socketPath + ".answer";
    std::ofstream(answerPath, std::ios::binary) << answer;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/proc/self/exe", "velmora_bench_service", kMinimalServerFlag, socketPath.c_str(), directory.c_str(),
              name.c_str(), std::to_string(requestSize).c_str(), answerPath.c_str(), nullptr);
      std::_Exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 500; ++i) {
      const int fd = connectToSocket(socketPath_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("minimal server did not start");
  }

  ~MinimalServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(socketPath_.c_str());
    ::unlink((socketPath_ + ".answer").c_str());
  }

 private:
  std::string socketPath_;
  pid_t pid_ = -1;
};

// velmora-service on a small tree: one file to ask about, one wide directory to list.
struct Served {
  static constexpr int kWideEntries = 10000;

  velmora::testing::TemporaryDirectory directory;
  std::unique_ptr<velmora::testing::LaunchedService> service;
  std::optional<velmora::FSBridgeConfiguration> configuration;
  std::unique_ptr<FSBridgeClient> client;
  int rootFd = -1;
  uint64_t fileInode = 0;
  pid_t pid = -1;

  Served() {
    ::mkdir(directory.file("root").c_str(), 0755);
    ::mkdir(directory.file("root/wide").c_str(), 0755);
    ::mkdir(directory.file("res").c_str(), 0755);
    std::ofstream(directory.file("root/file")) << "some bytes";
    for (int i = 0; i < kWideEntries; ++i) std::ofstream(directory.file("root/wide/entry-" + std::to_string(i)));
    rootFd = ::open(directory.file("root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    service = std::make_unique<velmora::testing::LaunchedService>(std::vector<std::string>{
        velmora::testing::LaunchedService::serviceBinary(), "--root", directory.file("root"), "--resource",
        directory.file("res"), "--container", directory.file("c")});
    configuration = velmora::FSBridgeConfiguration::load(velmora::URL::fileURL(directory.file("res/connection.json")),
                                                         std::nullopt);
    client = std::make_unique<FSBridgeClient>(*configuration);
    fileInode = client->request(lookup("file"), kMetadata, 120).node.value().inode;
    pid = serverProcess(configuration->socketPath());
  }

  ~Served() {
    client->close();
    service->terminate();
    ::close(rootFd);
  }

  static FSBridgeRequest lookup(const std::string& name) {
    FSBridgeRequest request("lookup");
    request.parent = 1;
    request.name = name;
    return request;
  }

  // The bytes the bridge sends for `body`, in one piece.
  std::string requestBytes(const std::string& body) const {
    return velmora::bench::requestBytes(configuration->token(), "POST", "/v1/fs", "application/json", body);
  }
};

Served& served() {
  static Served instance;
  return instance;
}

void ServiceGetattrAgainstMinimal(benchmark::State& state) {
  Served& tree = served();
  const int clients = static_cast<int>(state.range(0));
  FSBridgeRequest getattr("getattr");
  getattr.inode = tree.fileInode;
  const std::string request = tree.requestBytes(getattr.encode());
  char probe[65536];
  const size_t answerSize = exchangeOnce(tree.configuration->socketPath(), request, probe, sizeof probe);
  if (std::string_view(probe, answerSize).rfind("HTTP/1.1 200 ", 0) != 0) {
    state.SkipWithError("getattr was refused");
    return;
  }
  const std::string minimalPath = tree.directory.file("minimal.sock");
  MinimalServer minimal(minimalPath, tree.directory.file("root"), "file", request.size(), std::string(probe, answerSize));

  // Each round: every client thread makes kExchanges exchanges with one server, then with
  // the other (the order alternates between rounds), so both see the same load.
  constexpr int kExchanges = 200;
  const std::string servicePath = tree.configuration->socketPath();
  std::atomic<bool> failed{false};
  auto phase = [&](const std::string& path) {
    std::barrier start(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        char buffer[65536];
        start.arrive_and_wait();
        for (int i = 0; i < kExchanges; ++i) {
          if (exchangeOnce(path, request, buffer, sizeof buffer) != answerSize) failed = true;
        }
      });
    }
    start.arrive_and_wait();
    const auto begin = Clock::now();
    for (auto& thread : threads) thread.join();
    return std::chrono::duration<double>(Clock::now() - begin).count();
  };
  double serviceSeconds = 0;
  double minimalSeconds = 0;
  std::vector<double> roundRatios;
  bool serviceFirst = true;
  for (auto _ : state) {
    double service = 0;
    double minimal = 0;
    if (serviceFirst) {
      service = phase(servicePath);
      minimal = phase(minimalPath);
    } else {
      minimal = phase(minimalPath);
      service = phase(servicePath);
    }
    serviceSeconds += service;
    minimalSeconds += minimal;
    roundRatios.push_back(service / minimal);
    serviceFirst = !serviceFirst;
    state.SetIterationTime(0);  // the counters below are the figures
  }
  if (failed) state.SkipWithError("an exchange failed or was answered short");
  const double exchanges = static_cast<double>(state.iterations()) * clients * kExchanges;
  state.counters["service_us"] = 1e6 * serviceSeconds / exchanges * clients;
  state.counters["minimal_us"] = 1e6 * minimalSeconds / exchanges * clients;
  state.counters["ratio"] = serviceSeconds / minimalSeconds;
  // On a loaded machine one round in which a client or server thread lost its core for a
  // time slice moves the sums; the median round does not.
  std::sort(roundRatios.begin(), roundRatios.end());
  if (!roundRatios.empty()) state.counters["ratio_median"] = roundRatios[roundRatios.size() / 2];
}

// getdents64 + fstatat of every entry: what a listing costs without any protocol.
size_t listDirectly(int directoryFd) {
  const int fd = ::openat(directoryFd, "wide", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<char> buffer(64 * 1024);
  size_t entries = 0;
  for (;;) {
    const long count = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
    if (count <= 0) break;
    for (long position = 0; position < count;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + position);
      position += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++entries;
    }
  }
  ::close(fd);
  return entries;
}

// The whole listing as the volume does it: every page's references given back.
size_t listThroughService(Served& tree, uint64_t wideInode) {
  FSBridgeRequest opendir("opendir");
  opendir.inode = wideInode;
  const uint64_t handle = tree.client->request(opendir, kMetadata, 120).handle.value();
  size_t entries = 0;
  uint64_t offset = 0;
  for (bool eof = false; !eof;) {
    FSBridgeRequest readdir("readdir");
    readdir.inode = wideInode;
    readdir.handle = handle;
    readdir.offset = offset;
    const auto page = tree.client->request(readdir, kMetadata, 120);
    std::vector<velmora::FSBridgeForget> forgets;
    for (const auto& entry : page.entries.value()) forgets.push_back({entry.node.inode, 1});
    entries += forgets.size();
    for (size_t start = 0; start < forgets.size(); start += 1024) {
      FSBridgeRequest batch("batchforget");
      batch.forgets = std::vector<velmora::FSBridgeForget>(
          forgets.begin() + static_cast<long>(start),
          forgets.begin() + static_cast<long>(std::min(forgets.size(), start + 1024)));
      tree.client->request(batch, kMetadata, 120);
    }
    offset = page.nextOffset.value();
    eof = page.eof.value();
  }
  FSBridgeRequest releasedir("releasedir");
  releasedir.inode = wideInode;
  releasedir.handle = handle;
  tree.client->request(releasedir, kMetadata, 120);
  return entries;
}

void ServiceListingPerEntry(benchmark::State& state) {
  Served& tree = served();
  const uint64_t wide = tree.client->request(Served::lookup("wide"), kMetadata, 120).node.value().inode;
  double serviceSeconds = 0;
  double serviceCpu = 0;
  double directSeconds = 0;
  size_t listed = 0;
  for (auto _ : state) {
    const double cpuBefore = cpuSecondsOf(tree.pid);
    auto begin = Clock::now();
    listed += listThroughService(tree, wide);
    serviceSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    serviceCpu += cpuSecondsOf(tree.pid) - cpuBefore;
    begin = Clock::now();
    if (listDirectly(tree.rootFd) != Served::kWideEntries) state.SkipWithError("direct listing short");
    directSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(0);
  }
  FSBridgeRequest forget("forget");
  forget.inode = wide;
  forget.n = 1;
  tree.client->request(forget, kMetadata, 120);
  const double entries = static_cast<double>(state.iterations()) * Served::kWideEntries;
  if (listed != static_cast<size_t>(entries)) state.SkipWithError("the service listed a different count");
  state.counters["service_us_per_entry"] = 1e6 * serviceSeconds / entries;
  state.counters["service_cpu_us_per_entry"] = 1e6 * serviceCpu / entries;
  state.counters["direct_us_per_entry"] = 1e6 * directSeconds / entries;
  state.counters["ratio"] = serviceSeconds / directSeconds;
}

BENCHMARK(ServiceGetattrAgainstMinimal)->Arg(1)->Arg(8)->Iterations(20)->UseManualTime();
BENCHMARK(ServiceListingPerEntry)->Iterations(10)->UseManualTime();

}  // namespace

// ServiceBench's main() hands the process over here when it is started as the minimal server.
int runMinimalServer(int argc, char** argv) {
  if (argc != 7) return 2;
  std::ifstream in(argv[6], std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(in)), {});
  serveMinimally(argv[2], argv[3], argv[4], std::stoul(argv[5]), answer);
}
