/*
 * Spells the three policies as query text and reads them back; the two functions must change
 * together, or a name written by one is refused by the other.
 */
#include "fskit/bridge/FSBridgeXattrPolicy.h"

namespace velmora {

std::string_view wireName(FSBridgeXattrPolicy policy) {
  switch (policy) {
    case FSBridgeXattrPolicy::alwaysSet:
      return "always_set";
    case FSBridgeXattrPolicy::mustCreate:
      return "must_create";
    case FSBridgeXattrPolicy::mustReplace:
      return "must_replace";
  }
  return "always_set";
}

std::optional<FSBridgeXattrPolicy> xattrPolicyFromWireName(std::string_view name) {
  if (name == "always_set") return FSBridgeXattrPolicy::alwaysSet;
  if (name == "must_create") return FSBridgeXattrPolicy::mustCreate;
  if (name == "must_replace") return FSBridgeXattrPolicy::mustReplace;
  // Matching is exact: "Must_Create" gives nothing, with no fallback to alwaysSet.
  return std::nullopt;
}

}  // namespace velmora
