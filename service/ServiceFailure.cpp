#include "service/ServiceFailure.h"

#include <cerrno>

#include "platform/DarwinErrno.h"

namespace velmora::service {

ServiceFailure ServiceFailure::fromLinux(int linuxErrno, bool xattr) {
  const int number = darwin::fromLinux(linuxErrno);
  // 0 would read as success on the wire; a failed call without an errno is an I/O error.
  if (number == 0) return ServiceFailure(darwin::kEIO);
  return ServiceFailure(number, xattr && linuxErrno == ENODATA);
}

}  // namespace velmora::service
