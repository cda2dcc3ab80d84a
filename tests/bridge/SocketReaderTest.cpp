// The response reader driven over a socket pair: a body of known length is received
// straight into its final buffer once the head is parsed, so these cases go after what
// that path could break (the bytes around the head boundary, a body that ends early or
// runs on, a cancellation in the middle of a large body).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fskit/bridge/FSBridgeCancellation.h"
#include "fskit/bridge/FSBridgeError.h"
#include "fskit/bridge/FSBridgeSocketReader.h"
#include "tests/support/ErrorOf.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;

// A connected pair: the reader's end non-blocking as the transport makes it, the writer's
// end blocking.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    reader = fds[0];
    writer = fds[1];
    ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      ssize_t sent = ::send(writer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }
  void endWriting() const { ::shutdown(writer, SHUT_WR); }

  // Bytes sent and not yet taken by the reader.
  int unread() const {
    int count = 0;
    ::ioctl(reader, FIONREAD, &count);
    return count;
  }
  // Waits (bounded) until the reader has taken everything sent so far.
  bool waitUntilTaken() const {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (unread() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }

  int reader = -1;
  int writer = -1;
};

std::string bodyOf(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

std::string headFor(size_t contentLength) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(contentLength) + "\r\n\r\n";
}

// Reads one response on another thread, as a transport worker does.
std::future<FSBridgeHTTPResponse> readAsync(const SocketPair& pair, const FSBridgeCancellation& control,
                                            int64_t maximumResponse = 4194304) {
  return std::async(std::launch::async, [&pair, &control, maximumResponse] {
    FSBridgeSocketReader reader(pair.reader, std::chrono::steady_clock::now() + 60s, control);
    return reader.readResponse(maximumResponse);
  });
}

// The response arrives in two pieces, the first taken by the reader before the second is
// sent: cut at every byte for a body smaller than one receive, and at every byte around
// the head boundary for one several receives long.
TEST(SocketReaderTest, BodySplitAnywhereAroundTheHeadArrivesIntact) {
  for (size_t bodySize : {size_t{300}, size_t{3 * 8192 + 17}}) {
    const std::string body = bodyOf(bodySize);
    const std::string wire = headFor(bodySize) + body;
    const size_t headSize = wire.size() - bodySize;
    // Every cut for the short body; around the boundary only for the long one (its
    // further cuts are the same head-phase receive followed by in-place receives).
    const size_t first = bodySize == 300 ? 1 : headSize - 16;
    const size_t last = bodySize == 300 ? wire.size() - 1 : headSize + 40;
    for (size_t cut = first; cut <= last; ++cut) {
      SCOPED_TRACE("body " + std::to_string(bodySize) + ", cut at " + std::to_string(cut));
      SocketPair pair;
      FSBridgeCancellation control;
      pair.write(std::string_view(wire).substr(0, cut));
      auto response = readAsync(pair, control);
      ASSERT_TRUE(pair.waitUntilTaken());
      pair.write(std::string_view(wire).substr(cut));
      FSBridgeHTTPResponse result = response.get();
      EXPECT_EQ(result.status, 200);
      EXPECT_EQ(result.contentLength, static_cast<int64_t>(bodySize));
      ASSERT_EQ(result.body.size(), bodySize);
      EXPECT_TRUE(std::equal(result.body.begin(), result.body.end(), body.begin()));
    }
  }
}

