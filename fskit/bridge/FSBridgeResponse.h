// FSBridgeResponse: the JSON body of every reply of the file service.
//
// "version" and "errno" are required (errno is a macro, hence `errorNumber`); everything
// else is optional, and a missing or null optional key yields no value. Decoding is strict:
// a missing required key, a value of the wrong JSON type, a number that does not fit its
// field (including any number written with a fraction or exponent for an integer field),
// invalid JSON or trailing bytes make the whole decode fail. Keys not listed are ignored.
// Whether a decoded reply is acceptable (version 1, errno, status) is the client's rule.
//
// Value type. `decode` is safe to call from any thread.
//
//   auto response = FSBridgeResponse::decode(body);
//   if (!response) throw FSBridgeError::malformedResponse();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fskit/bridge/FSBridgeDirectoryEntry.h"
#include "fskit/bridge/FSBridgeNode.h"
#include "fskit/bridge/FSBridgeStat.h"

namespace velmora {

struct FSBridgeResponse {
  int64_t version = 1;
  int32_t errorNumber = 0;  // key "errno"
  std::optional<FSBridgeNode> node;
  std::optional<uint64_t> handle;
  std::optional<std::vector<FSBridgeDirectoryEntry>> entries;
  std::optional<uint64_t> nextOffset;
  std::optional<bool> eof;
  std::optional<std::string> target;
  std::optional<int64_t> written;
  std::optional<FSBridgeStat> stat;
  std::optional<std::vector<std::string>> xattrNames;
  std::optional<bool> xattrMissing;

  // Strict decoding of a reply body; nothing on any failure.
  static std::optional<FSBridgeResponse> decode(std::string_view json);

  // The JSON bytes, for the service side and tests. Throws FSBridgeError::invalidRequest
  // when a string is not valid UTF-8.
  std::string encode() const;

  bool operator==(const FSBridgeResponse&) const = default;
};

}  // namespace velmora
