/*
 * Exchanges short text lines and framed messages between two processes over a connected
 * Unix-domain socket, a message being a JSON header, a block of state bytes and a set of open
 * descriptors. Both directions rest on the same pattern: wait with poll() until the deadline, then
 * make one non-blocking call, and repeat until the bytes are through. The deadline is a point in
 * time, so it bounds a whole line or message however many waits that takes. Nothing in the stream
 * tells a line from a message, so both sides must make matching calls in the same order. A failed
 * transfer throws and may leave the stream in the middle of a frame.
 */
#include "service/HandOverChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::service::HandOverChannel {

namespace {

constexpr size_t kMaximumHeader = 64u << 20;
// Widened before the shift, because 2^31 does not fit a 32-bit signed int.
constexpr uint64_t kMaximumState = uint64_t{1} << 31;
constexpr size_t kMaximumDescriptors = 1u << 20;

// The time left is worked out afresh on each round, so interrupting signals cannot stretch the
// deadline; less than a whole millisecond left counts as expired. A hang-up or socket error also
// ends the wait, and the caller's next send or receive then reports it.
void waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the other process did not answer in time");
    pollfd poller{fd, events, 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
  }
}

void sendBytes(int fd, const void* data, size_t size, Deadline deadline) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    waitFor(fd, POLLOUT, deadline);
    // MSG_DONTWAIT keeps the deadline in force even if the socket is no longer writable after
    // poll(); EAGAIN just leads back to the wait. MSG_NOSIGNAL turns a vanished peer into an error
    // instead of SIGPIPE.
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) throw std::runtime_error(std::string("the other process went away: ") + std::strerror(errno));
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
}

void receiveBytes(int fd, void* data, size_t size, Deadline deadline) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    waitFor(fd, POLLIN, deadline);
    const ssize_t count = ::recv(fd, bytes, size, MSG_DONTWAIT);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed its end, which is a failure here because bytes are still owed.
    if (count <= 0) throw std::runtime_error("the other process went away");
    bytes += count;
    size -= static_cast<size_t>(count);
  }
}

}  // namespace

// Swaps the first character of the file name for "h" and keeps the directory: "/run/a/sock" gives
// "/run/a/hock". Without a slash, npos + 1 wraps to 0 and the same arithmetic works on the bare
// name. An empty file name makes substr throw std::out_of_range.
std::string pathFor(const std::string& servicePath) {
  const size_t slash = servicePath.rfind('/');
  return servicePath.substr(0, slash + 1) + "h" + servicePath.substr(slash + 2);
}

bool peerIsSameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

void sendLine(int fd, const std::string& line, Deadline deadline) {
  const std::string text = line + "\n";
  sendBytes(fd, text.data(), text.size(), deadline);
}

std::string receiveLine(int fd, Deadline deadline) {
  std::string line;
  for (;;) {
    char c = 0;
    // Reads byte by byte so that nothing after the newline is consumed; those bytes belong to
    // whatever is received next.
    receiveBytes(fd, &c, 1, deadline);
    if (c == '\n') return line;
    if (line.size() > 4096) throw std::runtime_error("the other process sent a line too long");
    line.push_back(c);
  }
}

void send(int fd, const Message& message, Deadline deadline) {
  const std::string header = message.header.dump();
  const uint64_t sizes[3] = {header.size(), message.state.size(), message.descriptors.size()};
  sendBytes(fd, sizes, sizeof sizes, deadline);
  sendBytes(fd, header.data(), header.size(), deadline);
  sendBytes(fd, message.state.data(), message.state.size(), deadline);
  // Descriptors go in batches; were the batch size 100, 250 of them would leave as 100, 100 and
  // 50.
  for (size_t first = 0; first < message.descriptors.size(); first += kDescriptorsPerMessage) {
    const size_t count = std::min(kDescriptorsPerMessage, message.descriptors.size() - first);
    std::vector<char> control(CMSG_SPACE(count * sizeof(int)), 0);
    // On a stream socket, descriptors need at least one byte of ordinary data to travel with.
    char byte = 'd';
    iovec payload{&byte, 1};
    msghdr header{};
    header.msg_iov = &payload;
    header.msg_iovlen = 1;
    header.msg_control = control.data();
    header.msg_controllen = control.size();
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(rights), message.descriptors.data() + first, count * sizeof(int));
    for (;;) {
      waitFor(fd, POLLOUT, deadline);
      const ssize_t sent = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == 1) break;
      if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      throw std::runtime_error(std::string("cannot pass descriptors: ") + std::strerror(errno));
    }
  }
}

Message receive(int fd, Deadline deadline) {
  uint64_t sizes[3] = {};
  receiveBytes(fd, sizes, sizeof sizes, deadline);
  // Checked before anything is allocated, since these sizes come from the peer.
  if (sizes[0] > kMaximumHeader || sizes[1] > kMaximumState || sizes[2] > kMaximumDescriptors) {
    throw std::runtime_error("the other process sent sizes out of bounds");
  }
  Message message;
  std::string header(sizes[0], '\0');
  receiveBytes(fd, header.data(), header.size(), deadline);
  message.header = nlohmann::json::parse(header, nullptr, false);
  if (message.header.is_discarded()) throw std::runtime_error("the other process sent a malformed header");
  message.state.resize(sizes[1]);
  receiveBytes(fd, message.state.data(), message.state.size(), deadline);
  try {
    while (message.descriptors.size() < sizes[2]) {
      // Same arithmetic as in send(), so each control buffer fits the batch it is meant for.
      const size_t count = std::min<size_t>(kDescriptorsPerMessage, sizes[2] - message.descriptors.size());
      std::vector<char> control(CMSG_SPACE(count * sizeof(int)), 0);
      char byte = 0;
      iovec payload{&byte, 1};
      msghdr header{};
      header.msg_iov = &payload;
      header.msg_iovlen = 1;
      header.msg_control = control.data();
      header.msg_controllen = control.size();
      waitFor(fd, POLLIN, deadline);
      const ssize_t count_ = ::recvmsg(fd, &header, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (count_ < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count_ != 1) throw std::runtime_error("the other process went away while passing descriptors");
      for (cmsghdr* rights = CMSG_FIRSTHDR(&header); rights; rights = CMSG_NXTHDR(&header, rights)) {
        if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
        // On 64-bit Linux, three descriptors give a cmsg_len of 28 and a header of 16, so (28 -
        // 16) / 4 = 3.
        const size_t passed = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(rights));
        message.descriptors.insert(message.descriptors.end(), fds, fds + passed);
      }
      // Fewer than sent: this process is out of descriptors.
      if ((header.msg_flags & MSG_CTRUNC) != 0) throw std::runtime_error("descriptors were lost on the way");
    }
  } catch (...) {
    // Descriptors already received belong to this process and would leak if the exchange failed;
    // on success they pass to the caller, who must close them.
    for (int passed : message.descriptors) ::close(passed);
    throw;
  }
  return message;
}

}  // namespace velmora::service::HandOverChannel
