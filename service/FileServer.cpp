#include "service/FileServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
#include "service/HttpRequestHead.h"
#include "service/ServiceFailure.h"
#include "service/ServiceRequest.h"

namespace velmora::service {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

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

std::string responseHead(int status, const char* contentType, size_t length, int errorNumber) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  head += "Content-Type: ";
  head += contentType;
  head += "\r\nContent-Length: " + std::to_string(length);
  head += "\r\nx-velmora-errno: " + std::to_string(errorNumber);
  head += "\r\nConnection: close\r\n\r\n";
  return head;
}

// The whole answer to a refusal: small enough to go out in one non-blocking send.
std::string refusalMessage(RequestRefusal refusal) {
  const std::string body = nlohmann::json{{"version", 1}, {"errno", refusal.errorNumber}}.dump();
  return responseHead(refusal.status, "application/json", body.size(), refusal.errorNumber) + body;
}

void blockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

constexpr uint64_t kListenId = UINT64_MAX;
constexpr uint64_t kWakeId = UINT64_MAX - 1;
constexpr int kMaximumAcceptsPerWake = 64;    // so one burst does not starve the connections
constexpr int kMaximumReceivesPerWake = 16;  // 1 MiB: one raw body, then others get a turn

}  // namespace

struct FileServer::Connection {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  RequestReader reader;
};

FileServer::FileServer(FileService& service, std::string token, Timing timing)
    : service_(service), expectedAuthorization_("Bearer " + token), timing_(timing) {}

FileServer::~FileServer() { stop(); }

void FileServer::start(int listenFd) {
  // sendfile() to a peer that went away would otherwise raise SIGPIPE.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  const int flags = ::fcntl(listenFd, F_GETFL);
  if (flags >= 0) ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  listenFd_ = listenFd;
  poller_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (poller_ < 0 || wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeId;
  epoll_event listen{};
  listen.events = EPOLLIN;
  listen.data.u64 = kListenId;
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0 ||
      ::epoll_ctl(poller_, EPOLL_CTL_ADD, listenFd_, &listen) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  accepting_ = true;
  std::lock_guard lock(mutex_);
  started_ = true;
  loopThread_ = std::thread(&FileServer::loop, this);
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
  wakeLoop();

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
    // Past the drain bound: wake every worker still waiting on its peer.
    for (int fd : activeFds_) ::shutdown(fd, SHUT_RDWR);
    clean = drained_.wait_for(lock, std::chrono::seconds(5), [this] { return active_ == 0; });
  }
  lock.unlock();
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

void FileServer::loop() {
  blockSigpipeInThisThread();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  epoll_event events[256];
  for (;;) {
    auto now = Clock::now();
    // Sleep until the next read deadline or the end of an accept back-off, whichever
    // comes first; with neither, until something happens.
    std::optional<Clock::time_point> next;
    if (!gathering_.empty()) next = gathering_.begin()->second->deadline;
    if (!accepting_ && !stopping_ && (!next || acceptAgainAt_ < *next)) next = acceptAgainAt_;
    int timeout = -1;
    if (next) {
      const auto wait = duration_cast<milliseconds>(*next - now).count() + 1;  // never wake just before
      timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
    }
    const int count = ::epoll_wait(poller_, events, static_cast<int>(std::size(events)), timeout);
    if (count < 0 && errno != EINTR) {
      serverLog().error(Logger::render("Event loop failed with errno %{public}d", errno));
      std::this_thread::sleep_for(milliseconds(10));
    }
    now = Clock::now();
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &value, sizeof value);
      } else if (id == kListenId) {
        acceptReady(now);
      } else {
        connectionReady(id);
      }
    }
    if (loopExit_) break;
    // Deadlines: a connection that has not delivered its request in time is answered 408.
    while (!gathering_.empty() && gathering_.begin()->second->deadline <= now) {
      refuse(gathering_.begin()->first, {408, darwin::kETIMEDOUT});
    }
    if (stopping_ && accepting_) {
      ::epoll_ctl(poller_, EPOLL_CTL_DEL, listenFd_, nullptr);
      accepting_ = false;
    } else if (!stopping_ && !accepting_ && now >= acceptAgainAt_) {
      epoll_event listen{};
      listen.events = EPOLLIN;
      listen.data.u64 = kListenId;
      accepting_ = ::epoll_ctl(poller_, EPOLL_CTL_ADD, listenFd_, &listen) == 0;
      if (!accepting_) acceptAgainAt_ = now + timing_.acceptBackOff;
    }
  }
  while (!gathering_.empty()) closeGathering(gathering_.begin()->first);
}

