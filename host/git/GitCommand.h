// GitCommand: runs git for the driver, with the settings every run needs.
//
// Every run gets: no prompts (GIT_TERMINAL_PROMPT=0; ssh with no terminal and no askpass,
// so that the ssh command the user chose for git is used as it is), only the https, ssh,
// git and file transports (so `ext::` and other remote helpers are refused by git
// itself), no submodules, no hooks, the C locale (its progress and messages are parsed),
// and none of the variables that would point git at another repository. A run that passes
// its deadline is killed with its process group.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

struct GitOutcome {
  int exitCode = -1;  // -1: killed by a signal
  std::string output;
  std::string errors;
};

class GitCommand {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  using TextSink = std::function<void(std::string_view)>;
  static constexpr size_t kMaximumOutputBytes = size_t{1} << 30;

  // `git <settings> <arguments>` in `directory` (empty: the current one).
  static std::vector<std::string> argv(const std::vector<std::string>& arguments);
  static std::vector<std::string> environment();
  // Settings that make a lazy fetch of a missing object fail at once instead of fetching
  // it alone: for commands that must only read what the store holds.
  static std::vector<std::string> withoutLazyFetch(std::vector<std::string> arguments);

  // Runs to the end, feeding `input` and collecting the output; `errorText`, when given,
  // sees standard error as it arrives. Throws GitFailure when the deadline passes or the
  // output is over kMaximumOutputBytes.
  static GitOutcome run(const std::string& directory, const std::vector<std::string>& arguments, Deadline deadline,
                        std::string_view input = {}, const TextSink& errorText = {});
  // run(), and a GitFailure whose summary is `summary` when git does not exit with 0.
  static std::string check(const std::string& summary, const std::string& directory,
                           const std::vector<std::string>& arguments, Deadline deadline, std::string_view input = {},
                           const TextSink& errorText = {});
  // The last non-empty line of git's standard error, for one-line summaries.
  static std::string lastLine(std::string_view text);
};

}  // namespace velmora::host
