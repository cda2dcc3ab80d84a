// FSBridgeXattrPolicy: how an extended-attribute store treats an existing or missing
// attribute. Sent in the query of the store as "always_set", "must_create" or "must_replace".
#pragma once

#include <optional>
#include <string_view>

namespace velmora {

enum class FSBridgeXattrPolicy { alwaysSet, mustCreate, mustReplace };

// "always_set", "must_create", "must_replace".
std::string_view wireName(FSBridgeXattrPolicy policy);
// The policy for its wire name; nothing for any other text (the service side reads it).
std::optional<FSBridgeXattrPolicy> xattrPolicyFromWireName(std::string_view name);

}  // namespace velmora
