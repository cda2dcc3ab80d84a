// FSBridgeAttributeChanges: the attributes a "setattr" (or a create) asks the service to change.
//
// Every field is optional; only the fields that hold a value are written. Keys: "size",
// "mode", "uid", "gid", "atime_ns", "mtime_ns" (times are signed nanoseconds since 1970).
//
// Value type.
//
//   FSBridgeAttributeChanges changes;
//   changes.size = 0;                       // truncate
//   request.attributes = changes;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct FSBridgeAttributeChanges {
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> atimeNS;
  std::optional<int64_t> mtimeNS;

  // The JSON object text. Never fails.
  std::string encode() const;
  // Strict decoding of a JSON object; nothing when it does not decode.
  static std::optional<FSBridgeAttributeChanges> decode(std::string_view json);

  bool operator==(const FSBridgeAttributeChanges&) const = default;
};

}  // namespace velmora
