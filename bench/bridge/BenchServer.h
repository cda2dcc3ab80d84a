// BenchServer: a minimal, fast file service for the bridge benchmarks, and the bare-socket
// client that serves as their baseline.
//
// The server answers every request on its own connection, like the real service: a
// canned JSON answer for POST "/v1/fs", and a 1 MiB raw answer for GET "/v1/fs/read".
// Several threads block in accept() on the one listening socket, so the server does
// not add queueing of its own.
//
// Thread safety: bareExchange may be called from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fskit/bridge/FSBridgeConfiguration.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::bench {

class BenchServer {
 public:
  static constexpr size_t kReadPiece = 1048576;

  explicit BenchServer(int threads = 4);
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  FSBridgeConfiguration configuration() const { return FSBridgeConfiguration(socketPath_, token_); }

  // The exact request bytes the transport sends for a method, path and body.
  std::string requestBytes(const std::string& method, const std::string& path, const std::string& contentType,
                           const std::string& body) const;

  // The baseline: one blocking connect, send, receive to the end of the stream in
  // receives of `receiveSize` bytes, close. Receives into `into` (reused between calls)
  // and returns the byte count received.
  size_t bareExchange(const std::string& request, std::vector<uint8_t>& into, size_t receiveSize = 65536) const;

 private:
  void serve();

  testing::TemporaryDirectory directory_;
  std::string socketPath_;
  std::string token_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::string jsonAnswer_;
  std::string readHead_;
  std::vector<uint8_t> readBody_;
};

}  // namespace velmora::bench
