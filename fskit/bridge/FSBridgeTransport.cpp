#include "fskit/bridge/FSBridgeTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fskit/bridge/FSBridgeError.h"
#include "platform/DarwinErrno.h"
#include "platform/Logger.h"

namespace velmora {

namespace {

const Logger& transportLog() {
  static const Logger log("com.corvantix.velmora.fsbridge", "Transport");
  return log;
}

// Logs a failed socket set-up call and returns the error it becomes. Only the operation
// and the number are logged.
FSBridgeError failedCall(const char* format, int linuxErrno) {
  int number = darwin::fromLinux(linuxErrno);
  transportLog().error(Logger::render(format, number));
  return FSBridgeError::unavailable(number);
}

// The caller's side of the one-shot completion.
struct Waiter {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<FSBridgeCancellation::Result> result;  // guarded by mutex

  void deliver(FSBridgeCancellation::Result value) {
    {
      std::lock_guard lock(mutex);
      result = std::move(value);
    }
    ready.notify_all();
  }
};

// The bytes a queued request sends; owned by the work itself, because a cancelled caller
// returns (and frees its own arguments) while the work may still be running.
struct Exchange {
  std::string head;
  std::vector<uint8_t> body;
};

bool validPath(std::string_view path) {
  if (path.substr(0, 6) != "/v1/fs") return false;
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

}  // namespace

// At most `width` exchanges run at once. A caller that finds a running slot free and
// nobody queued ahead of it runs its exchange on its own thread, which is blocked until the
// answer anyway: handing the work to another thread and back would only add two thread
// wake-ups to every request. Everyone else waits in one FIFO, served in order by a fixed
// set of worker threads (started on demand, up to the width) as slots free up.
class FSBridgeTransport::WorkerPool {
 public:
  WorkerPool(size_t width, ThreadStarter startThread) : width_(width), startThread_(std::move(startThread)) {
    // Room for every worker up front: adding a started thread then cannot fail.
    threads_.reserve(width_);
  }

  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Takes a running slot for the calling thread if one is free and the FIFO is empty.
  // A true answer must be followed by release() once the work has ended.
  bool claim() {
    std::lock_guard lock(mutex_);
    if (running_ >= width_ || !queue_.empty()) return false;
    ++running_;
    return true;
  }

  // Notifications are made under the mutex: the caller may be the last user of the pool,
  // which the destructor may free the moment the mutex is released.
  void release() {
    std::lock_guard lock(mutex_);
    --running_;
    if (!queue_.empty()) wake_.notify_one();
  }

  // Queues the work, starting a worker for it when none is idle. Throws (std::system_error
  // when no thread could be started, std::bad_alloc) with the work not queued.
  void submit(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (queue_.size() + 1 > idle_ && threads_.size() < width_) {
      threads_.push_back(startThread_ ? startThread_([this] { run(); }) : std::thread([this] { run(); }));
    }
    queue_.push_back(std::move(work));
    wake_.notify_one();
  }

  size_t queued() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void setThreadStarter(ThreadStarter startThread) {
    std::lock_guard lock(mutex_);
    startThread_ = std::move(startThread);
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "vm.fsbridge");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || (!queue_.empty() && running_ < width_); });
      --idle_;
      if (queue_.empty()) return;  // stopping, nothing left
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      work();
      lock.lock();
      --running_;  // this worker takes the next queued exchange itself
    }
  }

  const size_t width_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // State below is guarded by mutex_.
  ThreadStarter startThread_;  // empty: std::thread
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t running_ = 0;  // exchanges running, on workers or on their callers' threads
  bool stopping_ = false;
};

FSBridgeTransport::FSBridgeTransport(FSBridgeConfiguration configuration)
    : configuration_(std::move(configuration)), pool_(std::make_unique<WorkerPool>(kMaximumRunning, nullptr)) {}

FSBridgeTransport::~FSBridgeTransport() {
  close();
  pool_.reset();
}

bool FSBridgeTransport::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FSBridgeTransport::setHooksForTest(TestHooks hooks) {
  pool_->setThreadStarter(hooks.startWorker);
  hooks_ = std::move(hooks);
}

size_t FSBridgeTransport::queuedCountForTest() const { return pool_->queued(); }

size_t FSBridgeTransport::acceptedCountForTest() const {
  std::lock_guard lock(mutex_);
  return controls_.size();
}

