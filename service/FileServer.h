// FileServer: the HTTP/1.1 side of the reference file service.
//
// Accepts connections on a listening Unix-domain socket and answers one request per
// connection ("Connection: close"):
//
//   POST /v1/fs            JSON operation (FileService::perform)
//   GET  /v1/fs/read       ?inode=&handle=&offset=&size=    raw bytes, sent with sendfile
//   PUT  /v1/fs/write      ?inode=&handle=&offset=          JSON {"written": n}
//   GET  /v1/fs/xattr      ?inode=&name=                    raw value
//   PUT  /v1/fs/xattr      ?inode=&name=&policy=            JSON {"written": n}
//
// Every answer carries "x-velmora-errno"; JSON answers carry "version" 1 and "errno".
// Success is status 200 with errno 0; a failure is its native errno with a 4xx/5xx status.
// The bearer token is checked right after the head is read, before anything else, in
// constant time; a missing or wrong token is answered 401 with EACCES. The token is never
// logged. Heads over 16 KiB, malformed heads, unknown paths or methods, bodies over the
// endpoint's limit (64 KiB for JSON, 1 MiB for raw bytes) and clients that do not send
// their request within the read deadline are answered with an error (or, when even that
// cannot be sent, the connection is closed); none of them holds up other clients.
//
// Threads: a growable pool of reusable workers (up to kMaximumWorkers). Each idle worker
// waits on the listening socket itself (epoll with EPOLLEXCLUSIVE, so a connection wakes
// one of them, in 100 ms slices so a stop is noticed) and serves the connection it
// accepts; a worker that takes the last idle place starts another. A stalled client thus
// occupies one worker for at most the read deadline and never delays the others. `stop()`
// stops accepting, waits for requests in flight (at most Timing::drain), then shuts the
// remaining connections down.
//
// Thread safety: start() and stop() are called by one owner thread; everything else is
// internal. `mutex_` guards the worker list and the counters next to it.
//
//   FileServer server(service, token);
//   server.start(listenFd);
//   ...
//   server.stop();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/FileService.h"

namespace velmora::service {

// Production values; tests may shorten them (the command line's ...-for-test option).
struct FileServerTiming {
  std::chrono::milliseconds readDeadline{30000};   // whole request, from accept
  std::chrono::milliseconds writeDeadline{30000};  // whole answer
  std::chrono::milliseconds drain{10000};          // requests in flight at stop()
};

class FileServer {
 public:
  using Timing = FileServerTiming;

  static constexpr size_t kMaximumHeadBytes = 16384;
  static constexpr size_t kMaximumJSONBody = 65536;
  static constexpr size_t kMaximumRawBody = 1048576;
  static constexpr size_t kMaximumWorkers = 256;

  FileServer(FileService& service, std::string token, Timing timing = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Takes ownership of a listening socket and starts serving.
  void start(int listenFd);
  // Returns true when every request in flight finished within the bounds.
  bool stop();

  uint64_t requestsServed() const { return requests_.load(); }

 private:
  void workerLoop();
  void startWorkerLocked();
  void serve(int fd);

  FileService& service_;
  const std::string expectedAuthorization_;
  const Timing timing_;
  int listenFd_ = -1;  // set by start(), closed by stop() after every worker has left
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> requests_{0};

  std::mutex mutex_;
  std::condition_variable drained_;  // active_ reached 0
  // State below is guarded by mutex_.
  std::set<int> activeFds_;
  std::vector<std::thread> workers_;
  size_t running_ = 0;  // workers started and not yet returned
  size_t idle_ = 0;     // workers waiting for a connection
  size_t active_ = 0;   // connections being served
  bool started_ = false;
};

}  // namespace velmora::service
