// Feeds arbitrary bytes, as a client's request, to the service's request reader in pieces
// of varying size, as a slow or odd client would deliver them, and checks what it decides.
//
// The first two input bytes seed the piece sizes; the rest is the request. The same bytes
// delivered at once must lead to the same decision (a reader that depended on how the
// bytes were split would answer one client differently from another). A completed request
// must carry the token, a known endpoint and exactly the announced body within its limit.
// The head parser is also run on its own over every prefix that ends a head.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/HttpRequestHead.h"
#include "service/RequestReader.h"

using velmora::service::HttpRequestHead;
using velmora::service::RequestEndpoint;
using velmora::service::RequestReader;

namespace {

// The seed corpus uses this token.
constexpr std::string_view kAuthorization = "Bearer 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void checkHead(const HttpRequestHead& head) {
  check(!head.method.empty());
  for (char c : head.method) check(c >= 'A' && c <= 'Z');
  check(!head.path.empty() && head.path.front() == '/');
  for (const auto& [name, value] : head.headers) {
    check(!name.empty());
    for (char c : name) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    for (char c : value) check(c != '\r' && c != '\n' && c != '\t' && static_cast<unsigned char>(c) < 0x7F);
    if (!value.empty()) check(value.front() != ' ' && value.back() != ' ');
  }
}

void checkDecision(const RequestReader& reader) {
  switch (reader.progress()) {
    case RequestReader::Progress::incomplete:
      break;
    case RequestReader::Progress::refused: {
      const int status = reader.refusal().status;
      check(status == 400 || status == 401 || status == 404 || status == 405 || status == 411 || status == 413 ||
            status == 415 || status == 431);
      break;
    }
    case RequestReader::Progress::complete: {
      const HttpRequestHead& head = reader.head();
      checkHead(head);
      const std::string* authorization = head.header("authorization");
      check(authorization && *authorization == kAuthorization);
      check(!head.header("transfer-encoding"));
      const bool hasBody = head.method != "GET";
      const size_t limit = reader.endpoint() == RequestEndpoint::operation ? RequestReader::kMaximumJSONBody
                                                                           : RequestReader::kMaximumRawBody;
      check(reader.body().size() <= (hasBody ? limit : 0));
      if (const std::string* length = head.header("content-length")) {
        // Compared as numbers: a length may have leading zeros ("08").
        check(std::strtoull(length->c_str(), nullptr, 10) == reader.body().size());
      } else {
        check(!hasBody && reader.body().empty());
      }
      switch (reader.endpoint()) {
        case RequestEndpoint::operation:
          check(head.path == "/v1/fs" && head.method == "POST" && head.query.empty());
          break;
        case RequestEndpoint::read:
          check(head.path == "/v1/fs/read" && head.method == "GET");
          break;
        case RequestEndpoint::write:
          check(head.path == "/v1/fs/write" && head.method == "PUT");
          break;
        case RequestEndpoint::xattr:
          check(head.path == "/v1/fs/xattr" && (head.method == "GET" || head.method == "PUT"));
          break;
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t state = static_cast<uint32_t>(data[0]) << 8 | data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  RequestReader whole(kAuthorization);
  whole.append(bytes);
  checkDecision(whole);

  RequestReader pieces(kAuthorization);
  for (size_t at = 0; at < bytes.size();) {
    state = state * 1103515245u + 12345u;
    const size_t piece = 1 + (state >> 16) % 64;
    const auto before = pieces.progress();
    pieces.append(bytes.substr(at, piece));
    at += piece;
    // A decision, once taken, stands.
    if (before != RequestReader::Progress::incomplete) check(pieces.progress() == before);
  }
  checkDecision(pieces);
  check(pieces.progress() == whole.progress());
  if (whole.progress() == RequestReader::Progress::refused) {
    check(pieces.refusal().status == whole.refusal().status);
    check(pieces.refusal().errorNumber == whole.refusal().errorNumber);
  }
  if (whole.progress() == RequestReader::Progress::complete) {
    check(pieces.head().headers == whole.head().headers);
    check(pieces.head().query == whole.head().query);
    check(pieces.body() == whole.body());
  }

  const size_t headEnd = bytes.find("\r\n\r\n");
  if (auto head = HttpRequestHead::parse(bytes.substr(0, headEnd))) checkHead(*head);
  return 0;
}
