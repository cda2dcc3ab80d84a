// FSBridgeRequest: the JSON body of every POST to "/v1/fs".
//
// A request starts with version 1 and its operation name; the caller then sets the fields
// its operation needs. Only fields that hold a value are written (never null). Keys are
// snake_case: "old_parent", "old_name", "new_parent", "new_name", "require_size".
//
// Value type.
//
//   FSBridgeRequest request("lookup");
//   request.parent = 1;
//   request.name = "README";
//   std::string body = request.encode();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fskit/bridge/FSBridgeAttributeChanges.h"
#include "fskit/bridge/FSBridgeForget.h"

namespace velmora {

struct FSBridgeRequest {
  explicit FSBridgeRequest(std::string op) : op(std::move(op)) {}

  int64_t version = 1;
  std::string op;
  std::optional<uint64_t> inode;
  std::optional<uint64_t> parent;
  std::optional<std::string> name;
  std::optional<uint64_t> handle;
  std::optional<uint64_t> offset;
  std::optional<int64_t> size;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> access;
  std::optional<uint64_t> oldParent;
  std::optional<std::string> oldName;
  std::optional<uint64_t> newParent;
  std::optional<std::string> newName;
  std::optional<std::string> target;
  std::optional<uint64_t> n;
  std::optional<FSBridgeAttributeChanges> attributes;
  std::optional<std::vector<FSBridgeForget>> forgets;
  std::optional<bool> requireSize;

  // The JSON bytes. Throws FSBridgeError::invalidRequest when the request cannot be
  // encoded (a string that is not valid UTF-8).
  std::string encode() const;

  // Strict decoding, for the service side and tests: "version" (signed 64-bit) and "op"
  // (string) are required; nothing on any failure. The version is not checked here.
  static std::optional<FSBridgeRequest> decode(std::string_view json);

  bool operator==(const FSBridgeRequest&) const = default;
};

}  // namespace velmora
