#include "fskit/bridge/FSBridgeConfiguration.h"

#include "fskit/bridge/FSBridgeError.h"

namespace velmora {

FSBridgeConfiguration::FSBridgeConfiguration(std::string socketPath, std::string token)
    : socketPath_(std::move(socketPath)), token_(std::move(token)) {
  if (socketPath_.empty() || socketPath_.front() != '/') throw FSBridgeError::invalidConfiguration();
  if (socketPath_.find('\0') != std::string::npos) throw FSBridgeError::invalidConfiguration();
  // The path and its terminating NUL must fit the 104-byte socket address.
  if (socketPath_.size() > 103) throw FSBridgeError::invalidConfiguration();
  if (token_.size() != 64) throw FSBridgeError::invalidConfiguration();
  for (char c : token_) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) throw FSBridgeError::invalidConfiguration();
  }
}

std::string FSBridgeConfiguration::debugDescription() const {
  return "FSBridgeConfiguration(socket: " + socketPath_ + ", token: REDACTED)";
}

// `load` lives in FSBridgeConfigurationLoad.cpp beside the document checks.

}  // namespace velmora