// A caller's destination takes only a successful body framed by a Content-Length that fits
// it; anything else (an error answer's JSON above all) stays in `body` for decoding.
TEST(SocketReaderTest, OnlyASuccessfulBodyThatFitsGoesToTheDestination) {
  struct Case {
    const char* label;
    std::string wire;
    size_t destinationSize;
    bool placed;
  };
  const std::string body = bodyOf(300);
  const std::string error = R"({"version":1,"errno":2})";
  const Case cases[] = {
      {"fits exactly", headFor(300) + body, 300, true},
      {"fits with room to spare", headFor(300) + body, 4096, true},
      {"one byte too long", headFor(300) + body, 299, false},
      {"no destination", headFor(300) + body, 0, false},
      {"error answer",
       "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(error.size()) + "\r\n\r\n" + error, 4096,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SocketPair pair;
    FSBridgeCancellation control;
    pair.write(c.wire);
    std::vector<uint8_t> destination(c.destinationSize, '#');
    FSBridgeSocketReader reader(pair.reader, std::chrono::steady_clock::now() + 60s, control);
    FSBridgeHTTPResponse result = reader.readResponse(4194304, destination);
    const std::string_view expected = std::string_view(c.wire).substr(c.wire.find("\r\n\r\n") + 4);
    EXPECT_EQ(result.bodyPlaced, c.placed);
    EXPECT_EQ(result.contentLength, static_cast<int64_t>(expected.size()));
    if (c.placed) {
      EXPECT_TRUE(result.body.empty());
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), destination.begin()));
      EXPECT_TRUE(std::all_of(destination.begin() + static_cast<ptrdiff_t>(expected.size()), destination.end(),
                              [](uint8_t b) { return b == '#'; }))
          << "bytes past the body were written";
    } else {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), result.body.begin(), result.body.end()));
      EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](uint8_t b) { return b == '#'; }));
    }
  }
}

// A body shorter than its Content-Length followed by the end of the stream is malformed,
// wherever it stops: inside the bytes that came with the head or in a later receive.
TEST(SocketReaderTest, BodyEndingBeforeItsLengthIsMalformed) {
  constexpr size_t kDeclared = 100000;
  const std::string body = bodyOf(kDeclared);
  for (size_t sent : {size_t{0}, size_t{1}, size_t{5000}, size_t{8192}, size_t{65536}, kDeclared - 1}) {
    SCOPED_TRACE("sent " + std::to_string(sent));
    SocketPair pair;
    FSBridgeCancellation control;
    pair.write(headFor(kDeclared) + body.substr(0, sent));
    auto response = readAsync(pair, control);
    pair.endWriting();
    EXPECT_EQ(errorOf([&] { response.get(); }), FSBridgeError::malformedResponse());
  }
}

// Bytes beyond the declared length are never part of the body, and a receive into the
// body never takes them from the socket.
TEST(SocketReaderTest, BodyLongerThanDeclaredStopsAtItsLength) {
  for (size_t declared : {size_t{10}, size_t{8192}, size_t{70000}}) {
    SCOPED_TRACE("declared " + std::to_string(declared));
    const std::string body = bodyOf(declared);
    const std::string extra(20000, 'Z');
    SocketPair pair;
    FSBridgeCancellation control;
    auto response = readAsync(pair, control);
    pair.write(headFor(declared));
    ASSERT_TRUE(pair.waitUntilTaken());  // the head alone first: the body is then received in place
    pair.write(body + extra);
    FSBridgeHTTPResponse result = response.get();
    ASSERT_EQ(result.body.size(), declared);
    EXPECT_TRUE(std::equal(result.body.begin(), result.body.end(), body.begin()));
    EXPECT_EQ(pair.unread(), static_cast<int>(extra.size()));
  }
}

// A cancellation in the middle of a large body ends the read at once with cancelled.
TEST(SocketReaderTest, CancelInTheMiddleOfALargeBody) {
  constexpr size_t kDeclared = 4194304;
  SocketPair pair;
  FSBridgeCancellation control;
  ASSERT_TRUE(control.adopt(pair.reader));  // as the transport does, so cancel() shuts it down
  auto response = readAsync(pair, control);
  pair.write(headFor(kDeclared) + bodyOf(200000));
  ASSERT_TRUE(pair.waitUntilTaken());
  control.cancel();
  EXPECT_EQ(errorOf([&] { response.get(); }), FSBridgeError::cancelled());
  control.closeDescriptor();
  pair.reader = -1;  // closed by the control
}

}  // namespace
}  // namespace velmora
