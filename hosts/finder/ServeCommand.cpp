#include "hosts/finder/ServeCommand.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "hosts/finder/FinderServer.h"

namespace velmora {

namespace {

// Written by the stop signals' handler; the server's loop polls it.
int stopFd = -1;

void requestStop(int) {
  const int saved = errno;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(stopFd, &one, sizeof one);
  errno = saved;
}

}  // namespace

int runServe(const URL& statusFileURL, const std::optional<std::string>& socketPath) {
  std::string error;
  auto socket = FinderListeningSocket::fromActivation(error);
  if (!socket && error.empty()) {
    std::optional<std::string> path = socketPath;
    if (!path) path = FinderListeningSocket::defaultPath(error);
    if (path) socket = FinderListeningSocket::bind(*path, error);
  }
  if (!socket) {
    std::cerr << "velmora-finder serve: " << error << "\n";
    return 1;
  }

  // A handler rather than blocked signals: the URL handlers the service starts inherit
  // the signal mask, and must stay stoppable.
  stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string where = socket->path().empty() ? "the socket systemd passed" : socket->path();
  bool ok;
  {
    FinderServer server(std::move(socket), {.statusFileURL = statusFileURL, .mainBundle = Bundle::main()});
    std::cerr << "velmora-finder serve: listening on " << where << "\n";
    ok = server.run(stopFd);
  }
  if (!ok) std::cerr << "velmora-finder serve: the listening socket failed: " << std::strerror(errno) << "\n";
  return ok ? 0 : 1;
}

}  // namespace velmora