FSBridgeHTTPResponse FSBridgeTransport::send(std::string_view method, std::string_view path,
                                             std::span<const uint8_t> body, std::string_view contentType,
                                             int64_t maximumResponse, double timeout, std::stop_token stop,
                                             std::span<uint8_t> bodyDestination) {
  if (method != "GET" && method != "POST" && method != "PUT") throw FSBridgeError::invalidRequest();
  if (!validPath(path)) throw FSBridgeError::invalidRequest();
  if (contentType != "application/json" && contentType != "application/octet-stream") {
    throw FSBridgeError::invalidRequest();
  }
  if (body.size() > kMaximumBody) throw FSBridgeError::invalidRequest();
  if (static_cast<uint64_t>(maximumResponse) > static_cast<uint64_t>(kMaximumResponse)) {
    throw FSBridgeError::invalidRequest();
  }
  if (!std::isfinite(timeout) || !(timeout > 0) || timeout > kMaximumTimeout) throw FSBridgeError::invalidRequest();

  auto control = std::make_shared<FSBridgeCancellation>();
  std::stop_callback onStop(stop, [control] { control->cancel(); });
  if (stop.stop_requested()) throw FSBridgeError::cancelled();

  auto waiter = std::make_shared<Waiter>();
  if (!control->install([waiter](FSBridgeCancellation::Result result) { waiter->deliver(std::move(result)); })) {
    waiter->deliver(FSBridgeError::cancelled());
  }

  // Everything that can fail for want of memory is done before the request is accepted:
  // an accepted request must always reach its completion and leave pending.
  const std::string length = std::to_string(body.size());
  const std::string& token = configuration_.token();
  std::string head;
  head.reserve(method.size() + path.size() + token.size() + contentType.size() + 128);
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\nAuthorization: ");
  head.append("Bearer ").append(token).append("\r\nContent-Type: ").append(contentType);
  head.append("\r\nContent-Length: ").append(length).append("\r\nConnection: close\r\n\r\n");

  std::optional<FSBridgeError> refusal;
  uint64_t requestID = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      refusal = FSBridgeError::unavailable(darwin::kENOTCONN);
    } else if (controls_.size() >= kMaximumAccepted) {
      refusal = FSBridgeError::unavailable(darwin::kEAGAIN);
    } else {
      requestID = nextRequestID_++;
      controls_.emplace(requestID, control);
      std::lock_guard pendingLock(pendingMutex_);
      ++pending_;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  if (refusal) {
    control->complete(*refusal);
  } else {
    auto attempt = [this, control, maximumResponse, deadline](std::string_view requestHead,
                                                                std::span<const uint8_t> requestBody,
                                                                std::span<uint8_t> destination) {
      FSBridgeCancellation::Result result;
      try {
        // A worker freed while close() is still going through the controls must not
        // start a request that close() has not reached yet.
        if (isClosed()) throw FSBridgeError::cancelled();
        result = perform(requestHead, requestBody, maximumResponse, deadline, *control, destination);
      } catch (const FSBridgeError& error) {
        result = error;
      } catch (const std::bad_alloc&) {
        result = FSBridgeError::unavailable(darwin::kENOMEM);
      } catch (const std::exception&) {
        // Nothing else is expected here; the caller must still be resumed exactly once.
        result = FSBridgeError::unavailable(darwin::kEIO);
      }
      return result;
    };
    // onCallerThread: the exchange holds a slot claimed by its caller, given back before
    // pending is left (close() and the destructor may go on at once after that).
    auto finish = [this, control, requestID](FSBridgeCancellation::Result result, bool onCallerThread) {
      {
        std::lock_guard lock(mutex_);
        controls_.erase(requestID);
      }
      if (onCallerThread) pool_->release();
      control->complete(std::move(result));
      leavePending();
    };
    if (pool_->claim()) {
      // The caller cannot return before its own exchange ends, so its bytes can be used
      // where they are, and the answer can be received into its destination.
      finish(attempt(head, body, bodyDestination), true);
    } else {
      std::optional<FSBridgeError> notQueued;
      try {
        // A queued request's caller may return (cancelled, timed out) while the work still
        // waits or runs: the work keeps its own copy of everything it needs, and its answer
        // never goes to the caller's destination.
        auto work = std::make_shared<Exchange>(Exchange{std::move(head), {body.begin(), body.end()}});
        pool_->submit([this, attempt, finish, work] {
          FSBridgeCancellation::Result result = attempt(work->head, work->body, {});
          if (hooks_.beforeQueuedCompletion) hooks_.beforeQueuedCompletion();
          finish(std::move(result), false);
        });
      } catch (const std::bad_alloc&) {
        notQueued = FSBridgeError::unavailable(darwin::kENOMEM);
      } catch (const std::system_error&) {
        // No worker thread could be started for it.
        notQueued = FSBridgeError::unavailable(darwin::kEAGAIN);
      } catch (...) {
        notQueued = FSBridgeError::unavailable(darwin::kEIO);
      }
      // Nothing runs the request: it is answered and leaves the accepted set here.
      if (notQueued) finish(*notQueued, false);
    }
  }

  std::unique_lock lock(waiter->mutex);
  if (!waiter->ready.wait_until(lock, deadline + FSBridgeSocketReader::kPollSlice,
                                [&] { return waiter->result.has_value(); })) {
    lock.unlock();
    // Only a request still waiting in the queue is ended here. One whose exchange has
    // begun answers by itself, bounded by its own deadline checks, and may already hold
    // an answer (a handle, a lookup reference) that must not be dropped for a timeout.
    control->cancelIfNotBegun(FSBridgeError::timedOut());
    lock.lock();
    waiter->ready.wait(lock, [&] { return waiter->result.has_value(); });
  }
  FSBridgeCancellation::Result result = std::move(*waiter->result);
  lock.unlock();
  if (auto* error = std::get_if<FSBridgeError>(&result)) throw *error;
  return std::move(std::get<FSBridgeHTTPResponse>(result));
}

