// velmora-service throughput next to the same machine's direct system calls, in one run:
//
//   DirectFstatat / ServiceGetattr  "getattr" requests per second through FSBridgeClient
//                                   against fstatat() of the same file
//   DirectPread / ServiceRead       a full 1 GiB sequential read in 1 MiB pieces through
//                                   FSBridgeClient against pread() of the same file
//   BareSocketGetattr/BareSocketRead the same requests to the same service over bare
//                                   blocking sockets (one send, 64 KiB receives, no
//                                   JSON): what one connection per request can carry at
//                                   all on this machine, whatever the client does
//
// The service is the real binary (next to this one in the build tree, or the path in
// VELMORA_SERVICE_BINARY), serving a temporary directory in /tmp that holds the 1 GiB
// file; everything is removed at the end.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

constexpr size_t kPiece = 1048576;
constexpr size_t kFileSize = size_t{1} << 30;

struct Environment {
  velmora::testing::TemporaryDirectory directory;
  std::unique_ptr<velmora::testing::LaunchedService> service;
  int rootFd = -1;
  std::optional<velmora::FSBridgeConfiguration> configuration;
  std::shared_ptr<FSBridgeClient> client;
  uint64_t fileInode = 0;
  uint64_t fileHandle = 0;

  std::string root() const { return directory.file("root"); }
  std::string file() const { return directory.file("root/data.bin"); }
};

Environment* environment = nullptr;

void setUp() {
  environment = new Environment;
  ::mkdir(environment->root().c_str(), 0755);
  ::mkdir(environment->directory.file("res").c_str(), 0755);
  velmora::testing::writePatternedFile(environment->file(), kFileSize);
  environment->rootFd = ::open(environment->root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

  environment->service = std::make_unique<velmora::testing::LaunchedService>(std::vector<std::string>{
      velmora::testing::LaunchedService::serviceBinary(), "--root", environment->root(), "--resource",
      environment->directory.file("res"), "--container", environment->directory.file("c")});

  environment->configuration = velmora::FSBridgeConfiguration::load(
      velmora::URL::fileURL(environment->directory.file("res/connection.json")), std::nullopt);
  environment->client = std::make_shared<FSBridgeClient>(*environment->configuration);
  FSBridgeRequest lookup("lookup");
  lookup.parent = 1;
  lookup.name = "data.bin";
  environment->fileInode =
      environment->client->request(lookup, FSBridgeClient::kMaximumMetadataResponse, 120).node.value().inode;
  FSBridgeRequest open("open");
  open.inode = environment->fileInode;
  open.access = 1;
  environment->fileHandle =
      environment->client->request(open, FSBridgeClient::kMaximumMetadataResponse, 120).handle.value();
}

void tearDown() {
  if (!environment) return;
  if (environment->client) environment->client->close();
  if (environment->service) environment->service->terminate();
  if (environment->rootFd >= 0) ::close(environment->rootFd);
  delete environment;  // removes the directory and the 1 GiB file
  environment = nullptr;
}

void DirectFstatat(benchmark::State& state) {
  struct stat st {};
  for (auto _ : state) {
    if (::fstatat(environment->rootFd, "data.bin", &st, AT_SYMLINK_NOFOLLOW) != 0) state.SkipWithError("fstatat");
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}

void ServiceGetattr(benchmark::State& state) {
  FSBridgeRequest getattr("getattr");
  getattr.inode = environment->fileInode;
  for (auto _ : state) {
    auto reply = environment->client->request(getattr, FSBridgeClient::kMaximumMetadataResponse, 120);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void DirectPread(benchmark::State& state) {
  const int fd = ::open(environment->file().c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    for (size_t offset = 0; offset < kFileSize; offset += kPiece) {
      if (::pread(fd, buffer.data(), kPiece, static_cast<off_t>(offset)) != static_cast<ssize_t>(kPiece)) {
        state.SkipWithError("pread");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void ServiceRead(benchmark::State& state) {
  for (auto _ : state) {
    for (size_t offset = 0; offset < kFileSize; offset += kPiece) {
      auto piece = environment->client->read(environment->fileInode, environment->fileHandle, offset,
                                             static_cast<int64_t>(kPiece), 120);
      if (piece.size() != kPiece) {
        state.SkipWithError("short read");
        break;
      }
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// The exact bytes the bridge sends, in one piece.
std::string requestBytes(const std::string& method, const std::string& path, const std::string& contentType,
                         const std::string& body) {
  return velmora::bench::requestBytes(environment->configuration->token(), method, path, contentType, body);
}

// One blocking connect, send, receive to the end of the stream, close. Returns the bytes
// received, or 0 on any failure; `into` holds the largest answer a benchmark asks for.
size_t bareExchange(const std::string& request, std::vector<uint8_t>& into) {
  if (into.size() < kPiece + 65536) into.resize(kPiece + 65536);
  return velmora::bench::exchangeOnce(environment->configuration->socketPath(), request,
                                      reinterpret_cast<char*>(into.data()), into.size());
}

void BareSocketGetattr(benchmark::State& state) {
  FSBridgeRequest getattr("getattr");
  getattr.inode = environment->fileInode;
  const std::string request = requestBytes("POST", "/v1/fs", "application/json", getattr.encode());
  std::vector<uint8_t> buffer;
  // The answer must be the service's success, not a refusal that happens to be quick.
  const size_t received = bareExchange(request, buffer);
  if (std::string_view(reinterpret_cast<const char*>(buffer.data()), received).rfind("HTTP/1.1 200 ", 0) != 0) {
    state.SkipWithError("getattr was refused");
    return;
  }
  for (auto _ : state) {
    if (bareExchange(request, buffer) == 0) state.SkipWithError("bare exchange failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BareSocketRead(benchmark::State& state) {
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    for (size_t offset = 0; offset < kFileSize; offset += kPiece) {
      const std::string path = "/v1/fs/read?inode=" + std::to_string(environment->fileInode) +
                               "&handle=" + std::to_string(environment->fileHandle) +
                               "&offset=" + std::to_string(offset) + "&size=" + std::to_string(kPiece);
      if (bareExchange(requestBytes("GET", path, "application/octet-stream", ""), buffer) < kPiece) {
        state.SkipWithError("short read");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

// Each pair runs back to back so the baseline sees the same machine load.
BENCHMARK(DirectFstatat)->UseRealTime();
BENCHMARK(ServiceGetattr)->UseRealTime();
BENCHMARK(ServiceGetattr)->UseRealTime()->Threads(8);
BENCHMARK(BareSocketGetattr)->UseRealTime();
BENCHMARK(BareSocketGetattr)->UseRealTime()->Threads(8);
BENCHMARK(DirectPread)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ServiceRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareSocketRead)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// In ServiceExchangeBench.cpp: the minimal server, when this binary is started as one.
int runMinimalServer(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--minimal-server") return runMinimalServer(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    setUp();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ServiceBench: %s\n", error.what());
    tearDown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tearDown();
  return 0;
}
