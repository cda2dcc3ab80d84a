// CodeSigning: the trusted source of the running code's team identifier and its
// application-group entitlement.
//
// Linux has no code signing. The stand-in reads `Contents/Signature.json` of the
// extension bundle:
//
//   {"team_identifier": "ABCDE12345",
//    "entitlements": {"com.apple.security.application-groups": ["ABCDE12345.vq"]}}
//
// It is trusted only when it and its Contents directory are owned by root or the current
// user and are not writable by group or others; otherwise nothing is read from it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "platform/Bundle.h"

namespace velmora {

struct SigningInformation {
  std::optional<std::string> teamIdentifier;
  // The entitlement's value as signed: any JSON value (normally an array of strings).
  std::optional<nlohmann::json> applicationGroups;
};

class CodeSigning {
 public:
  static constexpr const char* kApplicationGroupsEntitlement = "com.apple.security.application-groups";

  // Reads the signature document of a bundle; empty fields when it is absent,
  // untrusted or unreadable.
  static SigningInformation read(const Bundle& bundle);
};

}  // namespace velmora
