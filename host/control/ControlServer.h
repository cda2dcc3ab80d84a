// ControlServer: the host's control socket. Binds `socketPath` (its folder 0700, the
// socket 0600; a stale socket nobody answers on is replaced, a live one means another
// host runs and start() throws std::runtime_error saying so), accepts peers of this uid
// only (SO_PEERCRED; others are closed unanswered and logged), reads one request line
// (bounded in size and time), answers it with `handler` on a thread of its own, closes.
//
// Thread safety: start() and stop() from one owner thread; the handler runs on the
// server's threads, several at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/control/ControlProtocol.h"

namespace velmora::host {

class ControlServer {
 public:
  using Handler = std::function<ControlAnswer(const ControlRequest&)>;

  ControlServer(std::string socketPath, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  void start();
  // Stops accepting, lets the requests being answered finish (bounded), removes the socket.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::host
