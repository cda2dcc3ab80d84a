// FSBridgeError: the one error type the bridge throws.
//
// Two cases carry an error number (always the module's native numbering, see
// platform/DarwinErrno.h); the others carry nothing. Errors are equal when case and
// payload are equal. The description never includes a payload of `unavailable`, and
// nothing in an error ever carries the bearer token.
//
//   throw FSBridgeError::unavailable(darwin::kENOTCONN);
//   catch (const FSBridgeError& e) { if (e == FSBridgeError::timedOut()) ... }
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace velmora {

class FSBridgeError : public std::exception {
 public:
  enum class Case {
    unavailable,
    filesystem,
    invalidConfiguration,
    invalidRequest,
    malformedResponse,
    responseTooLarge,
    timedOut,
    cancelled,
  };

  static FSBridgeError unavailable(int32_t errorNumber) { return {Case::unavailable, errorNumber}; }
  static FSBridgeError filesystem(int32_t errorNumber) { return {Case::filesystem, errorNumber}; }
  static FSBridgeError invalidConfiguration() { return {Case::invalidConfiguration, std::nullopt}; }
  static FSBridgeError invalidRequest() { return {Case::invalidRequest, std::nullopt}; }
  static FSBridgeError malformedResponse() { return {Case::malformedResponse, std::nullopt}; }
  static FSBridgeError responseTooLarge() { return {Case::responseTooLarge, std::nullopt}; }
  static FSBridgeError timedOut() { return {Case::timedOut, std::nullopt}; }
  static FSBridgeError cancelled() { return {Case::cancelled, std::nullopt}; }

  Case errorCase() const { return case_; }
  // The payload of unavailable and filesystem; nothing for the other cases.
  std::optional<int32_t> errorNumber() const { return errorNumber_; }

  // The localized description shown to users and written to logs.
  std::string errorDescription() const;
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const FSBridgeError& other) const {
    return case_ == other.case_ && errorNumber_ == other.errorNumber_;
  }

 private:
  FSBridgeError(Case c, std::optional<int32_t> errorNumber);

  Case case_;
  std::optional<int32_t> errorNumber_;
  std::string description_;
};

// Case name for test output ("unavailable(57)", "timedOut").
std::string debugName(const FSBridgeError& error);

}  // namespace velmora
