// LoopbackPort: TCP ports on 127.0.0.1 for the fixtures that start a server of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::testing {

// A port nothing listens on now (taken from the kernel, then given back). Throws
// std::runtime_error when none is left.
int freeLoopbackPort();
// Whether a connection to 127.0.0.1:`port` is accepted: the server there has started.
bool loopbackAccepts(int port);

// Starts a fixture's server: `arguments` (the program looked up in PATH) in a process group
// of its own, with `environment` (NAME=VALUE) added, standard input and output on /dev/null
// and standard error appended to `errorLog` ("" keeps this process's). Throws
// std::runtime_error when no process could be made.
pid_t startServer(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  const std::string& errorLog);
// Waits up to `bound` until 127.0.0.1:`port` accepts. False when it does not, or when the
// server ended first: then it is reaped and `server` becomes -1.
bool waitUntilAccepting(int port, pid_t& server, std::chrono::milliseconds bound);

}  // namespace velmora::testing
