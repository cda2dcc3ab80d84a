// FinderListeningSocket: the Unix-domain socket `velmora-finder serve` accepts its
// clients on, either handed over by systemd's socket activation or bound here.
//
// Binding: the socket is created mode 0600; the default place is
// $XDG_RUNTIME_DIR/velmora/finder.sock, whose folder is created (or brought back to)
// 0700. A lock file beside the socket ("finder.sock.lock") keeps a second server from
// binding while this one runs; a socket file that nothing answers on is stale and
// replaced, one a live server answers on is never taken over. The bound socket file is
// removed again on destruction (if it is still ours).
//
// Not thread-safe; created and destroyed by the serving thread.
//
//   std::string error;
//   auto socket = FinderListeningSocket::fromActivation(error);
//   if (!socket && error.empty()) socket = FinderListeningSocket::bind(path, error);
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class FinderListeningSocket {
 public:
  ~FinderListeningSocket();
  FinderListeningSocket(const FinderListeningSocket&) = delete;
  FinderListeningSocket& operator=(const FinderListeningSocket&) = delete;

  // The socket systemd passed (LISTEN_PID is this process and LISTEN_FDS is 1: fd 3).
  // Nothing without activation (error left empty) or when the passed descriptor is not a
  // listening Unix stream socket (error says so).
  static std::unique_ptr<FinderListeningSocket> fromActivation(std::string& error);

  // $XDG_RUNTIME_DIR/velmora/finder.sock, its folder made 0700; nothing (and why) when
  // XDG_RUNTIME_DIR is unset or not absolute, or the folder cannot be made private.
  static std::optional<std::string> defaultPath(std::string& error);

  // Binds and listens at `path`; nothing and why when it cannot.
  static std::unique_ptr<FinderListeningSocket> bind(const std::string& path, std::string& error);

  int fd() const { return fd_; }
  // Empty for an activated socket.
  const std::string& path() const { return path_; }

 private:
  FinderListeningSocket(int fd, std::string path, int lockFd, dev_t device, ino_t inode)
      : fd_(fd), path_(std::move(path)), lockFd_(lockFd), device_(device), inode_(inode) {}

  int fd_;
  std::string path_;
  int lockFd_;
  dev_t device_;
  ino_t inode_;
};

}  // namespace velmora
