// RequestReader: gathers one HTTP/1.1 request from the bytes a connection delivers, in
// whatever pieces they arrive, and decides as early as it can whether to refuse it.
//
// The head is the bytes before the first CR LF CR LF, at most kMaximumHeadBytes; a head
// that has run past that without its blank line is refused without waiting for more.
// Once the head is complete it is parsed (HttpRequestHead) and checked in this order:
// the bearer token (constant time; nothing else is looked at for a caller without it),
// the endpoint and its method, the body framing (Content-Length only, no
// Transfer-Encoding, within the endpoint's limit: kMaximumJSONBody for "/v1/fs",
// kMaximumRawBody for the raw endpoints) and the media type. Then exactly Content-Length
// body bytes are gathered; bytes after them (a pipelined request) are not part of the
// request and are dropped. What the reader holds never exceeds the head cap plus one
// receive plus the endpoint's body limit.
//
// A value type with no I/O of its own; one reader per connection, used by one thread.
//
//   RequestReader reader(expectedAuthorization);
//   switch (reader.append(received)) {
//     case RequestReader::Progress::incomplete: keep reading;
//     case RequestReader::Progress::complete:   run(reader.head(), reader.body());
//     case RequestReader::Progress::refused:    answer(reader.refusal());
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/HttpRequestHead.h"

namespace velmora::service {

enum class RequestEndpoint { operation, read, write, xattr };

// A request the HTTP layer refuses by itself: the status and the native errno it answers.
struct RequestRefusal {
  int status;
  int errorNumber;
};

class RequestReader {
 public:
  static constexpr size_t kMaximumHeadBytes = 16384;
  static constexpr size_t kMaximumJSONBody = 65536;
  static constexpr size_t kMaximumRawBody = 1048576;

  enum class Progress { incomplete, complete, refused };

  // `expectedAuthorization` is the whole header value ("Bearer " + token); it must outlive
  // the reader.
  explicit RequestReader(std::string_view expectedAuthorization) : expectedAuthorization_(expectedAuthorization) {}

  // Takes the next received bytes. Once complete or refused, further bytes are ignored.
  Progress append(std::string_view bytes);
  Progress progress() const { return progress_; }
  // True once any byte has arrived.
  bool started() const { return started_; }

  // Valid when complete.
  const HttpRequestHead& head() const { return *head_; }
  RequestEndpoint endpoint() const { return endpoint_; }
  const std::string& body() const { return buffer_; }
  // Valid when refused.
  RequestRefusal refusal() const { return refusal_; }

 private:
  Progress refuse(int status, int errorNumber);
  Progress headComplete(size_t headEnd);

  std::string_view expectedAuthorization_;
  Progress progress_ = Progress::incomplete;
  bool started_ = false;
  std::string buffer_;         // the head so far, then the body so far
  size_t searchedUpTo_ = 0;    // the blank line does not start before this offset
  std::optional<HttpRequestHead> head_;
  RequestEndpoint endpoint_ = RequestEndpoint::operation;
  uint64_t bodyLength_ = 0;
  RequestRefusal refusal_{0, 0};
};

}  // namespace velmora::service
