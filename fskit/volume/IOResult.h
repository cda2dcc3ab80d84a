// IOResult: what a read or a write transferred, together with the error that stopped it.
//
// A transfer that fails after some pieces went through reports both: the bytes already
// moved are real (written to the file, or copied into the caller's buffer) and must not be
// hidden behind the error.
//
// Value type.
#pragma once

#include <cstdint>
#include <exception>

namespace velmora {

struct IOResult {
  int64_t count = 0;           // bytes transferred
  std::exception_ptr error;    // null when the transfer ended without error
};

}  // namespace velmora
