/*
 * Runs git as a child process and collects what it prints. argv() and environment() build the
 * fixed settings, and run() feeds standard input and drains both output pipes in one poll loop, so
 * that neither side blocks the other. run() hands back any exit code as an outcome, while check()
 * turns a code other than 0 into a GitFailure. Commands that must not download pass their
 * arguments through withoutLazyFetch() first.
 */
#include "host/git/GitCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/git/ChildProcess.h"
#include "host/git/GitRepository.h"

namespace velmora::host {

namespace {

// For error details only: the settings argv() adds are left out, and nothing is quoted.
std::string describe(const std::vector<std::string>& arguments) {
  std::string text = "git";
  for (const std::string& argument : arguments) text += " " + argument;
  return text;
}

}  // namespace

std::vector<std::string> GitCommand::argv(const std::vector<std::string>& arguments) {
  // The first setting refuses all transports and the next ones allow four again. "-c" is a global
  // option, so the settings stand before the subcommand in `arguments`.
  std::vector<std::string> result = {
      "git",
      "-c", "protocol.allow=never",
      "-c", "protocol.https.allow=always",
      "-c", "protocol.ssh.allow=always",
      "-c", "protocol.git.allow=always",
      "-c", "protocol.file.allow=always",
      "-c", "protocol.version=2",
      "-c", "submodule.recurse=false",
      "-c", "core.hooksPath=/dev/null",
      "-c", "credential.interactive=false",
  };
  result.insert(result.end(), arguments.begin(), arguments.end());
  return result;
}

std::vector<std::string> GitCommand::withoutLazyFetch(std::vector<std::string> arguments) {
  // Later settings win: the promisor fetch git would start finds no transport allowed.
  const std::vector<std::string> refusals = {
      "-c", "protocol.https.allow=never", "-c", "protocol.ssh.allow=never",
      "-c", "protocol.git.allow=never",   "-c", "protocol.file.allow=never",
  };
  // Placed in front of the subcommand but behind argv()'s own settings, so git sees "always" first
  // and "never" last.
  arguments.insert(arguments.begin(), refusals.begin(), refusals.end());
  return arguments;
}

std::vector<std::string> GitCommand::environment() {
  // An entry with "=" sets a variable; a bare name removes it from the inherited environment.
  std::vector<std::string> result = {
      "GIT_TERMINAL_PROMPT=0", "GCM_INTERACTIVE=never", "LC_ALL=C", "LANGUAGE",
      // Nothing of the caller's may point git at another repository or object store.
      "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
      "GIT_PROTOCOL", "GIT_ALLOW_PROTOCOL", "GIT_ASKPASS=", "SSH_ASKPASS",
      // ssh asks for nothing: with no terminal (ChildProcess) and no askpass program it
      // fails instead. Its command is left to the user (GIT_SSH_COMMAND, core.sshCommand,
      // GIT_SSH), which a default GIT_SSH_COMMAND here would override.
      "SSH_ASKPASS_REQUIRE=never",
  };
  return result;
}

GitOutcome GitCommand::run(const std::string& directory, const std::vector<std::string>& arguments, Deadline deadline,
                           std::string_view input, const TextSink& errorText) {
  ChildProcess child(argv(arguments), environment(), directory, {.input = !input.empty()});
  GitOutcome outcome;
  size_t inputSent = 0;
  if (child.input() >= 0) {
    // Fed alongside the reading below, so that a child answering while it reads never
    // blocks on a full pipe.
    ::fcntl(child.input(), F_SETFL, ::fcntl(child.input(), F_GETFL) | O_NONBLOCK);
  }
  // The child is killed before the message is built; the caller throws what this returns.
  auto fail = [&](const std::string& summary) -> GitFailure {
    child.kill();
    return GitFailure(summary, describe(arguments) + ": " + summary + "\n" + outcome.errors);
  };
  char buffer[65536];
  std::optional<std::chrono::steady_clock::time_point> endedAt;
  while (child.output() >= 0 || child.error() >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) throw fail("git took too long");
    pollfd fds[3];
    nfds_t count = 0;
    if (child.output() >= 0) fds[count++] = {child.output(), POLLIN, 0};
    if (child.error() >= 0) fds[count++] = {child.error(), POLLIN, 0};
    if (child.input() >= 0) fds[count++] = {child.input(), POLLOUT, 0};
    // A short timeout: the child's own end is noticed although a helper it left behind
    // keeps a pipe open.
    const int ready = ::poll(fds, count, std::min(millisecondsUntil(deadline), 100));
    if (ready < 0 && errno != EINTR) throw fail("poll failed");
    // After a timeout or a signal `revents` says nothing, hence the check of `ready`.
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.input()) {
        const ssize_t sent = ::send(child.input(), input.data() + inputSent, input.size() - inputSent,
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) inputSent += static_cast<size_t>(sent);
        // Closing tells git that its input is complete. When git went away instead, the loop still
        // reads what it printed, and the exit code decides.
        if ((sent < 0 && errno != EAGAIN && errno != EINTR) || inputSent == input.size()) child.closeInput();
        continue;
      }
      const bool isOutput = fds[i].fd == child.output();
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        std::string& sink = isOutput ? outcome.output : outcome.errors;
        // The limit holds for output and errors separately, and is checked before the piece is
        // appended.
        if (sink.size() + static_cast<size_t>(got) > kMaximumOutputBytes) throw fail("git's output is too large");
        sink.append(buffer, static_cast<size_t>(got));
        if (!isOutput && errorText) errorText(std::string_view(buffer, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        isOutput ? child.closeOutput() : child.closeError();
      }
    }
    if (!endedAt && child.poll()) endedAt = std::chrono::steady_clock::now();
    // Once git itself ended, a helper holding a pipe open gets two more seconds; then reading
    // stops with what has arrived.
    if (endedAt && std::chrono::steady_clock::now() - *endedAt > std::chrono::seconds(2)) break;
  }
  // Both pipes can close before git exits, so its end is still waited for, within the same
  // deadline.
  const std::optional<int> status = child.wait(deadline);
  if (!status) throw fail("git took too long");
  outcome.exitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return outcome;
}

std::string GitCommand::check(const std::string& summary, const std::string& directory,
                              const std::vector<std::string>& arguments, Deadline deadline, std::string_view input,
                              const TextSink& errorText) {
  GitOutcome outcome = run(directory, arguments, deadline, input, errorText);
  if (outcome.exitCode != 0) {
    const std::string reason = lastLine(outcome.errors);
    throw GitFailure(reason.empty() ? summary : summary + ": " + reason,
                     describe(arguments) + " exited with " + std::to_string(outcome.exitCode) + "\n" + outcome.errors);
  }
  // A member of a local is not moved on return by itself; without the move up to a gigabyte would
  // be copied.
  return std::move(outcome.output);
}

// "warning: a\nfatal: b\n\n" gives "fatal: b". At most 300 bytes are kept, and blank text gives an
// empty string.
std::string GitCommand::lastLine(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find_last_not_of("\r\n \t");
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    const size_t start = text.find_last_of("\r\n");
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    if (!line.empty()) return std::string(line.substr(0, 300));
  }
  return {};
}

}  // namespace velmora::host
