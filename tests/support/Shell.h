// Shell: what the end-to-end tests run as a user would, and whether they can mount at all.
#pragma once

#include <chrono>
#include <string>

namespace velmora::testing {

struct ShellResult {
  int status = -1;     // the exit status; -1 when it did not end normally
  std::string output;  // standard output and error
};

// Runs a bash script (with `set -e -o pipefail`) in `directory`, killed after `bound`.
ShellResult runShell(const std::string& script, const std::string& directory = "/",
                     std::chrono::seconds bound = std::chrono::seconds(240));

// Whether /dev/fuse can be opened; the tests skip with a message otherwise.
bool fuseAvailable();

}  // namespace velmora::testing
