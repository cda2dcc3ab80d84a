/*
 * Turns an error case and its optional number into text. The constructor builds the description
 * once and stores it, so what() can return a pointer into the object without allocating. debugName
 * works separately from the case and number and does not use the description.
 */
#include "fskit/bridge/FSBridgeError.h"

namespace velmora {

namespace {

// Only the filesystem text shows the number, with 0 standing in when there is none.
std::string describe(FSBridgeError::Case c, std::optional<int32_t> errorNumber) {
  switch (c) {
    case FSBridgeError::Case::unavailable:
      return "The Lumatrove filesystem service is unavailable.";
    case FSBridgeError::Case::filesystem:
      return "The filesystem operation failed (error " + std::to_string(errorNumber.value_or(0)) + ").";
    case FSBridgeError::Case::invalidConfiguration:
      return "The Lumatrove private filesystem connection is invalid.";
    case FSBridgeError::Case::invalidRequest:
      return "The filesystem request is invalid.";
    case FSBridgeError::Case::malformedResponse:
      return "The filesystem service returned an invalid response.";
    case FSBridgeError::Case::responseTooLarge:
      return "The filesystem service exceeded the response limit.";
    case FSBridgeError::Case::timedOut:
      return "The filesystem operation timed out.";
    case FSBridgeError::Case::cancelled:
      return "The filesystem operation was cancelled.";
  }
  // Reached only for a value outside the enumeration.
  return {};
}

}  // namespace

// Calls describe with the parameters, not the members, so the result does not depend on
// initialization order.
FSBridgeError::FSBridgeError(Case c, std::optional<int32_t> errorNumber)
    : case_(c), errorNumber_(errorNumber), description_(describe(c, errorNumber)) {}

std::string FSBridgeError::errorDescription() const { return description_; }

std::string debugName(const FSBridgeError& error) {
  // Indexed by the enumerator's value, so the order must match the declaration of Case: timedOut
  // is the seventh enumerator and reads index 6. A new case needs its name at the same position.
  static const char* kNames[] = {"unavailable",       "filesystem",       "invalidConfiguration",
                                 "invalidRequest",    "malformedResponse", "responseTooLarge",
                                 "timedOut",          "cancelled"};
  std::string name = kNames[static_cast<int>(error.errorCase())];
  if (auto n = error.errorNumber()) name += "(" + std::to_string(*n) + ")";
  return name;
}

}  // namespace velmora
