#include "service/HttpRequestHead.h"

#include <vector>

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

}  // namespace

std::optional<HttpRequestHead> HttpRequestHead::parse(std::string_view head) {
  for (char c : head) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x7F || (byte < 0x20 && c != '\r' && c != '\n' && c != '\t')) return std::nullopt;
  }
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  for (auto line : lines) {
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) return std::nullopt;
  }

  HttpRequestHead result;
  const std::string_view requestLine = lines.front();
  const size_t firstSpace = requestLine.find(' ');
  if (firstSpace == std::string_view::npos) return std::nullopt;
  const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return std::nullopt;
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(secondSpace + 1);
  if (method.empty() || target.empty() || target.front() != '/') return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  for (char c : method) {
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  for (char c : target) {
    if (c <= 0x20) return std::nullopt;  // visible characters only (0x7F was refused above)
  }
  result.method = std::string(method);
  const size_t question = target.find('?');
  result.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) result.query = std::string(target.substr(question + 1));

  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name;
    for (char c : line.substr(0, colon)) {
      if (!isTokenCharacter(c)) return std::nullopt;
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    const std::string_view value = trim(line.substr(colon + 1));
    for (char c : value) {
      if (c == '\t') return std::nullopt;  // only surrounding tabs are whitespace
    }
    if (!result.headers.emplace(std::move(name), std::string(value)).second) return std::nullopt;
  }
  return result;
}

const std::string* HttpRequestHead::header(const std::string& lowerCaseName) const {
  auto it = headers.find(lowerCaseName);
  return it == headers.end() ? nullptr : &it->second;
}

bool constantTimeEquals(std::string_view provided, std::string_view expected) {
  unsigned char difference = provided.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const char guess = i < provided.size() ? provided[i] : '\0';
    difference |= static_cast<unsigned char>(guess ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace velmora::service
