// FuseErrno: the one place where the volume's error numbers become Linux errno values for
// the kernel. Inside the module every number is the native platform's; the file-system
// framework's invalid-directory-cookie error (a stale or foreign directory position)
// becomes EINVAL, as the kernel's readdir expects for a bad offset.
//
// Pure functions.
#pragma once

#include "platform/fskit/PlatformError.h"

namespace velmora::fuse {

int linuxErrno(const PlatformError& error);

}  // namespace velmora::fuse