void FSBridgeTransport::leavePending() {
  std::lock_guard lock(pendingMutex_);
  if (--pending_ == 0) pendingDrained_.notify_all();
}

void FSBridgeTransport::close() {
  std::vector<std::shared_ptr<FSBridgeCancellation>> snapshot;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    snapshot.reserve(controls_.size());
    for (auto& [id, control] : controls_) snapshot.push_back(control);
  }
  for (auto& control : snapshot) control->cancel();
  std::unique_lock lock(pendingMutex_);
  pendingDrained_.wait(lock, [this] { return pending_ == 0; });
}

FSBridgeHTTPResponse FSBridgeTransport::perform(std::string_view head, std::span<const uint8_t> body,
                                                int64_t maximumResponse, FSBridgeDeadline deadline,
                                                FSBridgeCancellation& control, std::span<uint8_t> destination) {
  // From here on only the request's own deadline and cancellation end it.
  if (!control.begin()) throw FSBridgeError::cancelled();
  // Close-on-exec and non-blocking from the start: setting them afterwards with fcntl
  // costs two more system calls per request and leaves a moment in which a fork and exec
  // on another thread would carry the socket into the new program.
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0) throw failedCall("operation=socket errno=%{public}d", errno);
  if (!control.adopt(descriptor)) {
    ::close(descriptor);
    throw FSBridgeError::cancelled();
  }
  try {
    FSBridgeHTTPResponse response =
        exchange(descriptor, head, body, maximumResponse, deadline, control, destination);
    control.closeDescriptor();
    return response;
  } catch (...) {
    control.closeDescriptor();
    throw;
  }
}

FSBridgeHTTPResponse FSBridgeTransport::exchange(int descriptor, std::string_view head,
                                                 std::span<const uint8_t> body, int64_t maximumResponse,
                                                 FSBridgeDeadline deadline, FSBridgeCancellation& control,
                                                 std::span<uint8_t> destination) {
  // Linux has no per-socket SIGPIPE switch; every send passes MSG_NOSIGNAL instead, so a
  // write to a closed peer fails with EPIPE and never raises the signal. The socket was
  // created close-on-exec and non-blocking (see perform).

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& socketPath = configuration_.socketPath();
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());  // ≤ 103 bytes, then NUL
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    int error = errno;
    if (error == EINPROGRESS) {
      FSBridgeSocketReader::wait(descriptor, POLLOUT, deadline, control);
      int socketError = 0;
      socklen_t size = sizeof(socketError);
      if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &socketError, &size) < 0) {
        throw failedCall("operation=getsockopt.SO_ERROR errno=%{public}d", errno);
      }
      if (socketError != 0) throw failedCall("operation=SO_ERROR errno=%{public}d", socketError);
    } else {
      FSBridgeError failure = failedCall("operation=connect errno=%{public}d", error);
      if (control.isCancelled()) throw FSBridgeError::cancelled();
      throw failure;
    }
  }

  // Head and body leave in one call when the socket has room, so the service finds the whole
  // request with its connection and answers it at once; sent apart, the body often arrived
  // a moment later and the request took the service's slower path for partial requests.
  const std::span<const uint8_t> headBytes{reinterpret_cast<const uint8_t*>(head.data()), head.size()};
  FSBridgeSocketReader::checkProgress(deadline, control);
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<uint8_t*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  // A failure sends nothing here; sendAll below meets it again and reports it as usual.
  const size_t sent = std::max<ssize_t>(::sendmsg(descriptor, &message, MSG_NOSIGNAL), 0);
  if (sent < headBytes.size()) {
    sendAll(headBytes.subspan(sent), descriptor, deadline, control);
    sendAll(body, descriptor, deadline, control);
  } else {
    sendAll(body.subspan(sent - headBytes.size()), descriptor, deadline, control);
  }

  FSBridgeSocketReader reader(descriptor, deadline, control);
  return reader.readResponse(maximumResponse, destination);
}

void FSBridgeTransport::sendAll(std::span<const uint8_t> data, int descriptor, FSBridgeDeadline deadline,
                                const FSBridgeCancellation& control) {
  // As with receiving: send at once, and wait for room only when the socket has none.
  size_t sent = 0;
  bool full = false;
  while (sent < data.size()) {
    if (full) {
      FSBridgeSocketReader::wait(descriptor, POLLOUT, deadline, control);
    } else {
      FSBridgeSocketReader::checkProgress(deadline, control);
    }
    full = true;
    ssize_t count = ::send(descriptor, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (count <= 0) {
      int number = count == 0 ? darwin::kEIO : darwin::fromLinux(errno);
      if (control.isCancelled()) throw FSBridgeError::cancelled();
      throw FSBridgeError::unavailable(number);
    }
    sent += static_cast<size_t>(count);
    full = false;
  }
}

}  // namespace velmora
