/*
 * Takes a request from raw bytes to a verdict using one buffer, which holds the head first and the
 * body afterwards. `append` looks for the blank line, `headComplete` turns the text before it into
 * a parsed head and an endpoint or a refusal, and later `append` calls top the buffer up to the
 * announced length. Whether `head_` is set tells `append` which phase it is in, so it is stored
 * after the last check has passed. Complete and refused are final states.
 */
#include "service/RequestReader.h"

#include <algorithm>

#include "platform/DarwinErrno.h"

namespace velmora::service {

namespace {

// Whether a Content-Type value names `expected` (lower case): compared without regard to
// case, parameters after ";" and the spaces before them left out.
bool hasMediaType(std::string_view value, std::string_view expected) {
  // Without a ";" the whole value is taken; "Application/JSON ; charset=utf-8" is cut to
  // "Application/JSON" and matches "application/json".
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (type.size() != expected.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != expected[i]) return false;
  }
  return true;
}

std::optional<uint64_t> parseContentLength(const std::string& value) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum cannot
  // wrap. Longer values are rejected even when they are only padded with zeros.
  if (value.empty() || value.size() > 19) return std::nullopt;
  uint64_t result = 0;
  for (char c : value) {
    // Signs, spaces and lists such as "5, 5" fail here too.
    if (c < '0' || c > '9') return std::nullopt;
    result = result * 10 + static_cast<uint64_t>(c - '0');
  }
  return result;
}

}  // namespace

RequestReader::Progress RequestReader::refuse(int status, int errorNumber) {
  refusal_ = {status, errorNumber};
  // clear() alone would keep the capacity, so the memory is given back explicitly.
  buffer_.clear();
  buffer_.shrink_to_fit();
  head_.reset();
  return progress_ = Progress::refused;
}

RequestReader::Progress RequestReader::append(std::string_view bytes) {
  if (progress_ != Progress::incomplete || bytes.empty()) return progress_;
  started_ = true;
  if (!head_) {
    buffer_.append(bytes);
    const size_t headEnd = buffer_.find("\r\n\r\n", searchedUpTo_);
    if (headEnd == std::string::npos) {
      // No blank line can start before the last three bytes.
      searchedUpTo_ = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
      // A head of exactly 16384 bytes may be waiting for the last byte of its blank line, which
      // makes 16387 bytes still acceptable; at 16388 the head must be too long.
      if (buffer_.size() > kMaximumHeadBytes + 3) return refuse(431, darwin::kE2BIG);
      return progress_;
    }
    return headComplete(headEnd);
  }
  // Cannot underflow: while the body is incomplete, the buffer is shorter than `bodyLength_`.
  const size_t wanted = static_cast<size_t>(bodyLength_) - buffer_.size();
  buffer_.append(bytes.substr(0, wanted));
  if (buffer_.size() == bodyLength_) progress_ = Progress::complete;
  return progress_;
}

RequestReader::Progress RequestReader::headComplete(size_t headEnd) {
  // An overlong head can arrive together with its blank line and so bypass the limit in `append`.
  if (headEnd > kMaximumHeadBytes) return refuse(431, darwin::kE2BIG);
  auto head = HttpRequestHead::parse(std::string_view(buffer_).substr(0, headEnd));
  if (!head) return refuse(400, darwin::kEINVAL);

  // The token comes first: nothing else is looked at for a caller without it.
  const std::string* authorization = head->header("authorization");
  if (!constantTimeEquals(authorization ? *authorization : std::string_view(), expectedAuthorization_)) {
    return refuse(401, darwin::kEACCES);
  }

  if (head->path == "/v1/fs") {
    if (head->method != "POST") return refuse(405, darwin::kEINVAL);
    if (!head->query.empty()) return refuse(400, darwin::kEINVAL);
    endpoint_ = RequestEndpoint::operation;
  } else if (head->path == "/v1/fs/read") {
    if (head->method != "GET") return refuse(405, darwin::kEINVAL);
    endpoint_ = RequestEndpoint::read;
  } else if (head->path == "/v1/fs/write") {
    if (head->method != "PUT") return refuse(405, darwin::kEINVAL);
    endpoint_ = RequestEndpoint::write;
  } else if (head->path == "/v1/fs/xattr") {
    if (head->method != "GET" && head->method != "PUT") return refuse(405, darwin::kEINVAL);
    endpoint_ = RequestEndpoint::xattr;
  } else {
    return refuse(404, darwin::kEINVAL);
  }

  // Body framing: Content-Length only, within the endpoint's limit.
  if (head->header("transfer-encoding")) return refuse(400, darwin::kEINVAL);
  const bool hasBody = head->method != "GET";
  uint64_t length = 0;
  if (const std::string* value = head->header("content-length")) {
    const auto parsed = parseContentLength(*value);
    if (!parsed) return refuse(400, darwin::kEINVAL);
    length = *parsed;
  } else if (hasBody) {
    return refuse(411, darwin::kEINVAL);
  }
  // A GET may announce a length of 0; anything larger gets 413.
  const size_t limit = !hasBody ? 0 : endpoint_ == RequestEndpoint::operation ? kMaximumJSONBody : kMaximumRawBody;
  if (length > limit) return refuse(413, darwin::kE2BIG);
  if (hasBody) {
    const std::string* contentType = head->header("content-type");
    const char* expected = endpoint_ == RequestEndpoint::operation ? "application/json" : "application/octet-stream";
    if (!contentType || !hasMediaType(*contentType, expected)) return refuse(415, darwin::kEINVAL);
  }

  // From here on `append` treats the buffer as body, so the head's bytes have to be erased before
  // returning.
  head_ = std::move(head);
  bodyLength_ = length;
  // Keep the body bytes that came with the head, and nothing past the announced length.
  buffer_.erase(0, headEnd + 4);
  if (buffer_.size() > length) buffer_.resize(length);
  // After a 16 KiB head with a 100-byte body, the threshold is 8192 bytes, so the large allocation
  // is released.
  if (buffer_.capacity() > 2 * std::max<size_t>(length, 4096)) buffer_.shrink_to_fit();
  // A request with an empty body has to complete here, since `append` ignores empty input and no
  // further bytes need come.
  if (buffer_.size() == length) progress_ = Progress::complete;
  return progress_;
}

}  // namespace velmora::service
