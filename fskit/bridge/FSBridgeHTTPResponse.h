// FSBridgeHTTPResponse: one parsed HTTP response as the transport hands it to the client.
//
// Header names are lower-cased and values trimmed, one value per name. contentLength is
// present only when the body was framed by Content-Length.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct FSBridgeHTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::optional<int64_t> contentLength;
  std::vector<uint8_t> body;
  // The body went straight to the bytes the caller gave for it: `body` is empty and
  // contentLength is how many of them it filled.
  bool bodyPlaced = false;

  // The value of a header (name given in lower case); nothing when absent.
  std::optional<std::string> header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }

  bool operator==(const FSBridgeHTTPResponse&) const = default;
};

}  // namespace velmora
