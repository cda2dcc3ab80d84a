// ServiceFailure: the error an operation of the file service answers with.
//
// It carries the error number in the module's native numbering (platform/DarwinErrno.h),
// never a Linux number: `fromLinux` converts a failed system call's errno once, where it
// happens. `xattrMissing` marks the answer for a named extended attribute that does not
// exist, so the reply can say so explicitly.
//
// Value type.
//
//   if (fd < 0) throw ServiceFailure::fromLinux(errno);
//   throw ServiceFailure(darwin::kEINVAL);
#pragma once

#include <exception>

namespace velmora::service {

class ServiceFailure : public std::exception {
 public:
  explicit ServiceFailure(int darwinErrno, bool xattrMissing = false)
      : errorNumber_(darwinErrno), xattrMissing_(xattrMissing) {}

  // Converts a Linux errno; with `xattr` true a missing attribute (ENODATA) is flagged.
  static ServiceFailure fromLinux(int linuxErrno, bool xattr = false);

  int errorNumber() const { return errorNumber_; }
  bool xattrMissing() const { return xattrMissing_; }
  const char* what() const noexcept override { return "file service operation failed"; }

 private:
  int errorNumber_;
  bool xattrMissing_;
};

}  // namespace velmora::service
