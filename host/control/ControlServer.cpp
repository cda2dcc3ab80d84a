#include "host/control/ControlServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "host/control/ControlSocketIO.h"
#include "platform/Logger.h"
#include "platform/UniqueDescriptor.h"

namespace velmora::host {

namespace {

using Clock = std::chrono::steady_clock;

const Logger& controlLog() {
  static const Logger log("com.corvantix.velmora.lumatrove", "control");
  return log;
}

// A client has this long to send its line once connected: a peer that connects and says
// nothing must not hold a place for longer.
constexpr std::chrono::milliseconds kRequestBound{5000};
// The client reads the answer at its own pace, within this.
constexpr std::chrono::milliseconds kAnswerBound{5000};
// Requests answered at once; a peer beyond that is told the host is busy.
constexpr size_t kMaximumConnections = 16;
// stop() waits this long for answers being computed; handlers still running after it are
// left to finish on their own threads, which keep what they use alive.
constexpr std::chrono::milliseconds kStopBound{10000};

std::string why(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The socket's folder, made if missing and brought to 0700; refused when it is not a
// folder of this user.
void preparePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ignored);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(why("cannot create " + folder.string(), errno));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) throw std::runtime_error(why("cannot examine " + folder.string(), errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw std::runtime_error(folder.string() + " is not a folder of this user");
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw std::runtime_error(why("cannot make " + folder.string() + " private (0700)", errno));
  }
}

bool someoneAnswers(const sockaddr_un& address) {
  UniqueDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  int result;
  do {
    result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result < 0 && errno == EINTR);
  // A live host whose backlog is full still counts as live.
  return result == 0 || errno == EAGAIN;
}

// What the accept loop and the connection threads share; they hold it, so a connection
// thread left running after stop() never reaches freed memory.
struct ServerCore {
  std::string socketPath;
  ControlServer::Handler handler;

  int listenFd = -1;
  int lockFd = -1;
  int wakePipe[2] = {-1, -1};  // written by stop() to end the accept loop
  dev_t device = 0;
  ino_t inode = 0;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  std::mutex lock;
  std::condition_variable idle;
  size_t running = 0;        // guarded by lock: connection threads alive
  std::set<int> connections;  // guarded by lock: their descriptors, shut down at stop()

