#include "service/FileServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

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

enum class Receive { data, closed, timedOut };

Receive receiveMore(int fd, std::string& buffer, Clock::time_point deadline) {
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count > 0) {
      buffer.append(chunk, static_cast<size_t>(count));
      return Receive::data;
    }
    if (count == 0) return Receive::closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Receive::closed;
    if (!waitFor(fd, POLLIN, deadline)) return Receive::timedOut;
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

// A refusal decided by the HTTP layer itself: its status and native errno.
struct HttpRefusal {
  int status;
  int errorNumber;
};

std::string lowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

// The media type of a Content-Type value: lower-cased, parameters after ";" dropped.
std::string mediaType(const std::string& value) {
  const std::string lowered = lowerCase(value);
  const size_t semicolon = lowered.find(';');
  std::string_view type(lowered);
  type = type.substr(0, semicolon);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return std::string(type);
}

std::optional<uint64_t> parseContentLength(const std::string& value) {
  if (value.empty() || value.size() > 19) return std::nullopt;
  uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  return result;
}

enum class Endpoint { operation, read, write, xattr };

}  // namespace

FileServer::FileServer(FileService& service, std::string token, Timing timing)
    : service_(service), expectedAuthorization_("Bearer " + token), timing_(timing) {}

FileServer::~FileServer() { stop(); }

void FileServer::start(int listenFd) {
  // sendfile() to a peer that went away would otherwise raise SIGPIPE.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  // Idle workers race for each connection; the losers must not block in accept().
  const int flags = ::fcntl(listenFd, F_GETFL);
  if (flags >= 0) ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
  listenFd_ = listenFd;
  std::lock_guard lock(mutex_);
  started_ = true;
  startWorkerLocked();
}

void FileServer::startWorkerLocked() {
  ++running_;
  ++idle_;  // counted idle from the start, so a burst does not start a crowd
  workers_.emplace_back(&FileServer::workerLoop, this);
}

bool FileServer::stop() {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  started_ = false;
  stopping_ = true;  // idle workers leave within one wait slice

  auto finished = [this] { return active_ == 0; };
  bool clean = drained_.wait_for(lock, timing_.drain, finished);
  if (!clean) {
    // Past the drain bound: wake every connection still waiting on its peer.
    for (int fd : activeFds_) ::shutdown(fd, SHUT_RDWR);
    clean = drained_.wait_for(lock, std::chrono::seconds(5), finished);
  }
  std::vector<std::thread> workers = std::move(workers_);
  lock.unlock();
  for (auto& worker : workers) {
    if (clean) {
      worker.join();
    } else {
      worker.detach();  // stuck in a system call; the process is about to end
    }
  }
  if (clean) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  return clean;
}