void FileServer::acceptReady(Clock::time_point now) {
  bool shedding = false;  // the last descriptor was freed by shedding a connection
  for (int i = 0; i < kMaximumAcceptsPerWake && !stopping_; ++i) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        const int error = errno;
        // accept() asks for a descriptor before it looks at the queue, so this says
        // nothing about whether a client is waiting; the listening socket does.
        pollfd queue{listenFd_, POLLIN, 0};
        if (::poll(&queue, 1, 0) <= 0) return;
        if (!gathering_.empty()) {
          // Out of descriptors while connections hold them without having delivered a
          // request: the one that has waited longest gives its descriptor to the next in
          // the queue, however many silent clients came before. Clients that talk get
          // their request handed to a worker as soon as it is complete (below), so only
          // the ones that have not (yet) done so are shed.
          if (!shedLogged_) {
            serverLog().error(Logger::render(
                "Out of file descriptors (errno %{public}d): closing the connections that have not delivered "
                "a request, longest-waiting first",
                error));
            shedLogged_ = true;
          }
          shedding = true;
          refuse(gathering_.begin()->first, {503, darwin::kEAGAIN});
          continue;
        }
        // Nothing to shed: every descriptor is in use by requests being served, handles or
        // inodes. The pending connections stay queued in the kernel. Stop watching the
        // listening socket (it would report them again at once) and try again after a
        // short back-off; the connections held go on being served.
        if (!pauseLogged_) {
          serverLog().error(Logger::render(
              "Accepting connections paused: out of file descriptors (errno %{public}d)", error));
          pauseLogged_ = true;
        }
        ::epoll_ctl(poller_, EPOLL_CTL_DEL, listenFd_, nullptr);
        accepting_ = false;
        acceptAgainAt_ = now + timing_.acceptBackOff;
      }
      return;  // EAGAIN: nothing more queued; anything else: try at the next wake
    }
    // A descriptor was free without shedding: the episode is over.
    if (!shedding) pauseLogged_ = shedLogged_ = false;
    shedding = false;
    const uint64_t id = nextConnectionId_++;
    epoll_event interest{};
    interest.events = EPOLLIN | EPOLLRDHUP;
    interest.data.u64 = id;
    if (::epoll_ctl(poller_, EPOLL_CTL_ADD, fd, &interest) != 0) {
      ::close(fd);
      continue;
    }
    gathering_.emplace(id, std::make_unique<Connection>(Connection{fd, now + timing_.readDeadline,
                                                                   RequestReader(expectedAuthorization_)}));
    {
      std::lock_guard lock(mutex_);
      ++gatheringCount_;
    }
    // A client usually sends its request right after connecting, so it is often here
    // already: read it now, before more accepts (and perhaps shedding) come first.
    connectionReady(id);
  }
}

void FileServer::connectionReady(uint64_t id) {
  auto it = gathering_.find(id);
  if (it == gathering_.end()) return;
  Connection& connection = *it->second;
  char chunk[65536];
  for (int i = 0; i < kMaximumReceivesPerWake; ++i) {
    const ssize_t count = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (count <= 0) return closeGathering(id);  // gone before its request was complete
    switch (connection.reader.append(std::string_view(chunk, static_cast<size_t>(count)))) {
      case RequestReader::Progress::incomplete:
        break;
      case RequestReader::Progress::complete:
        return handOff(id);
      case RequestReader::Progress::refused:
        return refuse(id, connection.reader.refusal());
    }
    if (static_cast<size_t>(count) < sizeof chunk) return;  // drained for now
  }
}

void FileServer::refuse(uint64_t id, RequestRefusal refusal) {
  const int fd = gathering_.at(id)->fd;
  ++requests_;
  // Nothing was sent on this connection before, so a few hundred bytes fit its buffer;
  // if the client has gone, there is nobody left to answer.
  const std::string message = refusalMessage(refusal);
  [[maybe_unused]] const ssize_t sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    std::lock_guard lock(mutex_);
    activeFds_.erase(connection->fd);
    ::close(connection->fd);
    --active_;
    if (gatheringCount_ == 0 && active_ == 0) drained_.notify_all();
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
    std::string message = responseHead(status, contentType, content.size(), errorNumber);
    message.append(content);
    return sendAll(fd, message, *writeDeadline);
  };
  // Adds "version" and "errno" to `reply` and sends it; false when it was not delivered.
  auto answerJSON = [&](int status, json& reply, int errorNumber) {
    reply["version"] = 1;
    reply["errno"] = errorNumber;
    std::string text;
    try {
      text = reply.dump();
    } catch (const json::exception&) {
      // A string that is not UTF-8 never reaches a reply; this is the last guard.
      status = 500;
      errorNumber = darwin::kEIO;
      text = json{{"version", 1}, {"errno", errorNumber}}.dump();
    }
    return answer(status, "application/json", text, errorNumber);
  };
  auto fail = [&](const ServiceFailure& failure) {
    json reply = json::object();
    if (failure.xattrMissing()) reply["xattr_missing"] = true;
    answerJSON(statusFor(failure.errorNumber()), reply, failure.errorNumber());
  };

  try {
    switch (request.endpoint()) {
      case RequestEndpoint::operation: {
        const ServiceRequest operation = ServiceRequest::decode(body);
        json reply = service_.perform(operation);
        if (!answerJSON(200, reply, 0)) service_.withdraw(operation, reply);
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
        if (!sendAll(fd, responseHead(200, "application/octet-stream", plan.length, 0), *writeDeadline)) return;
        sendFileBytes(fd, plan.handle->fd, plan.offset, plan.length, *writeDeadline);
        return;
      }
      case RequestEndpoint::write: {
        const QueryParameters query(head.query, {"inode", "handle", "offset"});
        const uint64_t written =
            service_.write(query.number("inode"), query.number("handle"), query.number("offset"), body);
        json reply{{"written", written}};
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
        json reply{{"written", static_cast<uint64_t>(body.size())}};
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