  ~ServerCore() {
    for (int fd : {listenFd, lockFd, wakePipe[0], wakePipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// The answer to one request line: the handler's, or why the line was refused.
ControlAnswer answerTo(const ControlServer::Handler& handler, const std::string& line) {
  try {
    return handler(ControlRequest::decode(line));
  } catch (const std::invalid_argument& error) {
    return {false, error.what(), nullptr};
  } catch (const std::exception& error) {
    controlLog().error(Logger::render("control request failed: %{public}s", error.what()));
    return {false, std::string("lumatrove could not do that: ") + error.what(), nullptr};
  }
}

// One connection: the request line within its bound, the handler, the answer.
void serveConnection(const ControlServer::Handler& handler, int fd) {
  std::string line;
  ControlSocketIO::ReadResult read = ControlSocketIO::readLine(fd, Clock::now() + kRequestBound, line);
  ControlAnswer answer;
  if (read == ControlSocketIO::ReadResult::line) {
    answer = answerTo(handler, line);
  } else if (read == ControlSocketIO::ReadResult::tooLong) {
    // Said once, so that a client with a huge argument learns why; the rest is not read.
    answer = {false, "the request is longer than " + std::to_string(kMaximumControlLineBytes) + " bytes", nullptr};
  } else {
    controlLog().notice(Logger::render("control request dropped: %{public}s", ControlSocketIO::describe(read)));
    return;
  }
  std::string encoded = answer.encode();
  if (encoded.size() > kMaximumControlLineBytes) {
    encoded = ControlAnswer{false, "the answer is too long to send", nullptr}.encode();
  }
  encoded += '\n';
  if (!ControlSocketIO::writeAll(fd, encoded, Clock::now() + kAnswerBound)) {
    controlLog().notice("control answer not delivered: the client did not read it in time");
  }
}

// Accepts until stop() writes to the wake pipe; each peer of this user gets a thread.
void acceptLoop(const std::shared_ptr<ServerCore>& shared) {
  ServerCore& s = *shared;
  for (;;) {
    pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wakePipe[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || s.stopping || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
      // EMFILE and the like: wait a little rather than spin.
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        controlLog().error(Logger::render("control socket accept failed: %{public}s", std::strerror(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    UniqueDescriptor connection(client);
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      controlLog().error(Logger::render("control connection refused: peer uid %{public}ld pid %{public}ld is not this user",
                                        static_cast<long>(peer.uid), static_cast<long>(peer.pid)));
      continue;
    }
    std::unique_lock guard(s.lock);
    if (s.running >= kMaximumConnections) {
      guard.unlock();
      std::string busy = ControlAnswer{false, "lumatrove is busy; try again", nullptr}.encode() + "\n";
      ControlSocketIO::writeAll(client, busy, Clock::now() + std::chrono::milliseconds(100));
      continue;
    }
    s.running++;
    s.connections.insert(client);
    guard.unlock();
    try {
      std::thread([shared, client] {
        ServerCore& s = *shared;
        serveConnection(s.handler, client);
        std::lock_guard guard(s.lock);
        s.connections.erase(client);
        ::close(client);
        s.running--;
        s.idle.notify_all();
      }).detach();
      connection.release();
    } catch (const std::system_error& error) {
      std::lock_guard again(s.lock);
      s.connections.erase(client);
      s.running--;
      controlLog().error(Logger::render("control connection dropped: no thread (%{public}s)", error.what()));
    }
  }
}

}  // namespace

struct ControlServer::State {
  std::shared_ptr<ServerCore> core = std::make_shared<ServerCore>();
};

ControlServer::ControlServer(std::string socketPath, Handler handler) : state_(std::make_unique<State>()) {
  state_->core->socketPath = std::move(socketPath);
  state_->core->handler = std::move(handler);
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::start() {
  ServerCore& s = *state_->core;
  if (s.listenFd >= 0) throw std::logic_error("ControlServer::start called twice");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (s.socketPath.empty() || s.socketPath.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the control socket path is empty or longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes: " + s.socketPath);
  }
  std::memcpy(address.sun_path, s.socketPath.data(), s.socketPath.size());
  preparePrivateFolder(std::filesystem::path(s.socketPath).parent_path());

  const std::string alreadyRunning = "lumatrove is already running (its control socket " + s.socketPath + " answers)";
  // Of two hosts started at once, the one holding the lock binds; the lock lasts as long as
  // the server.
  const std::string lockPath = s.socketPath + ".lock";
  UniqueDescriptor lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lockFd.valid()) throw std::runtime_error(why("cannot open " + lockPath, errno));
  if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) throw std::runtime_error(alreadyRunning);

  struct stat existing {};
  if (::lstat(s.socketPath.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) throw std::runtime_error(s.socketPath + " exists and is not a socket");
    if (someoneAnswers(address)) throw std::runtime_error(alreadyRunning);
    // Left by a host that died: nobody answers on it.
    if (::unlink(s.socketPath.c_str()) != 0 && errno != ENOENT) {
      throw std::runtime_error(why("cannot remove the stale socket " + s.socketPath, errno));
    }
    controlLog().notice(Logger::render("replaced the stale control socket %{public}s", s.socketPath));
  } else if (errno != ENOENT) {
    throw std::runtime_error(why("cannot examine " + s.socketPath, errno));
  }

  UniqueDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error(why("cannot create a socket", errno));
  // Born 0600: there is no moment at which another user could connect.
  mode_t previous = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(previous);
  if (bound != 0) throw std::runtime_error(why("cannot bind " + s.socketPath, bindError));
  struct stat info {};
  if (::lstat(s.socketPath.c_str(), &info) != 0 || ::listen(fd.get(), 64) != 0) {
    int listenError = errno;
    ::unlink(s.socketPath.c_str());
    throw std::runtime_error(why("cannot listen at " + s.socketPath, listenError));
  }
  if (::pipe2(s.wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int pipeError = errno;
    ::unlink(s.socketPath.c_str());
    throw std::runtime_error(why("cannot create a pipe", pipeError));
  }
  s.device = info.st_dev;
  s.inode = info.st_ino;
  s.listenFd = fd.release();
  s.lockFd = lockFd.release();

  s.acceptThread = std::thread(acceptLoop, state_->core);
}

void ControlServer::stop() {
  ServerCore& s = *state_->core;
  if (s.listenFd < 0) return;
  s.stopping = true;
  char wake = 1;
  [[maybe_unused]] ssize_t written = ::write(s.wakePipe[1], &wake, 1);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  {
    std::unique_lock guard(s.lock);
    // Peers still sending their line are cut short; answers being computed may finish.
    for (int fd : s.connections) ::shutdown(fd, SHUT_RD);
    if (!s.idle.wait_for(guard, kStopBound, [&] { return s.running == 0; })) {
      controlLog().error(Logger::render("control server stopped with %{public}ld requests still being answered",
                                        static_cast<long>(s.running)));
    }
  }
  // The socket file is removed only while it is still the one bound here.
  struct stat info {};
  if (::lstat(s.socketPath.c_str(), &info) == 0 && info.st_dev == s.device && info.st_ino == s.inode) {
    ::unlink(s.socketPath.c_str());
  }
  ::close(s.listenFd);
  ::close(s.lockFd);
  s.listenFd = -1;
  s.lockFd = -1;
}

}  // namespace velmora::host
