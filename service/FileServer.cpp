#include "service/FileServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>

#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
#include "service/HttpRequestHead.h"
#include "service/ServiceFailure.h"
#include "service/ServiceReply.h"
#include "service/ServiceRequest.h"

namespace velmora::service {

namespace {

using Clock = std::chrono::steady_clock;

const Logger& serverLog() {
  static const Logger log("com.corvantix.velmora.service", "Server");
  return log;
}

// Waits for `events` until the deadline. False when the deadline passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) return false;
    pollfd entry{fd, events, 0};
    const int result = ::poll(&entry, 1, static_cast<int>(std::min<long long>(remaining, 60000)));
    if (result > 0) return true;  // readiness, an error or a hang-up: the next call tells
    if (result < 0 && errno != EINTR) return true;
  }
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t count = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (count > 0) {
      data.remove_prefix(static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Moves file bytes to the socket in the kernel. False when the file ended early (it
// shrank after the length was announced) or the peer went away.
bool sendFileBytes(int socketFd, int fileFd, off_t offset, size_t length, Clock::time_point deadline) {
  while (length > 0) {
    const ssize_t count = ::sendfile(socketFd, fileFd, &offset, length);
    if (count > 0) {
      length -= static_cast<size_t>(count);
      continue;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(socketFd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Internal Server Error";
  }
}

// The HTTP status that goes with a failed operation's native errno.
int statusFor(int errorNumber) {
  switch (errorNumber) {
    case darwin::kENOENT:
    case darwin::kENOATTR:
      return 404;
    case darwin::kEACCES:
    case darwin::kEPERM:
    case darwin::kEROFS:
      return 403;
    case darwin::kEEXIST:
    case darwin::kENOTEMPTY:
    case darwin::kEBUSY:
      return 409;
    case darwin::kESTALE:
      return 410;
    case darwin::kE2BIG:
      return 413;
    case darwin::kENOTSUP:
      return 501;
    case darwin::kENOSPC:
    case darwin::kEDQUOT:
      return 507;
    case darwin::kEAGAIN:
    case darwin::kEMFILE:
    case darwin::kENFILE:
      return 503;
    case darwin::kEINVAL:
    case darwin::kEBADF:
    case darwin::kENAMETOOLONG:
    case darwin::kEILSEQ:
    case darwin::kENOTDIR:
    case darwin::kEISDIR:
    case darwin::kELOOP:
    case darwin::kEFBIG:
    case darwin::kEXDEV:
    case darwin::kEOVERFLOW:
      return 400;
    default:
      return 500;
  }
}

template <typename Integer>
void appendNumber(std::string& out, Integer value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Appends the head of an answer to `out`, which may already hold room for the body after it.
void appendResponseHead(std::string& out, int status, std::string_view contentType, size_t length, int errorNumber) {
  out.append("HTTP/1.1 ");
  appendNumber(out, status);
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\nContent-Type: ");
  out.append(contentType);
  out.append("\r\nContent-Length: ");
  appendNumber(out, length);
  out.append("\r\nx-velmora-errno: ");
  appendNumber(out, errorNumber);
  out.append("\r\nConnection: close\r\n\r\n");
}

// The head and the body of an answer in one string, so they go out in one send.
std::string responseMessage(int status, std::string_view contentType, std::string_view body, int errorNumber) {
  std::string message;
  message.reserve(160 + body.size());
  appendResponseHead(message, status, contentType, body.size(), errorNumber);
  message.append(body);
  return message;
}

// The whole answer to a refusal: small enough to go out in one non-blocking send.
std::string refusalMessage(RequestRefusal refusal) {
  const std::string body = ServiceReply{}.json(refusal.errorNumber);
  return responseMessage(refusal.status, "application/json", body, refusal.errorNumber);
}

void blockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

constexpr uint64_t kWakeId = UINT64_MAX;
constexpr int kMaximumReceivesPerWake = 16;  // 1 MiB: one raw body, then others get a turn

}  // namespace

struct FileServer::Connection {
  uint64_t id;  // rises with accept()
  int fd;
  std::chrono::steady_clock::time_point deadline;
  RequestReader reader;
};

FileServer::FileServer(ServedTree& service, std::string token, Timing timing)
    : service_(service),
      expectedAuthorization_("Bearer " + token),
      timing_(timing),
      clients_([&service](ClientId client) { service.releaseClient(client); }) {}

FileServer::~FileServer() { stop(); }

int FileServer::wakeSignal() { return SIGURG; }

namespace {
void ignoreWake(int) {}
}  // namespace

void FileServer::start(int listenFd, bool shared) {
  sharedListener_ = shared;
  if (shared) {
    struct sigaction wake {};
    wake.sa_handler = ignoreWake;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no SA_RESTART: accept() returns EINTR
    ::sigaction(wakeSignal(), &wake, nullptr);
  }
  // sendfile() to a peer that went away would otherwise raise SIGPIPE.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  // The accepting threads wait in accept() itself: the kernel wakes one of them for each
  // connection, and shutting the socket down at stop() wakes them all.
  const int flags = ::fcntl(listenFd, F_GETFL);
  if (flags >= 0) ::fcntl(listenFd, F_SETFL, flags & ~O_NONBLOCK);
  listenFd_ = listenFd;
  poller_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poller_ < 0 || wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeId;
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  std::lock_guard lock(mutex_);
  started_ = true;
  loopThread_ = std::thread(&FileServer::loop, this);
  // Two, so that one may wait for a request while the other accepts.
  startAcceptor();
  startAcceptor();
}

void FileServer::startAcceptor() {
  std::lock_guard lock(acceptorsMutex_);
  if (stopping_ || acceptors_.size() >= kMaximumWorkers) return;
  ++idleAcceptors_;
  acceptors_.emplace_back(&FileServer::acceptLoop, this);
}

void FileServer::wakeLoop() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

bool FileServer::stop() {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  started_ = false;
  stopping_ = true;
  lock.unlock();
  if (sharedListener_) {
    // A thread that saw stopping_ false may be just about to enter accept(): signal until
    // none is left there (an acceptor checks stopping_ again once it counts itself in).
    for (int round = 0; inAccept_ > 0 && round < 1000; ++round) {
      {
        std::lock_guard guard(acceptorsMutex_);
        for (auto& thread : acceptors_) ::pthread_kill(thread.native_handle(), wakeSignal());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else {
    // Wakes every accepting thread (accept() fails from now on) and refuses new clients.
    ::shutdown(listenFd_, SHUT_RD);
  }
  wakeLoop();

  lock.lock();
  auto finished = [this] { return active_ == 0 && gatheringCount_ == 0; };
  const bool drained = drained_.wait_for(lock, timing_.drain, finished);
  lock.unlock();
  // The loop drops the connections that have not delivered their request by now.
  loopExit_ = true;
  wakeLoop();
  loopThread_.join();

  lock.lock();
  bool clean = drained || drained_.wait_for(lock, std::chrono::milliseconds(0), [this] { return active_ == 0; });
  if (!clean) {
    // Past the drain bound: wake every thread still waiting on its peer.
    for (int fd : activeFds_) ::shutdown(fd, SHUT_RDWR);
    clean = drained_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == 0; });
  }
  lock.unlock();
  std::vector<std::thread> acceptors;
  {
    std::lock_guard guard(acceptorsMutex_);
    acceptors = std::move(acceptors_);
    acceptors_.clear();
  }
  for (auto& thread : acceptors) {
    if (clean) {
      thread.join();
    } else {
      thread.detach();  // stuck in a system call; the process is about to end
    }
  }
  clean = workers_.stop(clean ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0)) && clean;
  ::close(poller_);
  ::close(wakeFd_);
  poller_ = wakeFd_ = -1;
  if (clean) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  return clean;
}

void FileServer::acceptLoop() {
  blockSigpipeInThisThread();
  bool shed = false;  // this thread's last accept failed and freed a descriptor by shedding
  while (!stopping_) {
    ++inAccept_;
    if (stopping_) {
      --inAccept_;
      break;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    --inAccept_;
    if (fd < 0) {
      shed = acceptFailed(errno);
      continue;
    }
    // A descriptor was free without shedding: the episode is over.
    if (inEpisode_ && !shed) endEpisode();
    shed = false;
    --idleAcceptors_;
    accepted(fd, nextConnectionId_++);
    ++idleAcceptors_;
  }
  --idleAcceptors_;
}

void FileServer::accepted(int fd, uint64_t id) {
  // Taken from the queue as the server stops (an accept() that returned just as stop()
  // began): a client's request all the same, which the process taking over would have
  // answered. Closing it would fail that request, so it is read here, bounded by the drain,
  // and answered; stop() waits for this thread before anything is handed over.
  const bool stopping = stopping_;
  {
    std::lock_guard lock(mutex_);
    ++active_;
    activeFds_.insert(fd);
  }
  const auto now = Clock::now();
  auto connection =
      std::make_unique<Connection>(Connection{id, fd, now + timing_.readDeadline, RequestReader(expectedAuthorization_)});
  // A client sends its request right after connecting, but this thread may have woken
  // before the bytes arrived: it waits for them a moment, while another thread goes on
  // accepting, so a request that comes with its connection is answered here with no other
  // thread involved. A client that does not deliver within the grace goes to the loop. No
  // thread waits while others queue behind or descriptors run short: then the connection
  // goes to the loop at once, where it can be shed in its turn.
  Received received = receive(*connection);
  const auto graceEnd = now + timing_.requestGrace;
  auto mayWait = [this] {
    pollfd queue{listenFd_, POLLIN, 0};
    return idleAcceptors_ > 0 && !inEpisode_ && ::poll(&queue, 1, 0) == 0;
  };
  const bool wait = received == Received::incomplete && (stopping || mayWait());
  const auto waitEnd = stopping ? now + timing_.drain : graceEnd;
  while (wait && received == Received::incomplete) {
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - Clock::now()).count();
    pollfd entry{fd, POLLIN, 0};
    if (remaining < 0 || ::poll(&entry, 1, static_cast<int>(remaining)) <= 0) break;
    received = receive(*connection);
  }
  switch (received) {
    case Received::complete:
      // Busy until the answer is out: when no thread is left waiting in accept(), the next
      // connection needs another.
      if (idleAcceptors_ == 0) startAcceptor();
      try {
        serve(fd, connection->reader);
      } catch (const std::exception& error) {
        serverLog().error(std::string("Connection failed: ") + error.what());
      }
      break;
    case Received::refused:
      refuse(fd, connection->reader.refusal());
      break;
    case Received::closed:
      break;
    case Received::incomplete:
      // The loop gathers no more once the server stops.
      if (!stopping) return gather(std::move(connection));
      break;
  }
  finishActive(fd);
}

void FileServer::finishActive(int fd) {
  {
    std::lock_guard lock(mutex_);
    activeFds_.erase(fd);
    --active_;
    if (gatheringCount_ == 0 && active_ == 0) drained_.notify_all();
  }
  // Closed outside the lock: closing wakes the client, whose next connection is accepted
  // by another thread that takes the lock at once. Out of activeFds_, the descriptor is no
  // longer shut down by stop(), so its number may be reused after this.
  ::close(fd);
}

void FileServer::gather(std::unique_ptr<Connection> connection) {
  const int fd = connection->fd;
  std::lock_guard gatherLock(gatherMutex_);
  const uint64_t id = connection->id;
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLRDHUP;
  interest.data.u64 = id;
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &interest) != 0) {
    finishActive(fd);
    return;
  }
  const bool wasEmpty = gathering_.empty();
  gathering_.emplace(id, std::move(connection));
  {
    std::lock_guard lock(mutex_);
    activeFds_.erase(fd);
    --active_;
    ++gatheringCount_;
  }
  // The loop sleeps without a deadline while it gathers nothing; later connections have
  // later deadlines, so only the first needs to wake it.
  if (wasEmpty) wakeLoop();
}

bool FileServer::acceptFailed(int error) {
  if (stopping_ || error == EINTR || error == ECONNABORTED) return false;
  if (error != EMFILE && error != ENFILE) {
    // Short of kernel memory or the like: try again shortly rather than spin.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return false;
  }
  // accept() asks for a descriptor before it looks at the queue, so it fails at once
  // whether or not a client is waiting; the listening socket tells. Waiting there costs
  // no descriptor and ends as soon as one connects (or stop() shuts the socket down).
  pollfd queue{listenFd_, POLLIN, 0};
  if (::poll(&queue, 1, static_cast<int>(timing_.acceptBackOff.count())) <= 0 || stopping_) return false;
  pollfd stopped{listenFd_, POLLRDHUP, 0};  // shut down by stop(); connections do not end the wait
  // A thread waiting in accept() has its descriptor set aside already and takes the
  // queued connection: nothing is short yet. The last thread to fail decides.
  if (inAccept_ > 0) {
    ::poll(&stopped, 1, static_cast<int>(timing_.acceptBackOff.count()));
    return false;
  }
  inEpisode_ = true;
  {
    std::lock_guard gatherLock(gatherMutex_);
    if (!gathering_.empty()) {
      // Out of descriptors while connections hold them without having delivered a request:
      // the one that has waited longest gives its descriptor to the next in the queue,
      // however many silent clients came before. Clients that talk have their request
      // answered as soon as it is complete, so only the ones that have not (yet) done so
      // are shed.
      {
        std::lock_guard lock(episodeMutex_);
        if (!shedLogged_) {
          serverLog().error(Logger::render(
              "Out of file descriptors (errno %{public}d): closing the connections that have not delivered "
              "a request, longest-waiting first",
              error));
          shedLogged_ = true;
        }
      }
      refuseGathering(gathering_.begin()->first, {503, darwin::kEAGAIN});
      return true;
    }
  }
  // Nothing to shed: every descriptor is in use by requests being served, handles or
  // inodes. The pending connections stay queued in the kernel; accepting pauses for a
  // short back-off and the connections held go on being served.
  {
    std::lock_guard lock(episodeMutex_);
    if (!pauseLogged_) {
      serverLog().error(
          Logger::render("Accepting connections paused: out of file descriptors (errno %{public}d)", error));
      pauseLogged_ = true;
    }
  }
  ::poll(&stopped, 1, static_cast<int>(timing_.acceptBackOff.count()));
  return false;
}

void FileServer::endEpisode() {
  std::lock_guard lock(episodeMutex_);
  inEpisode_ = false;
  pauseLogged_ = shedLogged_ = false;
}

void FileServer::loop() {
  blockSigpipeInThisThread();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  epoll_event events[256];
  for (;;) {
    auto now = Clock::now();
    // Sleep until the next read deadline; with none, until something happens.
    int timeout = -1;
    {
      std::lock_guard gatherLock(gatherMutex_);
      if (!gathering_.empty()) {
        const auto wait = duration_cast<milliseconds>(gathering_.begin()->second->deadline - now).count() + 1;
        timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));  // never wake just before
      }
    }
    const int count = ::epoll_wait(poller_, events, static_cast<int>(std::size(events)), timeout);
    if (count < 0 && errno != EINTR) {
      serverLog().error(Logger::render("Event loop failed with errno %{public}d", errno));
      std::this_thread::sleep_for(milliseconds(10));
    }
    now = Clock::now();
    std::lock_guard gatherLock(gatherMutex_);
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &value, sizeof value);
      } else {
        connectionReady(id);
      }
    }
    if (loopExit_) break;
    // Deadlines: a connection that has not delivered its request in time is answered 408.
    while (!gathering_.empty() && gathering_.begin()->second->deadline <= now) {
      refuseGathering(gathering_.begin()->first, {408, darwin::kETIMEDOUT});
    }
  }
  std::lock_guard gatherLock(gatherMutex_);
  while (!gathering_.empty()) closeGathering(gathering_.begin()->first);
}

