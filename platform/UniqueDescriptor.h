// UniqueDescriptor: owns a file descriptor and closes it on every path out of a scope,
// unless it was released. A negative descriptor (a failed open) owns nothing.
//
// Not copyable; belongs to one thread at a time.
//
//   UniqueDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd.valid()) return fail();
#pragma once

#include <unistd.h>

#include <utility>

namespace velmora {

class UniqueDescriptor {
 public:
  explicit UniqueDescriptor(int fd) : fd_(fd) {}
  ~UniqueDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace velmora
