// Behaviour of the bridge transport against a scripted service on a real socket: the
// request it sends, the strict response framing, the size limits, the worker and
// acceptance limits, cancellation, close() and deadlines.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <cstring>
#include <map>
#include <future>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fskit/bridge/FSBridgeError.h"
#include "fskit/bridge/FSBridgeTransport.h"
#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/FakeFileService.h"

namespace velmora {
namespace {

using testing::FakeFileService;
using testing::FakeReply;

// Checks the transport end to end: a test scripts the service's reply, sends a request, and
// compares either the response or the error that errorOf turned into a value, where an empty
// optional means nothing was thrown. Tests built on the fixture get their own service and
// transport, so connection and request counts start at zero and can be compared outright. The
// concurrency tests rest on eight requests running at once while later ones queue. They fill the
// eight slots, wait on a count until that state is reached, and only then release, stop or close,
// because acting earlier would exercise another path.
constexpr int64_t kFourMiB = 4194304;

// The span only points into the string, so the string must outlive the send. A temporary such as
// bytesOf("{}") lasts until the end of the full expression, which covers a send called in that
// same expression.
std::span<const uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

using testing::errorOf;

// Installs a capturing log sink for the lifetime of the object.
class LogCapture {
 public:
  // setSink hands back the sink it replaces, which is kept so the destructor can put it back.
  // Captures that overlap must therefore end in the reverse order of their creation.
  LogCapture() : sink_(std::make_shared<CapturingLogSink>()), previous_(Logger::setSink(sink_)) {}
  ~LogCapture() { Logger::setSink(previous_); }
  CapturingLogSink& sink() { return *sink_; }

 private:
  // Declared before previous_ because members are initialised in this order: sink_ must already
  // hold the new sink when the initialiser of previous_ installs it.
  std::shared_ptr<CapturingLogSink> sink_;
  std::shared_ptr<LogSink> previous_;
};

class TransportTest : public ::testing::Test {
 protected:
  // Blocks until the answer is complete and throws FSBridgeError on failure, so tests that expect
  // a failure wrap it in errorOf. The timeout is in seconds.
  FSBridgeHTTPResponse post(const std::string& body = "{}", int64_t maximumResponse = kFourMiB,
                            double timeout = 10, std::stop_token stop = {}) {
    return transport.send("POST", "/v1/fs", bytesOf(body), "application/json", maximumResponse, timeout, stop);
  }

  // Runs `count` requests on their own threads (answered however the service is scripted).
  std::vector<std::future<std::optional<FSBridgeError>>> launch(size_t count, double timeout = 60) {
    std::vector<std::future<std::optional<FSBridgeError>>> results;
    for (size_t i = 0; i < count; ++i) {
      // The async policy gives each request a thread at once. A deferred task would not start
      // until get(), and the waits on accepted or received requests would run out first. The
      // future's destructor also waits for its request to end.
      results.push_back(std::async(std::launch::async, [this, timeout] {
        return errorOf([&] { post("{}", kFourMiB, timeout); });
      }));
    }
    return results;
  }

