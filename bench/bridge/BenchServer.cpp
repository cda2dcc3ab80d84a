/*
 * Two answers are built once in the constructor; then a pool of threads runs serve(), where each
 * thread accepts a connection, reads one request, writes the matching answer and closes.
 * bareExchange() is the client side: it sends bytes such as requestBytes() produces and reads
 * until the server closes. The answers and the socket path are set before the first thread starts
 * and only read afterwards, so they need no lock; stopping_, which does change, is atomic.
 */
#include "bench/bridge/BenchServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::bench {

namespace {

bool sendAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer that has already closed into an EPIPE error, and so a false
    // return, instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the terminating null too, so path.size() + 1 must not exceed sizeof sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

// directory_ is declared before socketPath_, so it already exists when its file() is called here.
BenchServer::BenchServer(int threads)
    : socketPath_(directory_.file("b0123456789abcdef")), token_(std::string(64, 'e')) {
  const std::string json =
      R"({"version":1,"errno":0,"stat":{"block_size":4096,"blocks":1000,"blocks_free":500,"blocks_available":400,)"
      R"("io_size":1048576,"inodes":100,"inodes_free":50}})";
  jsonAnswer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nx-velmora-errno: 0\r\nContent-Length: " +
                std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
  readHead_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nx-velmora-errno: 0\r\nContent-Length: " +
              std::to_string(kReadPiece) + "\r\nConnection: close\r\n\r\n";
  readBody_.assign(kReadPiece, 0x5A);

  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(socketPath_);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 512) != 0) {
    throw std::runtime_error("bench server: cannot listen");
  }
  // Started last, because serve() uses the listener and both answers at once.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

BenchServer::~BenchServer() {
  // Set before the shutdown, so that a thread busy with a connection also leaves its loop. The
  // listener is closed only after the joins; otherwise its descriptor number could be reused while
  // a thread still accepts on it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);  // wakes every thread blocked in accept()
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

std::string BenchServer::requestBytes(const std::string& method, const std::string& path,
                                      const std::string& contentType, const std::string& body) const {
  return method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token_ +
         "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void BenchServer::serve() {
  std::vector<char> buffer(65536);
  while (!stopping_) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern one attempt only. Any other, such as the one accept4() gives
      // after the destructor's shutdown, ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Read the head and the Content-Length body.
    std::string received;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    bool complete = false;
    while (!complete) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received.append(buffer.data(), static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        // Searches from the start each time, so a blank line split across two receives is still
        // found.
        headEnd = received.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        size_t at = received.find("Content-Length: ");
        // With the head ending at 150 and "Content-Length: 20", wanted is 150 + 4 + 20 = 174. A
        // missing header gives npos, which is not below headEnd, so the body counts as empty.
        wanted = headEnd + 4 + (at < headEnd ? std::stoul(received.substr(at + 16)) : 0);
      }
      complete = received.size() >= wanted;
    }
    if (complete) {
      if (received.compare(0, 16, "GET /v1/fs/read?") == 0) {
        // As the real service does: room for the whole piece in the socket.
        const int sendBuffer = static_cast<int>(readHead_.size() + readBody_.size() + 65536);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        if (sendAll(fd, readHead_.data(), readHead_.size())) sendAll(fd, readBody_.data(), readBody_.size());
      } else {
        sendAll(fd, jsonAnswer_.data(), jsonAnswer_.size());
      }
    }
    ::close(fd);
  }
}

// The count returned includes the response head. The buffer only grows, so after a shorter answer
// the bytes past that count are left over from earlier calls.
size_t BenchServer::bareExchange(const std::string& request, std::vector<uint8_t>& into, size_t receiveSize) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(socketPath_);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("bench: connect failed");
  }
  if (!sendAll(fd, request.data(), request.size())) throw std::runtime_error("bench: send failed");
  size_t total = 0;
  for (;;) {
    if (into.size() < total + receiveSize) into.resize(total + receiveSize);
    ssize_t n = ::recv(fd, into.data() + total, receiveSize, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace velmora::bench
