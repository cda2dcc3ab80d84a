// ControlClient: one request to the running host over its control socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/control/ControlProtocol.h"

namespace velmora::host {

class ControlClient {
 public:
  // The host's answer; nothing when no host listens at `socketPath`. Throws
  // std::runtime_error when a host was reached but its answer did not come within
  // `timeout` or was malformed.
  static std::optional<ControlAnswer> send(const std::string& socketPath, const ControlRequest& request,
                                           std::chrono::milliseconds timeout);
};

}  // namespace velmora::host
