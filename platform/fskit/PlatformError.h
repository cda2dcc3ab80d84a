// PlatformError: the error object handed to the platform in a reply, and the typed errors
// the module throws internally before they are converted for the platform.
//
// A PlatformError is a (domain, code) pair: the POSIX domain with a native error number
// (platform/DarwinErrno.h) or the file-system framework's own domain (code 4506 is an
// invalid directory cookie). Inside the module failures travel as exceptions:
//
//   PosixError     an error number of the POSIX domain
//   FSKitError     a code of the file-system framework's domain
//   TaskCancelled  the running task was cancelled (see platform/fskit/Task.h)
//
// The volume converts exceptions to a PlatformError in exactly one place (its `posix`),
// the file-system module in `posixError`.
//
// Value types; safe to copy between threads.
#pragma once

#include <exception>
#include <string>

namespace velmora {

struct PlatformError {
  enum class Domain { posix, fskit };

  Domain domain = Domain::posix;
  int code = 0;

  static PlatformError posix(int code) { return {Domain::posix, code}; }
  static PlatformError fskit(int code) { return {Domain::fskit, code}; }

  bool operator==(const PlatformError&) const = default;
};

// "posix(2)" / "fskit(4506)" for test output and logs.
std::string debugName(const PlatformError& error);

class PosixError : public std::exception {
 public:
  explicit PosixError(int code);
  int code() const { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

class FSKitError : public std::exception {
 public:
  explicit FSKitError(int code);
  int code() const { return code_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int code_;
  std::string text_;
};

class TaskCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the task was cancelled"; }
};

}  // namespace velmora
