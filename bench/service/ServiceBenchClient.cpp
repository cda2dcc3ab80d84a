/*
 * Plays a plain HTTP client over a Unix-domain socket and reads a server's CPU time from /proc.
 * The exchange and the peer lookup each open their own connection through connectToSocket and
 * close it before returning. A request built by requestBytes asks the server to close, which is
 * what ends the receive loop in exchangeOnce.
 */
#include "bench/service/ServiceBenchClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::bench {

int connectToSocket(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy stops one byte short, so the path stays null-terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string requestBytes(const std::string& token, std::string_view method, std::string_view target,
                         std::string_view contentType, std::string_view body) {
  std::string bytes;
  bytes.append(method).append(" ").append(target);
  bytes.append(" HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ").append(token);
  bytes.append("\r\nContent-Type: ").append(contentType);
  bytes.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  bytes.append("\r\nConnection: close\r\n\r\n").append(body);
  return bytes;
}

size_t exchangeOnce(const std::string& socketPath, std::string_view request, char* buffer, size_t capacity) {
  const int fd = connectToSocket(socketPath);
  if (fd < 0) return 0;
  // A partial send counts as failure; MSG_NOSIGNAL turns a closed peer into an error return
  // instead of a SIGPIPE.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return 0;
  }
  size_t total = 0;
  while (total < capacity) {
    const ssize_t count = ::recv(fd, buffer + total, capacity - total, 0);
    if (count <= 0) break;
    total += static_cast<size_t>(count);
  }
  ::close(fd);
  return total;
}

pid_t serverProcess(const std::string& socketPath) {
  const int fd = connectToSocket(socketPath);
  if (fd < 0) return -1;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  ::close(fd);
  return known ? credentials.pid : -1;
}

double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name may itself hold spaces or parentheses, so parsing starts past the last one:
  // in "7 (a b) S 1" it begins at S.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {  // field 3 is the state
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  // Both fields are clock ticks: 150 ticks at 100 per second make 1.5 seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace velmora::bench