  // Waits (bounded) until the transport has accepted `count` requests.
  bool waitForAccepted(size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The test is for equality, so this also serves to wait for a count to fall, as from 8 to 7. A
    // value passed through between two polls can be missed; wait only for a count at which the
    // transport settles.
    while (transport.acceptedCountForTest() != count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Waits (bounded) until `count` requests wait in the queue.
  bool waitForQueued(size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Equality again, so the queue has to stay at this length until a poll sees it; the callers
    // keep all running slots occupied meanwhile.
    while (transport.queuedCountForTest() != count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The service comes first because the transport is built from its configuration. Destruction
  // runs the other way, so the transport is gone before the service it talks to.
  FakeFileService service;
  FSBridgeTransport transport{service.configuration()};
};

TEST_F(TransportTest, SendsExactlyTheDocumentedRequest) {
  // Both replies are queued before the first send, one for each of the two requests below.
  service.enqueue(FakeReply::success());
  service.enqueue(FakeReply::success());
  post(R"({"version":1,"op":"statfs"})");
  transport.send("GET", "/v1/fs/read?inode=2&size=0", {}, "application/octet-stream", 65536, 10);

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole head is compared as one string, so the order, spelling and spacing of the headers
  // are fixed too. The recorded head stops before the blank line. The length 27 is the byte count
  // of the JSON body sent above.
  EXPECT_EQ(requests[0].head, "POST /v1/fs HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                  service.token() +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
                                  "Connection: close");
  EXPECT_EQ(requests[0].bodyText(), R"({"version":1,"op":"statfs"})");
  // An empty body still announces its length and sends no bytes.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v1/fs/read?inode=2&size=0");
  EXPECT_EQ(requests[1].header("content-length"), "0");
  EXPECT_EQ(requests[1].header("content-type"), "application/octet-stream");
  EXPECT_TRUE(requests[1].body.empty());
  // Host, Authorization, Content-Type, Content-Length and Connection make five; the count catches
  // a header added to requests without a body.
  EXPECT_EQ(requests[1].headerLines.size(), 5u);
}

TEST_F(TransportTest, CarriesALargeBodyIntact) {
  std::string body(FSBridgeTransport::kMaximumBody, 'x');
  // Marks the filler every 4093 bytes with a letter that depends on the offset: offset 0 gets 'a',
  // offset 4093 gets 'l' since 4093 % 26 is 11. The odd step does not line up with power-of-two
  // buffers, so a block lost, repeated or moved shows up in the comparison.
  for (size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('a' + i % 26);
  transport.send("PUT", "/v1/fs/write?inode=2&handle=3&offset=0", bytesOf(body), "application/octet-stream",
                 65536, 30);
  ASSERT_EQ(service.requestCount(), 1u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 1 MiB each.
  EXPECT_TRUE(service.requests()[0].bodyText() == body);
}

TEST_F(TransportTest, RefusesBadArgumentsBeforeSendingAnything) {
  // The defaults form a valid request, and each case below overrides a single field, so a refusal
  // can only come from that field. A new field needs a valid default for the same reason.
  struct Case {
    const char* label;
    std::string method = "POST";
    std::string path = "/v1/fs";
    std::string contentType = "application/json";
    size_t bodySize = 2;
    int64_t maximumResponse = kFourMiB;
    double timeout = 10;
  };
  // The numeric cases sit just past their limits: one byte over the body maximum, one over 4 MiB,
  // 600.001 seconds. NaN needs its own case because every ordered comparison with it is false, so
  // a check that only asks whether the timeout is too small or too large would let it through.
  const Case cases[] = {
      {.label = "method DELETE", .method = "DELETE"},
      {.label = "method lower case", .method = "post"},
      {.label = "path outside /v1/fs", .path = "/v2/fs"},
      {.label = "path with space", .path = "/v1/fs/read?name=a b"},
      {.label = "path with control byte", .path = "/v1/fs\x01"},
      {.label = "path with non-ASCII", .path = "/v1/fs/\xC3\xBC"},
      {.label = "content type", .contentType = "text/plain"},
      {.label = "body over 1 MiB", .bodySize = FSBridgeTransport::kMaximumBody + 1},
      {.label = "negative maximum", .maximumResponse = -1},
      {.label = "maximum over 4 MiB", .maximumResponse = kFourMiB + 1},
      {.label = "zero timeout", .timeout = 0},
      {.label = "negative timeout", .timeout = -1},
      {.label = "timeout over 600", .timeout = 600.001},
      {.label = "NaN timeout", .timeout = std::nan("")},
      {.label = "infinite timeout", .timeout = std::numeric_limits<double>::infinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body(c.bodySize, 'x');
    auto error = errorOf([&] {
      transport.send(c.method, c.path, bytesOf(body), c.contentType, c.maximumResponse, c.timeout);
    });
    EXPECT_EQ(error, FSBridgeError::invalidRequest());
  }
  // Having seen no connection at all shows that the arguments are checked before the transport
  // connects, not merely before it writes.
  EXPECT_EQ(service.acceptedConnections(), 0u);

  // The limits themselves are allowed.
  service.enqueue(FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  std::string body(FSBridgeTransport::kMaximumBody, 'x');
  // Tries several limits in one request: the largest body, the longest timeout and a response
  // maximum of 0, which an answer with an empty body still satisfies.
  EXPECT_EQ(transport.send("PUT", "/v1/fs/write", bytesOf(body), "application/octet-stream", 0, 600).status, 200);
}

// Raw answers and what the transport makes of them.
struct FramingCase {
  // The defaults let a refused case stop after its error, since the remaining values are compared
  // only for accepted answers. An accepted case passes {} as the error.
  FramingCase(const char* label, std::string wire, std::optional<FSBridgeError> error, int status = 200,
              std::string body = "", std::optional<int64_t> contentLength = std::nullopt,
              std::map<std::string, std::string> headers = {})
      : label(label), wire(std::move(wire)), error(std::move(error)), status(status), body(std::move(body)),
        contentLength(contentLength), headers(std::move(headers)) {}

  const char* label;
  std::string wire;
  std::optional<FSBridgeError> error;  // nothing: accepted
  int status;
  std::string body;
  // Compared for every accepted case, so leaving it out is itself an expectation: a chunked answer
  // or one read to the end of the stream must report no length.
  std::optional<int64_t> contentLength;
  std::map<std::string, std::string> headers;  // checked when not empty
};

// Runs the cases one after another over the same transport, so an answer refused in one case must
// not affect the next. The response limit applies to the whole table.
void checkFraming(FakeFileService& service, FSBridgeTransport& transport, const std::vector<FramingCase>& cases,
                  int64_t maximumResponse = kFourMiB) {
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The service ends the stream after these bytes, which is what lets cut-off answers fail as
    // malformed and lets bodies without a length complete.
    service.enqueue(FakeReply::rawBytes(c.wire));
    FSBridgeHTTPResponse response;
    auto error = errorOf([&] {
      response = transport.send("POST", "/v1/fs", {}, "application/json", maximumResponse, 10);
    });
    if (c.error) {
      // Both sides are optionals, so an answer that was wrongly accepted compares unequal and is
      // reported as "accepted" instead of dereferencing an empty error.
      EXPECT_EQ(error, c.error) << (error ? debugName(*error) : "accepted");
      continue;
    }
    // A failure here returns from this helper and skips the remaining cases, because no response
    // exists to check. The message dereferences the error only when the assertion fails, and then
    // there is one.
    ASSERT_EQ(error, std::nullopt) << debugName(*error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(text(response.body), c.body);
    EXPECT_EQ(response.contentLength, c.contentLength);
    if (!c.headers.empty()) {
      // The whole map is compared, so an unexpected extra header fails the case as well as a
      // missing one.
      EXPECT_EQ(response.headers, c.headers);
    }
  }
}

TEST_F(TransportTest, StatusLineAndHeaderRules) {
  const auto malformed = FSBridgeError::malformedResponse();
  // Statuses from 200 to 599 are returned as ordinary responses, so 404 and 503 are not errors at
  // this level. Repeated spaces in the status line pass but a tab does not. A header given twice
  // is refused even when both values agree. In the literals, the 'z' after \x01 and \x7F also ends
  // the escape: a hex digit in its place would be read as part of the byte's value.
  checkFraming(service, transport, {
      {"HTTP/1.0 accepted", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", {}, 200, "hi", 2},
      {"no reason phrase", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", {}, 404, "", 0},
      {"extra spaces in status line", "HTTP/1.1  503   Busy now\r\nContent-Length: 0\r\n\r\n", {}, 503, "", 0},
      {"599 accepted", "HTTP/1.1 599 X\r\nContent-Length: 0\r\n\r\n", {}, 599, "", 0},
      {"names lower-cased, values trimmed",
       "HTTP/1.1 200 OK\r\nX-Velmora-Errno: \t 0 \t\r\nContent-Length:1\r\nEmpty:\r\n\r\nz", {}, 200, "z", 1,
       {{"x-velmora-errno", "0"}, {"content-length", "1"}, {"empty", ""}}},
      {"HTTP/2", "HTTP/2 200\r\nContent-Length: 0\r\n\r\n", malformed},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", malformed},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", malformed},
      {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", malformed},
      {"status 199", "HTTP/1.1 199 X\r\nContent-Length: 0\r\n\r\n", malformed},
      {"status 600", "HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n", malformed},
      {"signed status", "HTTP/1.1 +20 X\r\nContent-Length: 0\r\n\r\n", malformed},
      {"status line alone", "HTTP/1.1\r\nContent-Length: 0\r\n\r\n", malformed},
      {"tab separated", "HTTP/1.1\t200 OK\r\nContent-Length: 0\r\n\r\n", malformed},
      {"empty head", "\r\n\r\n", malformed},
      {"repeated header after lower-casing", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello",
       malformed},
      {"header without colon", "HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n", malformed},
      {"header starting with colon", "HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 0\r\n\r\n", malformed},
      {"header name with space", "HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 0\r\n\r\n", malformed},
      {"header name with underscore", "HTTP/1.1 200 OK\r\nx_a: x\r\nContent-Length: 0\r\n\r\n", malformed},
      {"control byte in value", "HTTP/1.1 200 OK\r\nX-A: a\x01z\r\nContent-Length: 0\r\n\r\n", malformed},
      {"DEL in value", "HTTP/1.1 200 OK\r\nX-A: a\x7Fz\r\nContent-Length: 0\r\n\r\n", malformed},
      {"bare LF in value", "HTTP/1.1 200 OK\r\nX-A: a\nB: c\r\nContent-Length: 0\r\n\r\n", malformed},
      {"byte 0x80 in a value", "HTTP/1.1 200 OK\r\nX-A: \x80\r\nContent-Length: 0\r\n\r\n", malformed},
      {"byte 0x80 in the reason", "HTTP/1.1 200 O\xC3\xA9\r\nContent-Length: 0\r\n\r\n", malformed},
      {"end of stream inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", malformed},
      {"nothing at all", "", malformed},
  });
}

TEST_F(TransportTest, BodyFramingRules) {
  const auto malformed = FSBridgeError::malformedResponse();
  // Content-Length is decimal digits only, apart from surrounding blanks, while chunk sizes are
  // hexadecimal in either case: "A" and "a" both announce ten bytes. The size 8000000000000000 is
  // 2^63, one more than a signed 64-bit integer holds. An answer with both a length and chunked
  // encoding is refused although its chunks are well formed, because the two framings could
  // disagree on where the body ends.
  checkFraming(service, transport, {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", {}, 200, "hello", 5},
      {"bytes after the body ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", {}, 200, "he", 2},
      {"length with spaces around", "HTTP/1.1 200 OK\r\nContent-Length:   5  \r\n\r\nhello", {}, 200, "hello", 5},
      {"length with leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 005\r\n\r\nhello", {}, 200, "hello", 5},
      {"length +5", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nhello", malformed},
      {"length 5 5", "HTTP/1.1 200 OK\r\nContent-Length: 5 5\r\n\r\nhello", malformed},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nhello", malformed},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", malformed},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", malformed},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", malformed},
      {"length and transfer encoding",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", malformed},
      {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello", malformed},
      {"chunked, any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n1\r\n!\r\n0\r\n\r\n", {}, 200, "hello!"},
      {"chunk size A is ten bytes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       {}, 200, "0123456789"},
      {"chunk size lower-case hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       {}, 200, "0123456789"},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na;x=1\r\n0123456789\r\n0\r\n\r\n",
       malformed},
      {"chunk size with space", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n",
       malformed},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n0\r\n\r\n", malformed},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000000000000000\r\nhello\r\n0\r\n\r\n", malformed},
      {"chunk without CR LF after data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", malformed},
      {"trailer after last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", malformed},
      {"chunked stream ends early", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", malformed},
      {"read to the end", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nuntil close", {}, 200, "until close", std::nullopt},
      {"read to the end, empty", "HTTP/1.1 204 No Content\r\n\r\n", {}, 204, "", std::nullopt},
  });
}

TEST_F(TransportTest, ResponseSizeLimits) {
  const auto tooLarge = FSBridgeError::responseTooLarge();
  // The text before the padding is 24 bytes long, 17 for the status line with its CR LF and 7 for
  // "X-Pad: ", so the padding brings the string to exactly 16384 bytes and the blank line that
  // ends the head starts right there.
  const std::string blankLineAt16384 = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(16384 - 24, 'p');
  // Guards the hand-counted 24: if the prefix is edited, this stops the test before the two
  // boundary cases quietly move off the limit.
  ASSERT_EQ(blankLineAt16384.size(), 16384u);
  // The body limit for this table is 10 bytes, given at its end. Chunks count by their sum: 4 + 6
  // = 10 passes and 4 + 7 = 11 does not. The overlong size line is 1025 zeros and a 1, so its
  // value is still 1 and only the length of the line can be the reason for refusing it. In the
  // last case 16383 + 2 = 16385 bytes follow the final size line, one past the head limit, and the
  // answer is too large rather than malformed.
  checkFraming(service, transport, {
      {"length equal to the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", {}, 200,
       "0123456789", 10},
      // Only the head is sent: refusing before the body proves no body byte was awaited.
      {"length one over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", tooLarge},
      {"chunks up to the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n",
       {}, 200, "0123456789"},
      {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n7\r\n4567890\r\n0\r\n\r\n",
       tooLarge},
      {"read to the end up to the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789", {}, 200, "0123456789"},
      {"read to the end over the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789A", tooLarge},
      {"head ending at byte 16384", blankLineAt16384 + "\r\n\r\n", {}, 200, ""},
      {"head ending at byte 16385", blankLineAt16384 + "p\r\n\r\n", tooLarge},
      {"chunk size line over 1024 bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(1025, '0') + "1\r\nx\r\n0\r\n\r\n", tooLarge},
      {"final chunk line over the head limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + std::string(16383, 't') + "\r\n", tooLarge},
  }, 10);

  // A head that has run past the limit is refused at once, not when the deadline passes.
  service.enqueue(FakeReply::rawBytes("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'p')).thenHoldOpen());
  EXPECT_EQ(errorOf([&] { post("{}", kFourMiB, 120); }), tooLarge);
}

TEST_F(TransportTest, ServiceHangingUpIsMalformed) {
  service.enqueue(FakeReply::hangUp());
  // A connection that ends without an answer is a bad answer, not an unreachable service, so the
  // caller gets malformedResponse and not unavailable.
  EXPECT_EQ(errorOf([&] { post(); }), FSBridgeError::malformedResponse());
}

TEST_F(TransportTest, SilentServiceTimesOut) {
  service.enqueue(FakeReply::silence());
  EXPECT_EQ(errorOf([&] { post("{}", kFourMiB, 0.3); }), FSBridgeError::timedOut());
  // A partial answer that never ends times out the same way.
  service.enqueue(FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").thenHoldOpen());
  // Only 3 of the 10 announced bytes arrive. Holding the connection open is what makes this a
  // timeout; the same kind of short body followed by the end of the stream is malformedResponse.
  EXPECT_EQ(errorOf([&] { post("{}", kFourMiB, 0.3); }), FSBridgeError::timedOut());
  // The transport dropped both connections.
  EXPECT_TRUE(service.waitForOpenConnections(0));
}

TEST_F(TransportTest, ConcurrentRequestsGetTheirOwnAnswers) {
  // Echoes the body, so an answer handed to the wrong caller shows up as a different number. The
  // 20 ms delay makes the requests overlap.
  service.setHandler([](const testing::FakeRequest& request) {
    return FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.body.size()) +
                               "\r\n\r\n" + request.bodyText())
        .after(std::chrono::milliseconds(20));
  });
  std::vector<std::future<bool>> results;
  // 24 requests exceed the eight running slots, so some have to queue, yet stay under the limit of
  // 32, so none is refused.
  for (int i = 0; i < 24; ++i) {
    results.push_back(std::async(std::launch::async, [this, i] {
      std::string body = "request-" + std::to_string(i);
      return text(post(body).body) == body;
    }));
  }
  for (auto& result : results) EXPECT_TRUE(result.get());
  // Read without waiting: a request must already be uncounted by the time its caller has the
  // answer.
  EXPECT_EQ(transport.acceptedCountForTest(), 0u);
}

TEST_F(TransportTest, RunsEightAcceptsThirtyTwoAndRefusesTheNext) {
  // Silence keeps every running request in its slot until close() cancels it, so the numbers below
  // stay put.
  service.setHandler([](const testing::FakeRequest&) { return FakeReply::silence(); });
  auto results = launch(32);
  ASSERT_TRUE(service.waitForRequests(8));
  ASSERT_TRUE(waitForAccepted(32));
  // Only eight exchanges run; the other 24 wait in the queue without a connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A missing ninth connection can only be observed by giving it time to appear, hence the pause
  // before this check.
  EXPECT_EQ(service.acceptedConnections(), 8u);

  // The 33rd request is refused at once with EAGAIN instead of waiting for room.
  EXPECT_EQ(errorOf([&] { post(); }), FSBridgeError::unavailable(darwin::kEAGAIN));

  // close() cancels every accepted request and returns after all their work ended.
  transport.close();
  EXPECT_EQ(transport.acceptedCountForTest(), 0u);
  // Running and queued requests end the same way. The connection count after this loop is still 8,
  // so none of the 24 queued ones was started while closing.
  for (auto& result : results) EXPECT_EQ(result.get(), FSBridgeError::cancelled());
  EXPECT_EQ(service.acceptedConnections(), 8u);
  EXPECT_TRUE(service.waitForOpenConnections(0));

  // After close() the errno is ENOTCONN, which lets a caller tell a closed transport from a full
  // one, where it is EAGAIN.
  EXPECT_EQ(errorOf([&] { post(); }), FSBridgeError::unavailable(darwin::kENOTCONN));
  transport.close();  // a second close is harmless
}

TEST_F(TransportTest, CancellingAQueuedRequestResumesItAtOnce) {
  service.setHandler([](const testing::FakeRequest&) { return FakeReply::silence(); });
  auto running = launch(8);
  // All eight slots must be taken before the ninth request is sent, or it could get a slot itself
  // and the test would cancel a running request.
  ASSERT_TRUE(service.waitForRequests(8));

  std::stop_source stop;
  auto queued = std::async(std::launch::async, [&] {
    // The 60 second timeout is far longer than the test needs, so only the stop can end this
    // request in time.
    return errorOf([&] { post("{}", kFourMiB, 60, stop.get_token()); });
  });
  // The ninth accepted request is the queued one. Stopping before this point could hit a caller
  // that has not been accepted yet, which is a different path.
  ASSERT_TRUE(waitForAccepted(9));
  stop.request_stop();
  // Returns while all eight slots are still occupied, so cancelling does not depend on a worker
  // reaching the request.
  EXPECT_EQ(queued.get(), FSBridgeError::cancelled());

  transport.close();
  for (auto& result : running) EXPECT_EQ(result.get(), FSBridgeError::cancelled());
  // The queued work found its request cancelled and never connected.
  EXPECT_EQ(service.acceptedConnections(), 8u);
}

TEST_F(TransportTest, QueueTimeCountsAgainstTheTimeout) {
  service.setHandler([](const testing::FakeRequest&) { return FakeReply::silence(); });
  auto running = launch(8);
  ASSERT_TRUE(service.waitForRequests(8));
  // No slot frees during the 0.3 seconds, so the whole timeout is spent in the queue. A timer that
  // started only with the exchange would never run out here.
  EXPECT_EQ(errorOf([&] { post("{}", kFourMiB, 0.3); }), FSBridgeError::timedOut());
  transport.close();
  for (auto& result : running) EXPECT_EQ(result.get(), FSBridgeError::cancelled());
  EXPECT_EQ(service.acceptedConnections(), 8u);
}

TEST_F(TransportTest, StopTokenCancelsARunningRequest) {
  service.enqueue(FakeReply::silence());
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] {
    return errorOf([&] { post("{}", kFourMiB, 60, stop.get_token()); });
  });
  // Once the service has the request, the exchange is under way, so the stop below interrupts a
  // wait for the answer and not a connect.
  ASSERT_TRUE(service.waitForRequests(1));
  stop.request_stop();
  EXPECT_EQ(result.get(), FSBridgeError::cancelled());
  // The socket was shut down, so the service sees the connection end.
  EXPECT_TRUE(service.waitForOpenConnections(0));
}

TEST_F(TransportTest, AlreadyStoppedCallerSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(errorOf([&] { post("{}", kFourMiB, 10, stop.get_token()); }), FSBridgeError::cancelled());
  EXPECT_EQ(service.acceptedConnections(), 0u);
  EXPECT_EQ(transport.acceptedCountForTest(), 0u);
}

TEST(TransportConnectTest, UnreachableServiceIsUnavailableWithItsErrno) {
  testing::TemporaryDirectory directory;
  const std::string token(64, 'a');
  LogCapture capture;

  // Nothing was created at this path, so connecting fails with ENOENT.
  FSBridgeTransport missing(FSBridgeConfiguration(directory.file("b0000000000000000"), token));
  EXPECT_EQ(errorOf([&] { missing.send("POST", "/v1/fs", {}, "application/json", 100, 5); }),
            FSBridgeError::unavailable(darwin::kENOENT));

  // A socket file nobody listens on any more.
  const std::string stale = directory.file("b1111111111111111");
  {
    // bind creates the socket file, and closing the descriptor does not remove it. The path then
    // exists without a listener, so connecting gives ECONNREFUSED and not ENOENT.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and the path is copied with its terminator, so it has to fit in
    // sun_path, which holds about a hundred bytes; keep the directory and file names short.
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  FSBridgeTransport refused(FSBridgeConfiguration(stale, token));
  EXPECT_EQ(errorOf([&] { refused.send("POST", "/v1/fs", {}, "application/json", 100, 5); }),
            FSBridgeError::unavailable(darwin::kECONNREFUSED));

  // Errors carry Darwin numbers whatever the host: ECONNREFUSED is 61 there but 111 on Linux. The
  // complete list of messages is compared, so an extra line, or a path added to one of these,
  // fails the test.
  std::vector<std::string> expected = {"operation=connect errno=2", "operation=connect errno=61"};
  EXPECT_EQ(capture.sink().messages(), expected);
  for (const auto& record : capture.sink().records()) {
    EXPECT_EQ(record.subsystem, "com.corvantix.velmora.fsbridge");
    EXPECT_EQ(record.category, "Transport");
    EXPECT_EQ(record.level, LogLevel::error);
  }
}

TEST(TransportConnectTest, PeerClosingDuringTheBodyFailsWithoutSignal) {
  // A listener that accepts and closes at once, before the 1 MiB body can be delivered;
  // the write must fail with an error instead of raising SIGPIPE.
  testing::TemporaryDirectory directory;
  const std::string path = directory.file("b2222222222222222");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Listening starts before the transport connects; otherwise the connect would be refused and the
  // write never reached.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread closer([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
  });
  FSBridgeTransport transport(FSBridgeConfiguration(path, std::string(64, 'b')));
  // 1 MiB is more than a default socket buffer takes, so the write is still under way when the
  // other end closes.
  std::string body(FSBridgeTransport::kMaximumBody, 'x');
  auto error = errorOf([&] {
    transport.send("PUT", "/v1/fs/write", bytesOf(body), "application/octet-stream", 100, 10);
  });
  closer.join();
  ::close(listener);
  ASSERT_TRUE(error.has_value());
  // Which of the two errors is seen depends on timing: ECONNRESET when the peer closed with unread
  // bytes pending, EPIPE when the write came after the close.
  EXPECT_TRUE(*error == FSBridgeError::unavailable(darwin::kEPIPE) ||
              *error == FSBridgeError::unavailable(darwin::kECONNRESET))
      << debugName(*error);
}

TEST_F(TransportTest, TokenAppearsNowhereButTheAuthorizationHeader) {
  LogCapture capture;
  service.enqueue(FakeReply::rawBytes("HTTP/9 200\r\n\r\n"));
  service.enqueue(FakeReply::silence());
  service.enqueue(FakeReply::rawBytes("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"));
  // Collects four kinds of failure, since each builds its own text: a bad status line, a timeout,
  // an announced body of 99 bytes against a limit of 10, and below a failed connect.
  std::vector<FSBridgeError> errors;
  for (int i = 0; i < 3; ++i) {
    if (auto error = errorOf([&] { post("{}", 10, 0.3); })) errors.push_back(*error);
  }
  testing::TemporaryDirectory elsewhere;
  // Uses the same token as the service, so the search below also covers the log line written when
  // a connect fails.
  FSBridgeTransport unreachable(FSBridgeConfiguration(elsewhere.file("b3333333333333333"), service.token()));
  if (auto error = errorOf([&] { unreachable.send("POST", "/v1/fs", {}, "application/json", 10, 1); })) {
    errors.push_back(*error);
  }
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.errorDescription().find(service.token()), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find(service.token()), std::string::npos);
  }
  // Without this the next check would prove nothing, because an empty log never contains the
  // token.
  EXPECT_FALSE(capture.sink().records().empty());
  EXPECT_FALSE(capture.sink().contains(service.token()));
  EXPECT_EQ(transport.configuration().debugDescription().find(service.token()), std::string::npos);
}

// Requests whose body starts with "hold" stay in the service until the test lets them go, one at
// a time (bounded, so a broken test cannot hang); every other request is answered by
// `other`. Lets a test occupy the eight running slots and free them in a known order.
// (The service records a request only once its handler returns, so arrivals are counted
// here.)
class HeldRequests {
 public:
  // The handler keeps a pointer to this object, so it must outlive the requests it holds. Tests
  // declare it before their futures, whose destructors wait for those requests.
  explicit HeldRequests(FakeFileService& service,
                        std::function<FakeReply(const testing::FakeRequest&)> other = [](const auto&) {
                          return FakeReply::success();
                        }) {
    service.setHandler([this, other](const testing::FakeRequest& request) {
      std::unique_lock lock(mutex_);
      // Recorded before the wait below, so waitForArrivals also sees requests that are still being
      // held.
      arrivals_.push_back(request.bodyText());
      changed_.notify_all();
      // rfind with position 0 looks only at the start of the body, so "hold" and "hold-q3" are
      // held but "queued" is not.
      if (request.bodyText().rfind("hold", 0) != 0) {
        // The lock is dropped before calling out, so a slow reply does not keep other requests
        // from being recorded.
        lock.unlock();
        return other(request);
      }
      // released_ counts permits. Each held request takes one under the lock, so one release lets
      // exactly one request go, though not a particular one. A permit given before a request
      // arrives is kept for it. After 30 seconds the request is answered without taking a permit.
      if (changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_ > 0; })) --released_;
      return FakeReply::success();
    });
  }
  void releaseOne() {
    std::lock_guard lock(mutex_);
    ++released_;
    // Handlers and waitForArrivals share this condition variable, so everyone is woken; waking a
    // single waiter could pick one whose condition has not changed.
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    // Far more permits than the transport can have requests accepted, so requests that arrive
    // later pass straight through as well.
    released_ += 1000;
    changed_.notify_all();
  }
  // Waits (bounded) until `count` requests have reached the service.
  bool waitForArrivals(size_t count) {
    std::unique_lock lock(mutex_);
    // Arrivals are only ever added, so at least this many is a lasting condition and cannot be
    // missed between two wake-ups.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals_.size() >= count; });
  }
  // The bodies of the requests in the order they reached the service.
  std::vector<std::string> arrivals() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so callers can index it while further requests arrive.
    return arrivals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int released_ = 0;
  std::vector<std::string> arrivals_;
};

// No worker thread can be started for a queued request: it is answered unavailable and no
// longer counted, so close() still returns (it used to wait for it for ever).
TEST_F(TransportTest, QueuedRequestWithoutAWorkerIsAnsweredAndNotCounted) {
  HeldRequests held(service);
  int startsTried = 0;
  // Stands in for starting a worker thread and throws what std::thread throws when the system has
  // no thread to give.
  transport.setHooksForTest({[&](std::function<void()>) -> std::thread {
                               ++startsTried;
                               throw std::system_error(EAGAIN, std::generic_category(), "no thread");
                             },
                             {}});
  std::vector<std::future<std::optional<FSBridgeError>>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::async(std::launch::async, [&] { return errorOf([&] { post("hold"); }); }));
  }
  ASSERT_TRUE(held.waitForArrivals(8));

  auto queued = std::async(std::launch::async, [&] { return errorOf([&] { post("queued"); }); });
  EXPECT_EQ(queued.get(), FSBridgeError::unavailable(darwin::kEAGAIN));
  // One attempt in total: the eight holders run on their callers' threads and ask for no worker,
  // and the failed start is not retried.
  EXPECT_EQ(startsTried, 1);
  // Only the eight holders still count. If the failed request stayed counted, close() would wait
  // for work that nobody will do.
  EXPECT_EQ(transport.acceptedCountForTest(), 8u);

  held.releaseAll();
  for (auto& holder : holders) EXPECT_EQ(holder.get(), std::nullopt);
  // Runs on its own thread so that a close() that blocks can be reported by the bounded wait that
  // follows.
  auto closed = std::async(std::launch::async, [&] { transport.close(); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "close() does not return";
  EXPECT_EQ(held.arrivals().size(), 8u);
}

// A worker that has read the whole answer and is then held off the CPU past the caller's
// deadline still delivers that answer: the caller's own timer may end only a request that
// is still queued. (An answer granting a handle or a reference must never be dropped.)
TEST_F(TransportTest, AnswerReadBeforeTheDeadlineReachesAHeldUpCaller) {
  HeldRequests held(service, [](const testing::FakeRequest&) { return FakeReply::success({{"handle", 7}}); });
  constexpr double kTimeout = 5;
  const auto started = std::chrono::steady_clock::now();
  // The hook holds the worker after it has read the answer. The sleep is to a fixed moment, 5.6
  // seconds after the start, while the request below has 5 seconds from its own later start. The
  // steps in between must therefore take well under 0.6 seconds, or the hook would end before the
  // deadline it is meant to pass.
  transport.setHooksForTest({{}, [&] {
                               // Past the caller's deadline and its poll slice of grace.
                               std::this_thread::sleep_until(started + std::chrono::milliseconds(5600));
                             }});
  std::vector<std::future<std::optional<FSBridgeError>>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::async(std::launch::async, [&] { return errorOf([&] { post("hold"); }); }));
  }
  ASSERT_TRUE(held.waitForArrivals(8));
  auto queued = std::async(std::launch::async, [&] { return post("{}", kFourMiB, kTimeout); });
  ASSERT_TRUE(waitForAccepted(9));
  held.releaseOne();  // one slot frees; a worker runs the queued request at once

  // A timeout would be rethrown here and fail the test.
  FSBridgeHTTPResponse response = queued.get();
  EXPECT_EQ(response.status, 200);
  // Looks for the handle itself, because a status of 200 alone would not show that the granted
  // answer arrived.
  EXPECT_NE(text(response.body).find("\"handle\":7"), std::string::npos) << text(response.body);
  held.releaseAll();
  for (auto& holder : holders) EXPECT_EQ(holder.get(), std::nullopt);
}

// Queued requests reach the service in the order they were accepted as the running
// slots free up one at a time.
TEST_F(TransportTest, QueuedRequestsReachTheServiceInArrivalOrder) {
  HeldRequests held(service);
  std::vector<std::future<std::optional<FSBridgeError>>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::async(std::launch::async, [&] { return errorOf([&] { post("hold"); }); }));
  }
  ASSERT_TRUE(held.waitForArrivals(8));
  constexpr int kQueued = 6;
  std::vector<std::future<std::optional<FSBridgeError>>> queued;
  for (int i = 0; i < kQueued; ++i) {
    // i is captured by value because the loop goes on while the thread runs. The "hold" prefix
    // makes each request occupy its slot once it gets one, so exactly one slot frees per release.
    queued.push_back(std::async(std::launch::async, [&, i] { return errorOf([&] { post("hold-q" + std::to_string(i)); }); }));
    ASSERT_TRUE(waitForQueued(1 + i));  // queued one after the other: a known order
  }
  EXPECT_EQ(held.arrivals().size(), 8u);
  for (int i = 0; i < kQueued; ++i) {
    held.releaseOne();
    ASSERT_TRUE(held.waitForArrivals(9 + i));
    // The first eight arrivals are the holders, at indices 0 to 7, so "hold-q0" must be at index
    // 8. It does not matter which held request was let go, as any of them frees one slot.
    EXPECT_EQ(held.arrivals()[8 + i], "hold-q" + std::to_string(i));
  }
  // Six releases for fourteen requests leave eight still held; they are let go here before their
  // results are collected.
  held.releaseAll();
  for (auto& result : queued) EXPECT_EQ(result.get(), std::nullopt);
  for (auto& holder : holders) EXPECT_EQ(holder.get(), std::nullopt);
  EXPECT_EQ(service.requestCount(), 8u + kQueued);
}

// A request that waited in the queue and was then taken by a worker is still cancelled
// by its caller's stop at once, and its connection is shut down.
TEST_F(TransportTest, CancellingAQueuedRequestAfterAWorkerStartedIt) {
  // The reply applies to requests without the "hold" prefix, so the ninth request gets no answer
  // and stays running until it is stopped.
  HeldRequests held(service, [](const testing::FakeRequest&) { return FakeReply::silence(); });
  std::vector<std::future<std::optional<FSBridgeError>>> holders;
  for (int i = 0; i < 8; ++i) {
    holders.push_back(std::async(std::launch::async, [&] { return errorOf([&] { post("hold"); }); }));
  }
  ASSERT_TRUE(held.waitForArrivals(8));
  std::stop_source stop;
  auto queued = std::async(std::launch::async, [&] {
    return errorOf([&] { post("queued", kFourMiB, 60, stop.get_token()); });
  });
  ASSERT_TRUE(waitForAccepted(9));
  held.releaseOne();
  ASSERT_TRUE(held.waitForArrivals(9));  // the worker has sent it; the service stays silent
  for (auto& holder : holders) {
    // Looks without blocking, because seven holders are still held and waiting for them would
    // stall the test. The released one may not have finished yet, in which case nothing is checked
    // here.
    if (holder.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    EXPECT_EQ(holder.get(), std::nullopt);  // the one let go
  }
  stop.request_stop();
  EXPECT_EQ(queued.get(), FSBridgeError::cancelled());
  // Eight holders less the one released leaves seven, so the stopped request's connection must be
  // gone too. The accepted count below follows the same sum.
  EXPECT_TRUE(service.waitForOpenConnections(7));
  EXPECT_TRUE(waitForAccepted(7));
  // Lets the seven remaining holders finish, since the destructors of their futures wait for them.
  held.releaseAll();
}

// close() and then the destructor while twelve requests are in flight against a silent
// service: eight running on their callers' threads and four queued. Every caller resumes
// with cancelled and nothing is left running afterwards (sanitizer builds check the rest).
TEST(TransportShutdownTest, CloseThenDestroyWhileTwelveRequestsRun) {
  FakeFileService service;
  service.setHandler([](const testing::FakeRequest&) { return FakeReply::silence(); });
  // The service is shared by all rounds, so its counts add up: eight requests reach it per round,
  // 8 after the first and 40 after the fifth.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto transport = std::make_unique<FSBridgeTransport>(service.configuration());
    std::vector<std::future<std::optional<FSBridgeError>>> results;
    for (int i = 0; i < 12; ++i) {
      // The pointer itself is captured by reference, so each thread must have entered send before
      // the transport is reset; a later one would dereference a null pointer.
      results.push_back(std::async(std::launch::async, [&transport] {
        return errorOf([&] {
          transport->send("POST", "/v1/fs", bytesOf("{}"), "application/json", kFourMiB, 60);
        });
      }));
    }
    ASSERT_TRUE(service.waitForRequests(8 * (round + 1)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (transport->acceptedCountForTest() != 12 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Twelve accepted requests mean that all twelve threads are inside send, which makes the close
    // and the reset below legitimate.
    ASSERT_EQ(transport->acceptedCountForTest(), 12u);
    transport->close();
    transport.reset();
    // The results live in the futures, so they can be read after the transport is destroyed.
    for (auto& result : results) EXPECT_EQ(result.get(), FSBridgeError::cancelled());
    // The four queued requests of each round never connected, so the total grows by eight and not
    // by twelve.
    EXPECT_EQ(service.acceptedConnections(), 8u * (round + 1));
    EXPECT_TRUE(service.waitForOpenConnections(0));
  }
}

}  // namespace
}  // namespace velmora
