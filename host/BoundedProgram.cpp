#include "host/BoundedProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velmora::host {

BoundedProgram::Result BoundedProgram::run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  if (arguments.empty()) throw std::runtime_error("no program to run");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a timeout kills what it started too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawnError = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);

  Result result;
  if (spawnError != 0) {
    ::close(pipeFds[0]);
    result.output = "cannot run " + arguments[0] + ": " + std::strerror(spawnError);
    return result;
  }

  // Read until the pipe closes (the program and whatever inherited its output are done)
  // or the deadline passes. A program that detaches keeps no descriptor of the pipe.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd entry{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      // The program may have exited while a detached child of its own keeps the pipe.
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid = -1;
        break;
      }
      continue;
    }
    const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (result.output.size() < kMaximumOutput) {
      result.output.append(buffer, std::min<size_t>(static_cast<size_t>(count), kMaximumOutput - result.output.size()));
    }
  }
  ::close(pipeFds[0]);
  if (pid > 0) {
    if (result.timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    // After the pipe closed the exit is near; a last bound keeps a stuck program from
    // holding the caller.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (result.timedOut) result.exitCode = -1;
        return result;
      }
      if (done < 0 && errno != EINTR) return result;
      if (attempt == 100) {
        ::kill(-pid, SIGKILL);
        result.timedOut = true;
      }
      ::usleep(20000);
    }
  }
  return result;
}

}  // namespace velmora::host
