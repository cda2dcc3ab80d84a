// FSBridgeTransport: one HTTP/1.1 exchange per request with the file service over its
// Unix-domain socket.
//
// Every request opens its own connection, sends one request with "Connection: close",
// reads one strictly framed response (FSBridgeSocketReader) and closes the socket. At most
// 8 exchanges run at once: a caller that finds a slot free runs its own exchange on its
// blocked thread, the others wait in a FIFO served by the transport's 8 worker threads,
// and their queue time counts against their timeout. At most 32 requests are accepted at
// a time (the 33rd fails at once with unavailable(EAGAIN)). Every wait is
// bounded by the request's deadline: a request still queued when it passes is answered
// timedOut by its caller, one whose exchange has begun ends by its own deadline checks
// (so an answer already read is never dropped). A request is cancelled by the caller's stop token,
// or by close(), which cancels everything in flight and returns once all work has ended.
//
// The bearer token goes into the Authorization header of each request and nowhere else:
// no log line, description or error ever carries it.
//
// Thread safety: send() may be called from any number of threads at once; close() from
// any thread. Lock order: mutex_ and a request's own FSBridgeCancellation lock are never
// held together; completions run outside both.
//
//   FSBridgeTransport transport(configuration);
//   FSBridgeHTTPResponse r = transport.send("POST", "/v1/fs", body, "application/json",
//                                           4 << 20, 120.0, stopToken);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "fskit/bridge/FSBridgeCancellation.h"
#include "fskit/bridge/FSBridgeConfiguration.h"
#include "fskit/bridge/FSBridgeHTTPResponse.h"
#include "fskit/bridge/FSBridgeSocketReader.h"

namespace velmora {

class FSBridgeTransport {
 public:
  static constexpr int kMaximumRunning = 8;
  static constexpr size_t kMaximumAccepted = 32;
  static constexpr size_t kMaximumBody = 1048576;
  static constexpr int64_t kMaximumResponse = 4194304;
  static constexpr double kMaximumTimeout = 600;

  explicit FSBridgeTransport(FSBridgeConfiguration configuration);
  // Closes the transport (see close()) and stops its workers.
  ~FSBridgeTransport();
  FSBridgeTransport(const FSBridgeTransport&) = delete;
  FSBridgeTransport& operator=(const FSBridgeTransport&) = delete;

  // Runs one exchange and returns the parsed response. method is "GET", "POST" or "PUT";
  // path starts with "/v1/fs" (query included, printable ASCII only); contentType is
  // "application/json" or "application/octet-stream"; body ≤ 1 MiB; maximumResponse
  // ≤ 4 MiB; 0 < timeout ≤ 600 seconds (else invalidRequest, nothing sent). Throws
  // FSBridgeError. A stop requested on `stop` cancels the request at any point.
  // A successful body that fits `bodyDestination` may be received straight into it (the
  // response says bodyPlaced); the caller's bytes are never touched once send returns.
  FSBridgeHTTPResponse send(std::string_view method, std::string_view path, std::span<const uint8_t> body,
                            std::string_view contentType, int64_t maximumResponse, double timeout,
                            std::stop_token stop = {}, std::span<uint8_t> bodyDestination = {});

  // Cancels every accepted request (their callers resume with cancelled) and returns when
  // all their work has ended. Afterwards every send fails with unavailable(ENOTCONN).
  // Idempotent.
  void close();

  const FSBridgeConfiguration& configuration() const { return configuration_; }

  // Requests accepted and not yet finished (for tests).
  size_t acceptedCountForTest() const;
  // Requests waiting in the queue for a running slot (for tests).
  size_t queuedCountForTest() const;

  // Points where a test can make starting a worker fail or hold a worker back. Set them
  // before the first send.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;
  struct TestHooks {
    ThreadStarter startWorker;                    // empty: std::thread
    std::function<void()> beforeQueuedCompletion;  // a worker, between its answer and the completion
  };
  void setHooksForTest(TestHooks hooks);

 private:
  class WorkerPool;

  // The blocking exchange, run on a worker: head is the complete request head.
  FSBridgeHTTPResponse perform(std::string_view head, std::span<const uint8_t> body, int64_t maximumResponse,
                               FSBridgeDeadline deadline, FSBridgeCancellation& control,
                               std::span<uint8_t> destination);
  FSBridgeHTTPResponse exchange(int descriptor, std::string_view head, std::span<const uint8_t> body,
                                int64_t maximumResponse, FSBridgeDeadline deadline, FSBridgeCancellation& control,
                                std::span<uint8_t> destination);
  static void sendAll(std::span<const uint8_t> data, int descriptor, FSBridgeDeadline deadline,
                      const FSBridgeCancellation& control);
  void leavePending();
  bool isClosed() const;

  const FSBridgeConfiguration configuration_;

  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  bool closed_ = false;
  uint64_t nextRequestID_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<FSBridgeCancellation>> controls_;

  // Accepted requests whose work has not ended yet; close() waits for zero.
  std::mutex pendingMutex_;
  std::condition_variable pendingDrained_;
  size_t pending_ = 0;  // guarded by pendingMutex_

  std::unique_ptr<WorkerPool> pool_;
  TestHooks hooks_;
};

}  // namespace velmora