FileServer::Received FileServer::receive(Connection& connection) {
  char chunk[65536];
  for (int i = 0; i < kMaximumReceivesPerWake; ++i) {
    const ssize_t count = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::incomplete;
    if (count <= 0) return Received::closed;  // gone before its request was complete
    switch (connection.reader.append(std::string_view(chunk, static_cast<size_t>(count)))) {
      case RequestReader::Progress::incomplete:
        break;
      case RequestReader::Progress::complete:
        return Received::complete;
      case RequestReader::Progress::refused:
        return Received::refused;
    }
    if (static_cast<size_t>(count) < sizeof chunk) return Received::incomplete;  // drained for now
  }
  return Received::incomplete;
}

void FileServer::connectionReady(uint64_t id) {
  auto it = gathering_.find(id);
  if (it == gathering_.end()) return;
  Connection& connection = *it->second;
  switch (receive(connection)) {
    case Received::incomplete:
      return;
    case Received::complete:
      return handOff(id);
    case Received::refused:
      return refuseGathering(id, connection.reader.refusal());
    case Received::closed:
      return closeGathering(id);
  }
}

void FileServer::refuse(int fd, RequestRefusal refusal) {
  ++requests_;
  // Nothing was sent on this connection before, so a few hundred bytes fit its buffer;
  // if the client has gone, there is nobody left to answer.
  const std::string message = refusalMessage(refusal);
  [[maybe_unused]] const ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void FileServer::refuseGathering(uint64_t id, RequestRefusal refusal) {
  refuse(gathering_.at(id)->fd, refusal);
  closeGathering(id);
}

void FileServer::closeGathering(uint64_t id) {
  auto it = gathering_.find(id);
  ::close(it->second->fd);  // also leaves the poller
  gathering_.erase(it);
  std::lock_guard lock(mutex_);
  --gatheringCount_;
  if (gatheringCount_ == 0 && active_ == 0) drained_.notify_all();
}

void FileServer::handOff(uint64_t id) {
  auto node = gathering_.extract(id);
  std::shared_ptr<Connection> connection = std::move(node.mapped());
  ::epoll_ctl(poller_, EPOLL_CTL_DEL, connection->fd, nullptr);
  {
    std::lock_guard lock(mutex_);
    --gatheringCount_;
    ++active_;
    activeFds_.insert(connection->fd);
  }
  workers_.submit([this, connection] {
    blockSigpipeInThisThread();
    try {
      serve(connection->fd, connection->reader);
    } catch (const std::exception& error) {
      serverLog().error(std::string("Connection failed: ") + error.what());
    }
    finishActive(connection->fd);
  });
}

void FileServer::serve(int fd, const RequestReader& request) {
  const HttpRequestHead& head = request.head();
  const std::string& body = request.body();
  std::optional<Clock::time_point> writeDeadline;
  auto answer = [&](int status, const char* contentType, std::string_view content, int errorNumber) {
    if (!writeDeadline) writeDeadline = Clock::now() + timing_.writeDeadline;
    ++requests_;
    // One send for head and body: the client reads the whole answer in one wake-up.
    return sendAll(fd, responseMessage(status, contentType, content, errorNumber), *writeDeadline);
  };
  // Sends `reply` with "version" and "errno"; false when it was not delivered.
  auto answerJSON = [&](int status, const ServiceReply& reply, int errorNumber) {
    std::string text;
    try {
      text = reply.json(errorNumber);
    } catch (const ServiceReply::NotWritable&) {
      // A string that is not UTF-8 never reaches a reply; this is the last guard. What the
      // reply granted is withdrawn like that of any reply the client does not receive.
      answer(500, "application/json", ServiceReply{}.json(darwin::kEIO), darwin::kEIO);
      return false;
    }
    return answer(status, "application/json", text, errorNumber);
  };
  auto fail = [&](const ServiceFailure& failure) {
    ServiceReply reply;
    reply.xattrMissing = failure.xattrMissing();
    answerJSON(statusFor(failure.errorNumber()), reply, failure.errorNumber());
  };

  try {
    switch (request.endpoint()) {
      case RequestEndpoint::operation: {
        const ServiceRequest operation = ServiceRequest::decode(body);
        const auto client = clients_.identify(fd);
        const ServiceReply reply = service_.perform(operation, client->id);
        if (!answerJSON(200, reply, 0)) service_.withdraw(operation, reply, client->id);
        // The process may have ended while this ran, after what it held was given back.
        if (client->ended) service_.releaseClient(client->id);
        return;
      }
      case RequestEndpoint::read: {
        const QueryParameters query(head.query, {"inode", "handle", "offset", "size"});
        const ReadPlan plan = service_.planRead(query.number("inode"), query.number("handle"),
                                                query.number("offset"), query.number("size"));
        writeDeadline = Clock::now() + timing_.writeDeadline;
        ++requests_;
        // Room for a whole piece in the socket, so the kernel moves it in one go and this
        // worker does not wait on the reader's pace.
        const int sendBuffer = static_cast<int>(std::min<size_t>(plan.length + 65536, 4 * kMaximumRawBody));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        std::string head;
        appendResponseHead(head, 200, "application/octet-stream", plan.length, 0);
        if (!sendAll(fd, head, *writeDeadline)) return;
        sendFileBytes(fd, plan.fd, plan.offset, plan.length, *writeDeadline);
        return;
      }
      case RequestEndpoint::write: {
        const QueryParameters query(head.query, {"inode", "handle", "offset"});
        const uint64_t written =
            service_.write(query.number("inode"), query.number("handle"), query.number("offset"), body);
        ServiceReply reply;
        reply.written = written;
        answerJSON(200, reply, 0);
        return;
      }
      case RequestEndpoint::xattr: {
        if (head.method == "GET") {
          const QueryParameters query(head.query, {"inode", "name"});
          const std::string value = service_.getXattr(query.number("inode"), query.text("name"));
          answer(200, "application/octet-stream", value, 0);
          return;
        }
        const QueryParameters query(head.query, {"inode", "name", "policy"});
        const std::string& policyName = query.text("policy");
        XattrPolicy policy;
        if (policyName == "always_set") {
          policy = XattrPolicy::alwaysSet;
        } else if (policyName == "must_create") {
          policy = XattrPolicy::mustCreate;
        } else if (policyName == "must_replace") {
          policy = XattrPolicy::mustReplace;
        } else {
          throw ServiceFailure(darwin::kEINVAL);
        }
        service_.setXattr(query.number("inode"), query.text("name"), body, policy);
        ServiceReply reply;
        reply.written = static_cast<uint64_t>(body.size());
        answerJSON(200, reply, 0);
        return;
      }
    }
  } catch (const ServiceFailure& failure) {
    if (writeDeadline) return;  // the answer had already started
    return fail(failure);
  } catch (const std::bad_alloc&) {
    if (writeDeadline) return;
    return fail(ServiceFailure(darwin::kENOMEM));
  }
}

}  // namespace velmora::service
