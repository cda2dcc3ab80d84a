// ServiceBenchClient: what the service benchmarks do at the socket, as plainly as a C client
// would, so each benchmark measures the same client: the request bytes the bridge sends, one
// exchange over a fresh connection, and the server process's CPU time.
//
// Free functions with no state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::bench {

// A blocking connection to the Unix-domain socket at `socketPath`; -1 on failure.
int connectToSocket(const std::string& socketPath);

// The bytes the bridge sends for one request, head and body in one piece.
std::string requestBytes(const std::string& token, std::string_view method, std::string_view target,
                         std::string_view contentType, std::string_view body);

// Connect, one send, receive until the server closes (or `capacity` is full), close.
// Returns the bytes received, 0 on any failure.
size_t exchangeOnce(const std::string& socketPath, std::string_view request, char* buffer, size_t capacity);

// The process that accepts on `socketPath`; -1 when it cannot be told.
pid_t serverProcess(const std::string& socketPath);

// User plus system CPU time of `pid` so far, in seconds.
double cpuSecondsOf(pid_t pid);

}  // namespace velmora::bench
