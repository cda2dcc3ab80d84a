// FSBridgeSocketReader: the strict HTTP/1.1 response reader of the bridge transport.
//
// One reader serves one response on one non-blocking socket. Every wait is a poll for
// readiness in slices of at most 100 ms until the request's deadline, checking the
// request's cancellation between slices. The head (and any body of unknown length) is
// gathered in receives of at most 8,192 bytes; a body of known length is received straight
// into its final buffer, each receive asking for all that remains of it.
// Framing is strict: a response that is not exactly what the file service is allowed to
// send is refused as malformedResponse, one that exceeds its limits as responseTooLarge.
//
// Any connected stream socket will do, so the reader can be driven in-process from a
// socketpair (tests and the fuzz target do that).
//
// Thread safety: a reader belongs to the one thread that runs its request.
//
//   FSBridgeSocketReader reader(fd, deadline, control);
//   FSBridgeHTTPResponse response = reader.readResponse(maximumResponse);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fskit/bridge/FSBridgeCancellation.h"
#include "fskit/bridge/FSBridgeHTTPResponse.h"

namespace velmora {

using FSBridgeDeadline = std::chrono::steady_clock::time_point;

class FSBridgeSocketReader {
 public:
  static constexpr size_t kReceiveSize = 8192;
  static constexpr size_t kMaximumHead = 16384;
  static constexpr size_t kMaximumChunkSizeLine = 1024;
  static constexpr std::chrono::milliseconds kPollSlice{100};

  // The status line and headers of a response.
  struct Head {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  };

  FSBridgeSocketReader(int descriptor, FSBridgeDeadline deadline, const FSBridgeCancellation& control);

  // Reads the whole response: the head (at most 16,384 bytes), then the body as its
  // framing says (Content-Length, chunked, or up to the end of the stream), never more
  // than maximumResponse body bytes. A status-200 body framed by a Content-Length that
  // fits `destination` is received straight into its first bytes (bodyPlaced); any other
  // body goes to `body`.
  FSBridgeHTTPResponse readResponse(int64_t maximumResponse, std::span<uint8_t> destination = {});

  // The head without its CR LF CR LF terminator; body bytes already received stay buffered.
  std::string readHeader(size_t maximum);
  // One line without its CR LF.
  std::string readLine(size_t maximum);
  std::vector<uint8_t> readExactly(size_t count);
  void readExactlyInto(std::span<uint8_t> destination);
  std::vector<uint8_t> readChunked(int64_t maximum);
  std::vector<uint8_t> readToEnd(int64_t maximum);
  // Waits for input and appends one receive to the buffer; false at the end of the stream.
  bool receive();

  // Parses a head (as returned by readHeader). Throws malformedResponse.
  static Head parseHead(std::string_view head);

  // One readiness wait for `event` (POLLIN or POLLOUT) on the descriptor, in poll slices of
  // at most 100 ms up to the deadline. Throws cancelled, timedOut or unavailable(errno).
  static void wait(int descriptor, short event, FSBridgeDeadline deadline, const FSBridgeCancellation& control);

  // Throws cancelled or timedOut when the request can go no further; used before a
  // system call that is tried without a readiness wait.
  static void checkProgress(FSBridgeDeadline deadline, const FSBridgeCancellation& control);

 private:
  // One receive of at most `limit` bytes at `destination`; 0 at the end of the stream.
  size_t receiveAt(uint8_t* destination, size_t limit);
  // Receives at most `limit` (≤ 8,192) bytes straight onto the end of `target`.
  bool receiveInto(std::vector<uint8_t>& target, size_t limit);
  size_t buffered() const { return buffer_.size() - start_; }
  std::string takeUntil(std::string_view terminator, size_t maximum);

  int descriptor_;
  FSBridgeDeadline deadline_;
  const FSBridgeCancellation& control_;
  // Received bytes not yet consumed are buffer_[start_, end).
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  bool streaming_ = false;  // the last receive brought bytes
};

}  // namespace velmora
