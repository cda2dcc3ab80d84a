// ChildProcess: one program (git, ssh) started from an argument vector, never through a
// shell, in a session of its own: killed with everything it started (its process group),
// and with no controlling terminal for anything to prompt on.
//
// Its standard input is /dev/null unless asked for; then it is one end of a Unix socket
// pair, so that writing to a child that went away fails with EPIPE instead of raising
// SIGPIPE in this process (sends pass MSG_NOSIGNAL). Standard output and error are pipes.
// The destructor kills a child that is still running and reaps it.
//
// Not copyable; belongs to one thread at a time.
//
//   ChildProcess child({"git", "cat-file", "--batch"}, {}, directory, {.input = true});
//   writeAll(child.input(), "HEAD\n", deadline);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

class ChildProcess {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  struct Streams {
    bool input = false;
    bool output = true;
    bool error = true;
  };

  // `environment` holds NAME=VALUE entries that replace or add to this process's, and
  // NAME alone for one to remove. Throws std::system_error when the program cannot start.
  ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               const std::string& workingDirectory, Streams streams);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The host is stopping: every child running is killed with its group, so that the work
  // waiting on one ends at once rather than at its deadline, and no new one starts (the
  // constructor throws std::runtime_error) until startAgain(). For the whole process.
  static void endAll();
  static void startAgain();
  int input() const { return input_; }
  int output() const { return output_; }
  int error() const { return error_; }
  void closeInput();
  void closeOutput();
  void closeError();

  // The wait status once the child ended, without waiting; nothing while it runs.
  std::optional<int> poll();
  // Waits until the child ends or `deadline` passes; then it is killed and nothing is
  // returned.
  std::optional<int> wait(Deadline deadline);
  // SIGKILL to the child's process group, then reaps the child.
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
};

// Writes all of `bytes` to a descriptor before `deadline`; false when the peer went away
// or the deadline passed.
bool writeAll(int fd, std::string_view bytes, ChildProcess::Deadline deadline);
// Milliseconds left until `deadline` for poll(2), at least 0 and at most a minute.
int millisecondsUntil(ChildProcess::Deadline deadline);

}  // namespace velmora::host
