/*
 * Turns error codes into readable text for logs and exceptions.
 */
#include "platform/fskit/PlatformError.h"

namespace velmora {

std::string debugName(const PlatformError& error) {
  return std::string(error.domain == PlatformError::Domain::posix ? "posix(" : "fskit(") +
         std::to_string(error.code) + ")";
}

// The text is built here so that what() can stay noexcept and return a pointer into the exception.
PosixError::PosixError(int code) : code_(code), text_("POSIX error " + std::to_string(code)) {}

FSKitError::FSKitError(int code) : code_(code), text_("file-system error " + std::to_string(code)) {}

}  // namespace velmora
