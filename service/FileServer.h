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
// What the HTTP layer refuses by itself (token, head, framing, limits) is RequestReader's
// business; the token is never logged. A client that does not deliver its request within
// the read deadline is answered 408.
//
// Threads: one event-loop thread accepts connections and gathers each request with
// non-blocking sockets (epoll); only a complete request goes to a worker (WorkerPool, up
// to kMaximumWorkers), which runs it and sends the answer. A silent or slow client thus
// costs a descriptor and a little memory, never a worker. Refusals and deadline answers
// are small and sent by the loop itself. When accept() fails for want of descriptors
// (EMFILE, ENFILE), the connections that have not delivered a complete request are shed,
// longest-waiting first (answered 503 with EAGAIN and closed), one for each connection
// the kernel still queues, so silent clients cannot lock real ones out; when there is
// none to shed, the loop stops accepting for a short back-off and goes on serving the
// connections it holds. Either is logged once per episode. A JSON answer that cannot be delivered
// (the client went away) has what it granted withdrawn, so nothing stays counted for a
// client that never learnt of it. SIGPIPE is ignored (and blocked in the server's
// threads): a peer that goes away is an error result, never a signal.
//
// `stop()` stops accepting, lets the requests being gathered and run finish (at most
// Timing::drain), then shuts the remaining connections down.
//
// Thread safety: start() and stop() are called by one owner thread; everything else is
// internal. `mutex_` guards the counters of connections and requests in flight.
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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "service/FileService.h"
#include "service/RequestReader.h"
#include "service/WorkerPool.h"

namespace velmora::service {

// Production values; tests may shorten them (the command line's ...-for-test option).
struct FileServerTiming {
  std::chrono::milliseconds readDeadline{30000};    // whole request, from accept
  std::chrono::milliseconds writeDeadline{30000};   // whole answer
  std::chrono::milliseconds drain{10000};           // requests in flight at stop()
  std::chrono::milliseconds acceptBackOff{100};     // after EMFILE/ENFILE on accept
};

class FileServer {
 public:
  using Timing = FileServerTiming;

  static constexpr size_t kMaximumHeadBytes = RequestReader::kMaximumHeadBytes;
  static constexpr size_t kMaximumJSONBody = RequestReader::kMaximumJSONBody;
  static constexpr size_t kMaximumRawBody = RequestReader::kMaximumRawBody;
  static constexpr size_t kMaximumWorkers = 256;

  FileServer(FileService& service, std::string token, Timing timing = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Takes ownership of a listening socket and starts serving. Throws std::system_error
  // when the event loop cannot be set up.
  void start(int listenFd);
  // Returns true when every request in flight finished within the bounds.
  bool stop();

  uint64_t requestsServed() const { return requests_.load(); }

 private:
  struct Connection;

  void loop();
  void acceptReady(std::chrono::steady_clock::time_point now);
  void connectionReady(uint64_t id);
  void refuse(uint64_t id, RequestRefusal refusal);
  void closeGathering(uint64_t id);
  void handOff(uint64_t id);
  void serve(int fd, const RequestReader& request);
  void wakeLoop();

  FileService& service_;
  const std::string expectedAuthorization_;
  const Timing timing_;
  int listenFd_ = -1;  // set by start(), closed by stop()
  int poller_ = -1;    // the loop's epoll instance
  int wakeFd_ = -1;    // eventfd: stop() wakes the loop through it
  std::atomic<bool> stopping_{false};   // no new connections
  std::atomic<bool> loopExit_{false};   // the loop closes what it holds and returns
  std::atomic<uint64_t> requests_{0};
  std::thread loopThread_;
  WorkerPool workers_{kMaximumWorkers};

  // Loop-thread state. Connection ids rise with acceptance and every connection has the
  // same read deadline, so the map's first entry is always the next deadline.
  std::map<uint64_t, std::unique_ptr<Connection>> gathering_;
  uint64_t nextConnectionId_ = 0;
  bool accepting_ = false;  // the listening socket is registered with the poller
  // Within an EMFILE/ENFILE episode, each kind of line is logged once: accepting paused
  // (nothing to shed) and shedding connections. An accept that finds a descriptor free
  // ends the episode.
  bool pauseLogged_ = false;
  bool shedLogged_ = false;
  std::chrono::steady_clock::time_point acceptAgainAt_{};

  std::mutex mutex_;
  std::condition_variable drained_;  // gatheringCount_ and active_ both reached 0
  // Guarded by mutex_.
  size_t gatheringCount_ = 0;  // connections still delivering their request
  size_t active_ = 0;          // requests handed to a worker and not yet finished
  std::set<int> activeFds_;
  bool started_ = false;
};

}  // namespace velmora::service
