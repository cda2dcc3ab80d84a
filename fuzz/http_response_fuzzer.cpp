// Feeds arbitrary bytes, as the file service's answer, to the transport's strict HTTP
// response reader over a socketpair, and checks what an accepted response promises.
//
// The first input byte picks the body limit (so the size checks are reached with small
// inputs too); the rest is the answer. The writing end is shut down after the answer, so
// every read ends at the end of the stream and never waits for the deadline.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fskit/bridge/FSBridgeCancellation.h"
#include "fskit/bridge/FSBridgeError.h"
#include "fskit/bridge/FSBridgeSocketReader.h"

using velmora::FSBridgeCancellation;
using velmora::FSBridgeError;
using velmora::FSBridgeHTTPResponse;
using velmora::FSBridgeSocketReader;

namespace {

constexpr int64_t kLimits[] = {0, 1, 16, 255, 4096, 65536, 1048576, 4194304};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void checkAccepted(const FSBridgeHTTPResponse& response, int64_t limit) {
  check(response.status >= 200 && response.status <= 599);
  check(static_cast<int64_t>(response.body.size()) <= limit);
  if (response.contentLength) check(*response.contentLength == static_cast<int64_t>(response.body.size()));
  for (const auto& [name, value] : response.headers) {
    check(!name.empty());
    for (char c : name) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    for (char c : value) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && static_cast<unsigned char>(c) < 0x80);
    if (!value.empty()) check(value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t');
  }
  check(!(response.headers.count("content-length") && response.headers.count("transfer-encoding")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t limit = kLimits[data[0] % (sizeof(kLimits) / sizeof(kLimits[0]))];
  ++data;
  --size;
  // Everything must fit the socket buffer at once; the writer is this same thread.
  if (size > 128 * 1024) return 0;

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  int bufferSize = 512 * 1024;
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
  ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::send(ends[1], data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::shutdown(ends[1], SHUT_WR);

  FSBridgeCancellation control;
  FSBridgeSocketReader reader(ends[0], std::chrono::steady_clock::now() + std::chrono::seconds(5), control);
  try {
    checkAccepted(reader.readResponse(limit), limit);
  } catch (const FSBridgeError& error) {
    // Only these come from reading a complete answer that was cut off by the end of stream.
    auto c = error.errorCase();
    check(c == FSBridgeError::Case::malformedResponse || c == FSBridgeError::Case::responseTooLarge);
  }
  ::close(ends[0]);
  ::close(ends[1]);
  return 0;
}