void FileServer::workerLoop() {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event interest{};
  interest.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (poller >= 0) ::epoll_ctl(poller, EPOLL_CTL_ADD, listenFd_, &interest);
  for (;;) {
    if (stopping_) break;
    epoll_event event{};
    if (poller >= 0) {
      if (::epoll_wait(poller, &event, 1, 100) <= 0) continue;  // the slice bounds how long stop() waits
    } else {
      pollfd entry{listenFd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;  // another worker took it, or a transient failure
    }
    {
      std::lock_guard lock(mutex_);
      --idle_;
      ++active_;
      activeFds_.insert(fd);
      if (idle_ == 0 && running_ < kMaximumWorkers && !stopping_) startWorkerLocked();
    }
    try {
      serve(fd);
    } catch (const std::exception& error) {
      serverLog().error(std::string("Connection failed: ") + error.what());
    }
    std::lock_guard lock(mutex_);
    activeFds_.erase(fd);
    ::close(fd);
    --active_;
    ++idle_;
    if (active_ == 0) drained_.notify_all();
  }
  if (poller >= 0) ::close(poller);
  std::lock_guard lock(mutex_);
  --idle_;
  --running_;
}

void FileServer::serve(int fd) {
  const auto readDeadline = Clock::now() + timing_.readDeadline;
  std::optional<Clock::time_point> writeDeadline;
  auto answer = [&](int status, const char* contentType, std::string_view body, int errorNumber) {
    if (!writeDeadline) writeDeadline = Clock::now() + timing_.writeDeadline;
    ++requests_;
    // One send for head and body: the client reads the whole answer in one wake-up.
    std::string message = responseHead(status, contentType, body.size(), errorNumber);
    message.append(body);
    return sendAll(fd, message, *writeDeadline);
  };
  auto answerJSON = [&](int status, json body, int errorNumber) {
    body["version"] = 1;
    body["errno"] = errorNumber;
    std::string text;
    try {
      text = body.dump();
    } catch (const json::exception&) {
      // A string that is not UTF-8 never reaches a reply; this is the last guard.
      status = 500;
      errorNumber = darwin::kEIO;
      text = json{{"version", 1}, {"errno", errorNumber}}.dump();
    }
    answer(status, "application/json", text, errorNumber);
  };
  auto refuse = [&](HttpRefusal refusal) { answerJSON(refusal.status, json::object(), refusal.errorNumber); };
  auto fail = [&](const ServiceFailure& failure) {
    json body = json::object();
    if (failure.xattrMissing()) body["xattr_missing"] = true;
    answerJSON(statusFor(failure.errorNumber()), std::move(body), failure.errorNumber());
  };

  // Head.
  std::string buffer;
  size_t headEnd;
  for (;;) {
    headEnd = buffer.find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    if (buffer.size() > kMaximumHeadBytes + 3) return refuse({431, darwin::kE2BIG});
    switch (receiveMore(fd, buffer, readDeadline)) {
      case Receive::data:
        break;
      case Receive::closed:
        return;
      case Receive::timedOut:
        return refuse({408, darwin::kETIMEDOUT});
    }
  }
  if (headEnd > kMaximumHeadBytes) return refuse({431, darwin::kE2BIG});
  const auto head = HttpRequestHead::parse(std::string_view(buffer).substr(0, headEnd));
  if (!head) return refuse({400, darwin::kEINVAL});

  // The token comes first: nothing else is looked at for a caller without it.
  const std::string* authorization = head->header("authorization");
  if (!constantTimeEquals(authorization ? *authorization : std::string_view(), expectedAuthorization_)) {
    return refuse({401, darwin::kEACCES});
  }

  Endpoint endpoint;
  if (head->path == "/v1/fs") {
    if (head->method != "POST") return refuse({405, darwin::kEINVAL});
    if (!head->query.empty()) return refuse({400, darwin::kEINVAL});
    endpoint = Endpoint::operation;
  } else if (head->path == "/v1/fs/read") {
    if (head->method != "GET") return refuse({405, darwin::kEINVAL});
    endpoint = Endpoint::read;
  } else if (head->path == "/v1/fs/write") {
    if (head->method != "PUT") return refuse({405, darwin::kEINVAL});
    endpoint = Endpoint::write;
  } else if (head->path == "/v1/fs/xattr") {
    if (head->method != "GET" && head->method != "PUT") return refuse({405, darwin::kEINVAL});
    endpoint = Endpoint::xattr;
  } else {
    return refuse({404, darwin::kEINVAL});
  }

  // Body framing: Content-Length only, within the endpoint's limit.
  if (head->header("transfer-encoding")) return refuse({400, darwin::kEINVAL});
  const bool hasBody = head->method != "GET";
  uint64_t length = 0;
  if (const std::string* value = head->header("content-length")) {
    const auto parsed = parseContentLength(*value);
    if (!parsed) return refuse({400, darwin::kEINVAL});
    length = *parsed;
  } else if (hasBody) {
    return refuse({411, darwin::kEINVAL});
  }
  const size_t limit = !hasBody ? 0 : endpoint == Endpoint::operation ? kMaximumJSONBody : kMaximumRawBody;
  if (length > limit) return refuse({413, darwin::kE2BIG});
  if (hasBody) {
    const std::string* contentType = head->header("content-type");
    const char* expected = endpoint == Endpoint::operation ? "application/json" : "application/octet-stream";
    if (!contentType || mediaType(*contentType) != expected) return refuse({415, darwin::kEINVAL});
  }
  buffer.erase(0, headEnd + 4);
  while (buffer.size() < length) {
    switch (receiveMore(fd, buffer, readDeadline)) {
      case Receive::data:
        break;
      case Receive::closed:
        return;
      case Receive::timedOut:
        return refuse({408, darwin::kETIMEDOUT});
    }
  }
  buffer.resize(length);  // bytes after the announced body are not part of the request

  try {
    switch (endpoint) {
      case Endpoint::operation: {
        const ServiceRequest request = ServiceRequest::decode(buffer);
        return answerJSON(200, service_.perform(request), 0);
      }
      case Endpoint::read: {
        const QueryParameters query(head->query, {"inode", "handle", "offset", "size"});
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
      case Endpoint::write: {
        const QueryParameters query(head->query, {"inode", "handle", "offset"});
        const uint64_t written =
            service_.write(query.number("inode"), query.number("handle"), query.number("offset"), buffer);
        return answerJSON(200, json{{"written", written}}, 0);
      }
      case Endpoint::xattr: {
        if (head->method == "GET") {
          const QueryParameters query(head->query, {"inode", "name"});
          const std::string value = service_.getXattr(query.number("inode"), query.text("name"));
          answer(200, "application/octet-stream", value, 0);
          return;
        }
        const QueryParameters query(head->query, {"inode", "name", "policy"});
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
        service_.setXattr(query.number("inode"), query.text("name"), buffer, policy);
        return answerJSON(200, json{{"written", static_cast<uint64_t>(buffer.size())}}, 0);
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
