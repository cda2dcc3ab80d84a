/*
 * Splits a request head into its parts, refusing the whole head at the first irregularity. A
 * character check runs first and the later steps lean on it: once it has passed, line ends can be
 * found by searching for CR alone. The request line is cut at its first two spaces, then a loop
 * walks the header lines. The comparison of secrets at the end shares nothing with the parser.
 */
#include "service/HttpRequestHead.h"

#include <algorithm>

namespace velmora::service {

namespace {

bool isTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Visible ASCII and tabs; CR only with the LF after it, LF only after its CR.
bool hasOnlyLineCharacters(std::string_view head) {
  const size_t size = head.size();
  for (size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\t') continue;
    // The bound is tested before the next byte is read, so a CR that ends the head is refused. LF
    // is skipped with its CR; one met alone falls through to the refusal.
    if (byte == '\r' && i + 1 < size && head[i + 1] == '\n') {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// Past a few headers a sort finds a repeated name sooner than comparing every pair: a head
// of 16 KiB may hold thousands of one-letter names.
constexpr size_t kScannedHeaders = 16;

// Sorts views, so no name is copied; equal names end up side by side, where one pass finds them.
bool hasRepeatedName(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string_view> names;
  names.reserve(headers.size());
  for (const auto& [name, value] : headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

std::optional<HttpRequestHead> HttpRequestHead::parse(std::string_view head) {
  if (!hasOnlyLineCharacters(head)) return std::nullopt;
  // Every CR now starts a line end, so lines end where the CRs are.
  size_t lineEnd = head.find('\r');
  // Without a CR, `lineEnd` is npos: the whole head is the request line and the header loop never
  // runs.
  const std::string_view requestLine = head.substr(0, lineEnd);

  HttpRequestHead result;
  const size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string_view::npos) return std::nullopt;
  const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return std::nullopt;
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // A third space lands here and fails the check below: "GET /a b HTTP/1.1" gives the version "b
  // HTTP/1.1".
  const std::string_view version = requestLine.substr(secondSpace + 1);
  if (method.empty() || target.empty() || target.front() != '/') return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  for (char c : method) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  for (char c : target) {
    if (c <= 0x20) return std::nullopt;  // visible characters only (0x7F was refused above)
  }
  result.method = method;
  // Only the first "?" splits: "/a?b?c" gives the path "/a" and the query "b?c".
  const size_t question = target.find('?');
  result.path = target.substr(0, question);
  if (question != std::string_view::npos) result.query = target.substr(question + 1);

  result.headers.reserve(8);
  while (lineEnd != std::string_view::npos) {
    // Each CR has its LF, so `start` is at most the head's size. A head ending in CR LF yields an
    // empty line, refused for want of a colon.
    const size_t start = lineEnd + 2;
    lineEnd = head.find('\r', start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      if (!isTokenCharacter(c)) return std::nullopt;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (value.find('\t') != std::string_view::npos) return std::nullopt;  // only surrounding tabs are whitespace
    // The 16th header is still checked against the 15 before it; from the 17th on this scan is
    // skipped and the sort after the loop covers all names.
    if (result.headers.size() < kScannedHeaders && result.header(name)) return std::nullopt;
    result.headers.emplace_back(std::move(name), value);
  }
  if (result.headers.size() > kScannedHeaders && hasRepeatedName(result.headers)) return std::nullopt;
  return result;
}

const std::string* HttpRequestHead::header(std::string_view lowerCaseName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerCaseName) return &value;
  }
  return nullptr;
}

bool constantTimeEquals(std::string_view provided, std::string_view expected) {
  // A length mismatch already decides the result, so the NUL standing in for a missing byte cannot
  // make a short guess match.
  unsigned char difference = provided.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const char guess = i < provided.size() ? provided[i] : '\0';
    difference |= static_cast<unsigned char>(guess ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace velmora::service
