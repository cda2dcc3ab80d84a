// HttpRequestHead: strict parsing of one HTTP/1.1 request head as the file service reads it.
//
// The head is the bytes before the first CR LF CR LF. It must be ASCII without control
// characters (other than the CR LF line ends); the request line is exactly
// "METHOD SP TARGET SP HTTP/1.1" (or HTTP/1.0) with a target of visible characters that
// starts with "/". Each header line is "name: value" with a token name (letters, digits
// and "-", matched case-insensitively); a name may appear only once. Anything else makes
// `parse` return nothing: the connection is answered 400 and closed.
//
// Value type; `parse` is a pure function, safe from any thread. It reads the head in one
// pass and allocates little (it runs once for every request the service answers); a head has
// at most a handful of headers, so they are kept in arrival order and found by a scan.
//
//   auto head = HttpRequestHead::parse(text);
//   if (!head) return badRequest();
//   auto length = head->header("content-length");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::service {

struct HttpRequestHead {
  std::string method;
  std::string path;   // the target before "?"
  std::string query;  // the target after "?", without it; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, trimmed values

  static std::optional<HttpRequestHead> parse(std::string_view head);

  const std::string* header(std::string_view lowerCaseName) const;
};

// Compares two secrets in time that depends only on `expected`'s length, so a caller
// cannot learn how much of its guess was right.
bool constantTimeEquals(std::string_view provided, std::string_view expected);

}  // namespace velmora::service
