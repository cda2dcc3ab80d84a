// The one table that turns a bridge error into a POSIX error number; the file system's
// `posixError` and the volume's `posix` both start from it.
//
//   unavailable(code), filesystem(code)  -> code (as carried)
//   invalidConfiguration                 -> EACCES
//   invalidRequest                       -> EINVAL
//   malformedResponse, responseTooLarge  -> EIO
//   timedOut                             -> ETIMEDOUT
//   cancelled                            -> EINTR
#pragma once

#include "fskit/bridge/FSBridgeError.h"

namespace velmora {

int bridgeErrorNumber(const FSBridgeError& error);

}  // namespace velmora
