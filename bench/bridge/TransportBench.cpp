// Bridge client against bare sockets, both talking to the same in-process server:
// small JSON round trips (1 and 8 caller threads) and 1 MiB read pieces.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bridge/BenchServer.h"
#include "fskit/bridge/FSBridgeClient.h"

namespace velmora::bench {
namespace {

constexpr size_t kStreamBytes = 256u * 1024 * 1024;
constexpr size_t kPiecesPerStream = kStreamBytes / BenchServer::kReadPiece;

// One server and one client for the whole run, shared by every benchmark thread.
struct Shared {
  BenchServer server;
  std::shared_ptr<FSBridgeClient> client = std::make_shared<FSBridgeClient>(server.configuration());
  std::string statfsBody = FSBridgeRequest("statfs").encode();
};

Shared& shared() {
  static Shared instance;
  return instance;
}

void BM_JSONRequest_Client(benchmark::State& state) {
  Shared& s = shared();
  FSBridgeRequest statfs("statfs");
  for (auto _ : state) {
    FSBridgeResponse response = s.client->request(statfs, FSBridgeClient::kMaximumMetadataResponse, 120);
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JSONRequest_Bare(benchmark::State& state) {
  Shared& s = shared();
  const std::string request = s.server.requestBytes("POST", "/v1/fs", "application/json", s.statfsBody);
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.server.bareExchange(request, buffer));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Read256MiB_Client(benchmark::State& state) {
  Shared& s = shared();
  const auto piece = static_cast<int64_t>(BenchServer::kReadPiece);
  for (auto _ : state) {
    for (size_t i = 0; i < kPiecesPerStream; ++i) {
      std::vector<uint8_t> bytes = s.client->read(2, 3, i * BenchServer::kReadPiece, piece, 120);
      if (bytes.size() != BenchServer::kReadPiece) state.SkipWithError("short read");
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

// state.range(0): the bare client's receive size. The bridge gathers the head in 8,192-byte
// receives and then receives a body of known length straight into its buffer, as much as
// remains at a time; the 64 KiB baseline is the one it should keep up with, the 8 KiB one
// shows what receiving everything in 8 KiB pieces costs.
void BM_Read256MiB_Bare(benchmark::State& state) {
  Shared& s = shared();
  const auto receiveSize = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    for (size_t i = 0; i < kPiecesPerStream; ++i) {
      std::string path = "/v1/fs/read?inode=2&handle=3&offset=" + std::to_string(i * BenchServer::kReadPiece) +
                         "&size=" + std::to_string(BenchServer::kReadPiece);
      size_t received = s.server.bareExchange(s.server.requestBytes("GET", path, "application/octet-stream", ""),
                                              buffer, receiveSize);
      if (received < BenchServer::kReadPiece) state.SkipWithError("short read");
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
}

BENCHMARK(BM_JSONRequest_Bare)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_JSONRequest_Client)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Read256MiB_Bare)->Arg(65536)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read256MiB_Client)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora::bench
