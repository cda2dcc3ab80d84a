// BoundedProgram: runs a program with its arguments (never through a shell) and waits for
// it, bounded: past the timeout the program and its process group are killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace velmora::host {

struct BoundedProgram {
  struct Result {
    int exitCode = -1;      // -1 when it did not exit normally (killed, timed out, not started)
    bool timedOut = false;
    std::string output;     // standard output and error together, at most kMaximumOutput
  };
  static constexpr size_t kMaximumOutput = 64 * 1024;

  // `arguments[0]` is the program: a path, or a name looked up in PATH. Never throws for
  // the program's failure; throws std::runtime_error when no process could be made.
  static Result run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout);
};

}  // namespace velmora::host
