/*
 * Carries one request to the host over a Unix stream socket and brings back its one-line answer.
 * The steps run in a fixed order: connect, write the encoded line, read a line, decode it. Only a
 * failed connect that shows nobody is listening gives an empty result; other failures throw
 * std::runtime_error with a text for the user.
 */
#include "host/control/ControlClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "host/control/ControlSocketIO.h"
#include "platform/UniqueDescriptor.h"

namespace velmora::host {

using namespace std::chrono_literals;

std::optional<ControlAnswer> ControlClient::send(const std::string& socketPath, const ControlRequest& request,
                                                 std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than the field, since the zeroed address supplies the terminating NUL
  // that the memcpy below does not copy.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the control socket path is empty or longer than " +
                             std::to_string(sizeof address.sun_path - 1) + " bytes: " + socketPath);
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // One deadline covers both writing and reading, so a slow write leaves less time for the answer.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  UniqueDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected < 0 && errno == EINTR);
  if (connected != 0) {
    // No socket, or one nobody listens on (a host that died): no host runs.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return std::nullopt;
    // On a non-blocking Unix socket, connect reports a full backlog as EAGAIN instead of waiting,
    // so a host is there but cannot take the connection now.
    if (errno == EAGAIN) throw std::runtime_error("lumatrove is too busy to take the request; try again");
    throw std::runtime_error("cannot reach lumatrove at " + socketPath + ": " + std::strerror(errno));
  }

  const std::string line = request.encode() + "\n";
  // The newline counts towards the limit here, so the JSON itself may have at most 1048575 bytes.
  if (line.size() > kMaximumControlLineBytes) throw std::runtime_error("the request is too long to send");
  // A host may answer before it has read the request (too busy to take it): its answer
  // is still there to read after a failed write.
  const bool sent = ControlSocketIO::writeAll(fd.get(), line, deadline);
  std::string answerLine;
  // After a failed write the deadline may already have passed, so a fresh 100 ms is given to pick
  // up an answer that was sent early.
  const auto read = ControlSocketIO::readLine(fd.get(), sent ? deadline : std::chrono::steady_clock::now() + 100ms, answerLine);
  if (!sent && read != ControlSocketIO::ReadResult::line) {
    throw std::runtime_error("lumatrove did not take the request (it closed the connection or did not read in time)");
  }
  switch (read) {
    case ControlSocketIO::ReadResult::line: break;
    case ControlSocketIO::ReadResult::timedOut:
      throw std::runtime_error("lumatrove did not answer within " + std::to_string(timeout.count()) + " ms");
    case ControlSocketIO::ReadResult::closed:
      throw std::runtime_error("lumatrove closed the connection without answering");
    case ControlSocketIO::ReadResult::tooLong: throw std::runtime_error("lumatrove's answer is too long");
    case ControlSocketIO::ReadResult::failed:
      throw std::runtime_error(std::string("reading lumatrove's answer failed: ") + std::strerror(errno));
  }
  try {
    // A refused line arrives as std::invalid_argument, which is not a std::runtime_error; it is
    // converted so that callers have one type to catch.
    return ControlAnswer::decode(answerLine);
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(std::string("lumatrove's answer is not understood: ") + error.what());
  }
}

}  // namespace velmora::host
