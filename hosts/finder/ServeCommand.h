// `velmora-finder serve`: runs FinderServer in the foreground on the socket systemd
// passed, or on --socket PATH, or on $XDG_RUNTIME_DIR/velmora/finder.sock, until SIGTERM
// or SIGINT. Says on standard error why it cannot start.
//
//   return runServe(statusFileURL, socketPath);
#pragma once

#include <optional>
#include <string>

#include "platform/URL.h"

namespace velmora {

// Exit status: 0 after a stop signal, 1 when the service cannot start or its socket fails.
int runServe(const URL& statusFileURL, const std::optional<std::string>& socketPath);

}  // namespace velmora
