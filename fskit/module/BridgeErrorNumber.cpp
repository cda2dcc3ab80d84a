/*
 * Picks one Darwin error number from a bridge error's case, letting two cases pass on the number
 * they carry.
 */
#include "fskit/module/BridgeErrorNumber.h"

#include "platform/DarwinErrno.h"

namespace velmora {

int bridgeErrorNumber(const FSBridgeError& error) {
  switch (error.errorCase()) {
    case FSBridgeError::Case::unavailable:
    case FSBridgeError::Case::filesystem:
      // A missing number becomes EIO; a present one passes unchecked, so posixError itself turns
      // values outside 1 to 106 into EIO.
      return error.errorNumber().value_or(darwin::kEIO);
    case FSBridgeError::Case::invalidConfiguration:
      return darwin::kEACCES;
    case FSBridgeError::Case::invalidRequest:
      return darwin::kEINVAL;
    case FSBridgeError::Case::malformedResponse:
    case FSBridgeError::Case::responseTooLarge:
      return darwin::kEIO;
    case FSBridgeError::Case::timedOut:
      return darwin::kETIMEDOUT;
    case FSBridgeError::Case::cancelled:
      return darwin::kEINTR;
  }
  return darwin::kEIO;
}

}  // namespace velmora
