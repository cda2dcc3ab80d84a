#include "service/ClientProcesses.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/Logger.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older headers lack the name
#endif

namespace velmora::service {

namespace {

constexpr uint64_t kWakeId = 0;  // client ids start at 1
constexpr int kWatchWakeMilliseconds = 1000;

const Logger& clientLog() {
  static const Logger log("com.corvantix.velmora.service", "Clients");
  return log;
}

// True when the process of `pidfd` has exited.
bool hasEnded(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

ClientProcesses::ClientProcesses(std::function<void(ClientId)> ended) : ended_(std::move(ended)) {
  poller_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const int saved = errno;
    ::close(poller_);
    throw std::system_error(saved, std::generic_category(), "eventfd");
  }
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.u64 = kWakeId;
  ::epoll_ctl(poller_, EPOLL_CTL_ADD, wakeFd_, &interest);
  watcher_ = std::thread([this] { watch(); });
}

ClientProcesses::~ClientProcesses() {
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  watcher_.join();
  for (auto& [pid, watched] : byPid_) ::close(watched.pidfd);
  ::close(wakeFd_);
  ::close(poller_);
}

int ClientProcesses::pidfdOf(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return pidfd;
  // An older kernel: the pid's current process, which is the peer unless the peer has
  // ended and its pid gone to another process in the meantime.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::shared_ptr<const ClientProcesses::Client> ClientProcesses::identify(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) return unwatched_;
  ClientId previous = 0;
  {
    std::lock_guard lock(mutex_);
    auto known = byPid_.find(peer.pid);
    if (known != byPid_.end()) {
      // A pid names one process while it exists: while the process watched under it has
      // not ended, the peer is that process.
      if (!hasEnded(known->second.pidfd)) return known->second.client;
      previous = known->second.client->id;
    }
  }
  // The process watched under this pid has ended, and the watcher may not have seen it
  // yet: ended here, so its holdings stay apart from those of the process now connecting.
  if (previous != 0) end(peer.pid, previous);

  const int pidfd = pidfdOf(fd, peer.pid);
  if (pidfd < 0) {
    clientLog().error(Logger::render("Cannot watch client process %{public}d (errno %{public}d): what it holds "
                                     "stays until it gives it back",
                                     static_cast<int>(peer.pid), errno));
    return unwatched_;
  }
  if (hasEnded(pidfd)) {
    // The peer is gone already: its request gets a client of its own, given back after it.
    ::close(pidfd);
    std::lock_guard lock(mutex_);
    auto client = std::make_shared<Client>(nextId_++);
    client->ended = true;
    return client;
  }
  std::lock_guard lock(mutex_);
  if (auto raced = byPid_.find(peer.pid); raced != byPid_.end()) {
    // Another connection of the same (live) process registered it meanwhile.
    ::close(pidfd);
    return raced->second.client;
  }
  auto client = std::make_shared<Client>(nextId_++);
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.u64 = client->id;
  if (::epoll_ctl(poller_, EPOLL_CTL_ADD, pidfd, &interest) != 0) {
    ::close(pidfd);
    return unwatched_;
  }
  byPid_.emplace(peer.pid, Watched{client, pidfd});
  pidOf_.emplace(client->id, peer.pid);
  return client;
}

std::map<ClientId, pid_t> ClientProcesses::watched() const {
  std::lock_guard lock(mutex_);
  return pidOf_;
}

void ClientProcesses::adopt(const std::map<ClientId, pid_t>& clients) {
  std::vector<ClientId> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, pid] : clients) {
      if (id == 0) continue;
      nextId_ = std::max(nextId_, id + 1);
      const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
      auto client = std::make_shared<Client>(id);
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.u64 = id;
      if (pidfd < 0 || hasEnded(pidfd) || byPid_.count(pid) != 0 ||
          ::epoll_ctl(poller_, EPOLL_CTL_ADD, pidfd, &interest) != 0) {
        if (pidfd >= 0) ::close(pidfd);
        ended.push_back(id);
        continue;
      }
      byPid_.emplace(pid, Watched{client, pidfd});
      pidOf_.emplace(id, pid);
    }
  }
  for (ClientId id : ended) ended_(id);
}

void ClientProcesses::end(pid_t pid, ClientId id) {
  std::shared_ptr<Client> client;
  {
    std::lock_guard lock(mutex_);
    auto known = byPid_.find(pid);
    if (known == byPid_.end() || known->second.client->id != id) return;  // ended already
    client = known->second.client;
    ::epoll_ctl(poller_, EPOLL_CTL_DEL, known->second.pidfd, nullptr);
    ::close(known->second.pidfd);
    byPid_.erase(known);
    pidOf_.erase(id);
  }
  // Marked first: a request of this client that grants something after the give-back
  // below sees the mark and gives that back too.
  client->ended = true;
  ended_(id);
}

void ClientProcesses::watch() {
  std::vector<epoll_event> events(64);
  while (!stopping_) {
    const int count = ::epoll_wait(poller_, events.data(), static_cast<int>(events.size()), kWatchWakeMilliseconds);
    if (count < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (int i = 0; i < count && !stopping_; ++i) {
      const ClientId id = events[i].data.u64;
      if (id == kWakeId) continue;
      pid_t pid = 0;
      {
        std::lock_guard lock(mutex_);
        auto known = pidOf_.find(id);
        if (known == pidOf_.end()) continue;
        pid = known->second;
      }
      end(pid, id);
    }
  }
}

}  // namespace velmora::service
