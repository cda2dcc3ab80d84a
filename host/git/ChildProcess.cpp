#include "host/git/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora::host {

namespace {

// The groups of the children running, for endAll().
std::mutex runningMutex;
std::set<pid_t> running;
bool ended = false;  // guarded by runningMutex

// The program's path as execvp would find it, looked up before fork (the search
// allocates, which the child between fork and exec must not).
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= directories.size()) {
    const size_t end = std::min(directories.find(':', start), directories.size());
    const std::string directory = end > start ? directories.substr(start, end - start) : ".";
    const std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const std::string& change : changes) {
    const size_t equals = change.find('=');
    if (equals == std::string::npos) {
      variables.erase(change);
    } else {
      variables[change.substr(0, equals)] = change.substr(equals + 1);
    }
  }
  std::vector<std::string> result;
  result.reserve(variables.size());
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

int millisecondsUntil(ChildProcess::Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
}

bool writeAll(int fd, std::string_view bytes, ChildProcess::Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == ENOTSOCK) {
      // A pipe or file: plain write; the descriptor is blocking only when the caller made it so.
      const ssize_t written = ::write(fd, bytes.data(), bytes.size());
      if (written > 0) {
        bytes.remove_prefix(static_cast<size_t>(written));
        continue;
      }
      if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
    } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd waiting{fd, POLLOUT, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) < 0 && errno != EINTR) return false;
  }
  return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                           const std::string& workingDirectory, Streams streams) {
  if (arguments.empty()) throw std::invalid_argument("no program to run");
  int inputPair[2] = {-1, -1};
  int outputPipe[2] = {-1, -1};
  int errorPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fds : {inputPair, outputPipe, errorPipe}) {
      closeQuietly(fds[0]);
      closeQuietly(fds[1]);
    }
  };
  if (streams.input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inputPair) != 0) throwErrno("socketpair");
  if (streams.output && ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    closeAll();
    throwErrno("pipe");
  }
  if (streams.error && ::pipe2(errorPipe, O_CLOEXEC) != 0) {
    closeAll();
    throwErrno("pipe");
  }

  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> merged = mergedEnvironment(environment);
  std::vector<char*> envp;
  for (const std::string& entry : merged) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string program = resolveProgram(arguments[0]);

  // fork and exec rather than posix_spawn, for the one setting posix_spawn cannot make: the
  // umask. The file service of this process runs with none (it applies the modes its
  // clients ask for exactly), but what git writes (a checkout, its store) must get the
  // usual 022. Between fork and exec the child makes only async-signal-safe calls; a
  // failure to start reaches the parent through `report`.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    closeAll();
    throwErrno("pipe");
  }
  const int standard[3] = {streams.input ? inputPair[1] : -1, streams.output ? outputPipe[1] : -1,
                           streams.error ? errorPipe[1] : -1};
  const char* directory = workingDirectory.empty() ? nullptr : workingDirectory.c_str();
  std::unique_lock runningLock(runningMutex);
  if (ended) {
    runningLock.unlock();
    closeAll();
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("not starting " + arguments[0] + ": the host is stopping");
  }
  pid_ = ::fork();
  if (pid_ > 0) running.insert(pid_);
  runningLock.unlock();
  if (pid_ == 0) {
    // Its own session: a group of its own, so that a deadline kills git's helpers with it,
    // and no controlling terminal, so that nothing it starts (ssh) can stop to prompt.
    ::setsid();
    for (int signal : {SIGPIPE, SIGINT, SIGTERM}) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(022);
    for (int fd = 0; fd < 3; ++fd) {
      const int source = standard[fd] >= 0 ? standard[fd] : ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0 || ::dup2(source, fd) < 0) break;
    }
    if (directory == nullptr || ::chdir(directory) == 0) ::execve(program.c_str(), argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t sent = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(report[1]);
  int failure = pid_ < 0 ? forkError : 0;
  if (pid_ > 0) {
    int error = 0;
    ssize_t got;
    do {
      got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == sizeof error) {
      failure = error;
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ::close(report[0]);
  closeQuietly(inputPair[1]);
  closeQuietly(outputPipe[1]);
  closeQuietly(errorPipe[1]);
  if (failure != 0) {
    {
      std::lock_guard lock(runningMutex);
      running.erase(pid_);
    }
    pid_ = -1;
    closeAll();
    throw std::system_error(failure, std::generic_category(), "cannot start " + arguments[0]);
  }
  input_ = inputPair[0];
  output_ = outputPipe[0];
  error_ = errorPipe[0];
  for (int fd : {output_, error_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

ChildProcess::~ChildProcess() {
  closeQuietly(input_);
  closeQuietly(output_);
  closeQuietly(error_);
  if (!status_) kill();
  std::lock_guard lock(runningMutex);
  running.erase(pid_);
}

void ChildProcess::closeInput() { closeQuietly(input_); }
void ChildProcess::closeOutput() { closeQuietly(output_); }
void ChildProcess::closeError() { closeQuietly(error_); }

std::optional<int> ChildProcess::poll() {
  if (status_ || pid_ < 0) return status_;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) status_ = status;
  return status_;
}

std::optional<int> ChildProcess::wait(Deadline deadline) {
  // The child's end is waited for on a descriptor that becomes readable when it ends, so
  // the caller goes on at that moment: a first read waits for two children in a row, and
  // a sleep between looks at its status cost it a millisecond or more each. The child is
  // not reaped yet, so its number cannot have gone to another process.
  if (!poll()) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (ended >= 0) {
      while (!poll() && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{ended, POLLIN, 0};
        if (::poll(&waiting, 1, millisecondsUntil(deadline)) < 0 && errno != EINTR) break;
      }
      ::close(ended);
    }
  }
  // Where there is no such descriptor (an older kernel), the status is looked at in
  // growing pauses.
  auto pause = std::chrono::milliseconds(1);
  while (!poll()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      return std::nullopt;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return status_;
}

void ChildProcess::endAll() {
  std::lock_guard lock(runningMutex);
  ended = true;
  for (pid_t group : running) ::kill(-group, SIGKILL);
}

void ChildProcess::startAgain() {
  std::lock_guard lock(runningMutex);
  ended = false;
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  // The group goes even when its leader already ended: its helpers may still run.
  ::kill(-pid_, SIGKILL);
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
}

}  // namespace velmora::host
