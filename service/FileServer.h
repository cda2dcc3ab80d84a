// FileServer: the HTTP/1.1 side of the reference file service.
//
// Accepts connections on a listening Unix-domain socket and answers one request per
// connection ("Connection: close"):
//
//   POST /v1/fs            JSON operation (ServedTree::perform)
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
// Threads: accepting threads wait in accept() on the listening socket; the one that takes a
// connection reads its request (waiting up to Timing::requestGrace for it while another
// thread goes on accepting), and when the request is whole, as it is for a client that
// sends it right after connecting, answers it on that same thread and goes back to
// accepting. Another accepting thread is started whenever the last idle one has a request
// to answer (up to kMaximumWorkers), so a slow operation never holds up the next
// connection; threads then stay for the server's life. A connection whose request has not
// arrived whole by then goes to one event-loop thread that gathers requests with
// non-blocking sockets (epoll); only a complete request goes from there to a worker
// (WorkerPool, up to kMaximumWorkers), which runs it and sends the answer. A silent or
// slow client thus costs a descriptor and a little memory, and a thread for no longer than
// the grace. Refusals and
// deadline answers are small and sent by the thread that decided them. When accept()
// fails for want of descriptors (EMFILE, ENFILE), the connections that have not
// delivered a complete request are shed, longest-waiting first (answered 503 with EAGAIN
// and closed), one for each connection the kernel still queues, so silent clients cannot
// lock real ones out; when there is none to shed, the accepting threads stop for a short
// back-off and the connections held go on being served. Either is logged once per
// episode. A JSON answer that cannot be delivered
// (the client went away) has what it granted withdrawn, so nothing stays counted for a
// client that never learnt of it. Every JSON request is its client process's
// (ClientProcesses): what a process was handed is given back when it exits, while the
// other processes go on being served. SIGPIPE is ignored (and blocked in the server's
// threads): a peer that goes away is an error result, never a signal.
//
// `stop()` stops accepting, lets the requests being gathered and run finish (at most
// Timing::drain), then shuts the remaining connections down. A shared listening socket
// (one systemd passed and keeps listening on) is never shut down, which would refuse the
// clients the next process is started for: the threads waiting in accept() are
// interrupted by kWakeSignal instead, and the clients still queued stay queued.
//
// Thread safety: start() and stop() are called by one owner thread; everything else is
// internal. Lock order: gatherMutex_ before mutex_; acceptorsMutex_ and episodeMutex_
// are taken alone.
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
#include <vector>

#include "service/ClientProcesses.h"
#include "service/tree/ServedTree.h"
#include "service/RequestReader.h"
#include "service/WorkerPool.h"

namespace velmora::service {

// Production values; tests may shorten them (the command line's ...-for-test option).
struct FileServerTiming {
  std::chrono::milliseconds readDeadline{30000};    // whole request, from accept
  std::chrono::milliseconds requestGrace{2};        // the accepting thread waits for the request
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

  FileServer(ServedTree& service, std::string token, Timing timing = {});
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  // Interrupts accept() on a shared listening socket at stop(); a handler that does nothing
  // is installed for it (without SA_RESTART) by a start() with a shared socket.
  static int wakeSignal();

  // Takes ownership of a listening socket (its descriptor; `shared`: the socket itself
  // stays in use elsewhere) and starts serving. Throws std::system_error when the event
  // loop cannot be set up.
  void start(int listenFd, bool shared = false);
  // Returns true when every request in flight finished within the bounds.
  bool stop();

  uint64_t requestsServed() const { return requests_.load(); }
  // The client processes: handed to a new process of the service, or to a server that
  // takes over this one's listening socket after it stopped.
  ClientProcesses& clients() { return clients_; }

 private:
  struct Connection;
  // What reading a connection's available bytes came to.
  enum class Received { incomplete, complete, refused, closed };

  // Accepting threads.
  void acceptLoop();
  void startAcceptor();
  void accepted(int fd, uint64_t id);
  // accept() failed with `error`; sheds, backs off or waits as the error asks. True when
  // it freed a descriptor by shedding a connection.
  bool acceptFailed(int error);
  void endEpisode();
  // Hands a connection whose request is still incomplete to the event loop.
  void gather(std::unique_ptr<Connection> connection);

  // The event loop.
  void loop();
  void connectionReady(uint64_t id);
  // The following three need gatherMutex_ held.
  void refuseGathering(uint64_t id, RequestRefusal refusal);
  void closeGathering(uint64_t id);
  void handOff(uint64_t id);

  Received receive(Connection& connection);
  void refuse(int fd, RequestRefusal refusal);
  // A connection answered (or given up) by the thread holding it: closes it and counts it
  // out of the requests in flight.
  void finishActive(int fd);
  void serve(int fd, const RequestReader& request);
  void wakeLoop();

  ServedTree& service_;
  const std::string expectedAuthorization_;
  const Timing timing_;
  // Who holds what: a client process that ends has its references and handles given back.
  ClientProcesses clients_;
  int listenFd_ = -1;  // set by start(), closed by stop()
  int poller_ = -1;    // the loop's epoll instance
  int wakeFd_ = -1;    // eventfd: stop() and gather() wake the loop through it
  std::atomic<bool> stopping_{false};   // no new connections
  std::atomic<bool> loopExit_{false};   // the loop closes what it holds and returns
  std::atomic<uint64_t> requests_{0};
  std::thread loopThread_;
  WorkerPool workers_{kMaximumWorkers};

  std::mutex acceptorsMutex_;
  // Guarded by acceptorsMutex_.
  std::vector<std::thread> acceptors_;
  // Accepting threads waiting in accept() (or about to): when the last one has a request
  // to answer, another is started.
  std::atomic<size_t> idleAcceptors_{0};
  // Accepting threads inside accept(): each holds a descriptor set aside for the
  // connection it waits for, so an EMFILE elsewhere does not yet mean none is left.
  std::atomic<size_t> inAccept_{0};
  bool sharedListener_ = false;

  // Within an EMFILE/ENFILE episode, each kind of line is logged once: accepting paused
  // (nothing to shed) and shedding connections. An accept that finds a descriptor free
  // ends the episode.
  std::mutex episodeMutex_;
  std::atomic<bool> inEpisode_{false};
  bool pauseLogged_ = false;  // guarded by episodeMutex_
  bool shedLogged_ = false;   // guarded by episodeMutex_

  std::mutex gatherMutex_;
  // Guarded by gatherMutex_: connections still delivering their request, by id. Ids rise
  // with accept() and every connection has the same read deadline from its accept, so the
  // map's first entry is the longest-waiting connection and the next deadline.
  std::map<uint64_t, std::unique_ptr<Connection>> gathering_;
  std::atomic<uint64_t> nextConnectionId_{0};

  std::mutex mutex_;
  std::condition_variable drained_;  // gatheringCount_ and active_ both reached 0
  // Guarded by mutex_.
  size_t gatheringCount_ = 0;  // connections in gathering_
  size_t active_ = 0;          // connections held by an accepting thread or a worker
  std::set<int> activeFds_;
  bool started_ = false;
};

}  // namespace velmora::service
