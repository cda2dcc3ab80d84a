/*
 * Moves one text line in and a block of bytes out over a non-blocking socket. readLine() and
 * writeAll() share one pattern: try the call first, and wait in poll() only when the socket has
 * nothing to give or take. The caller's deadline is a fixed point in time, so repeated waits do
 * not extend it.
 */
#include "host/control/ControlSocketIO.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "host/control/ControlProtocol.h"

namespace velmora::host {

namespace {

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once past.
int millisecondsLeft(ControlSocketIO::Deadline deadline) {
  // With 0.3 ms left this gives 1, not 0, which waitFor() would take for a passed deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd; false on timeout or a failed poll.
bool waitFor(int fd, short events, ControlSocketIO::Deadline deadline) {
  for (;;) {
    int left = millisecondsLeft(deadline);
    if (left == 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, left);
    // After a signal the time left is worked out anew.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return true;  // readiness or an error condition: the next call tells which
  }
}

}  // namespace

ControlSocketIO::ReadResult ControlSocketIO::readLine(int fd, Deadline deadline, std::string& line) {
  line.clear();
  char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLIN, deadline)) return ReadResult::timedOut;
      continue;
    }
    if (got < 0) return ReadResult::failed;
    // The end of the stream also ends a line, so "abc" without "\n" is accepted; no bytes at all
    // means closed.
    if (got == 0) return line.empty() ? ReadResult::closed : ReadResult::line;
    std::string_view piece(buffer, static_cast<size_t>(got));
    size_t newline = piece.find('\n');
    // Without a newline the count is npos and the whole piece is taken. Bytes after a newline are
    // dropped, so one connection carries one line.
    line.append(piece.substr(0, newline));
    if (line.size() > kMaximumControlLineBytes) return ReadResult::tooLong;
    if (newline != std::string_view::npos) return ReadResult::line;
  }
}

bool ControlSocketIO::writeAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (sent < 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

const char* ControlSocketIO::describe(ReadResult result) {
  switch (result) {
    case ReadResult::line: return "a line";
    case ReadResult::closed: return "the peer closed the connection without a line";
    case ReadResult::timedOut: return "no line in time";
    case ReadResult::tooLong: return "the line is too long";
    case ReadResult::failed: return "the connection failed";
  }
  return "unknown";
}

}  // namespace velmora::host
