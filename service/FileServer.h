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
// Threads: one accept thread and a growable pool of reusable workers (up to
// kMaximumWorkers), one connection per worker at a time, so a stalled client occupies one
// worker for at most the read deadline. `stop()` stops accepting, waits for requests in
// flight (at most Timing::drain), then shuts the remaining connections down.
//
// Thread safety: start() and stop() are called by one owner thread; everything else is
// internal. `mutex_` guards the queue, the worker list and the counters next to it.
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
#include <deque>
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
  static constexpr size_t kMaximumQueued = 1024;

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
  void acceptLoop();
  void workerLoop();
  void enqueue(int fd);
  void serve(int fd);

  FileService& service_;
  const std::string expectedAuthorization_;
  const Timing timing_;
  int listenFd_ = -1;
  std::atomic<bool> accepting_{false};
  std::atomic<uint64_t> requests_{0};
  std::thread acceptThread_;

  std::mutex mutex_;
  std::condition_variable wake_;     // work queued or stopping
  std::condition_variable drained_;  // active_ reached 0 with an empty queue
  // State below is guarded by mutex_.
  std::deque<int> queue_;
  std::set<int> activeFds_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  size_t active_ = 0;
  bool stopping_ = false;
};

}  // namespace velmora::service
