// Test helpers for `velmora-finder serve`: the real binary started on a socket of the
// test's own (ServeProcess), and a file-manager client speaking the line protocol over
// that socket (LineClient). Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing {

inline const std::string kFinderApp = std::string(VELMORA_BINARY_DIR) + "/Velmora.app";
inline const std::string kFinderBinary =
    kFinderApp + "/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder";

// Connects to a Unix socket; -1 when nothing answers.
inline int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class LineClient {
 public:
  explicit LineClient(int fd) : fd_(fd) {}
  explicit LineClient(const std::string& socketPath) : fd_(connectUnix(socketPath)) {}
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }

  // Writes all of it; false when the service closed the connection.
  bool send(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool sendLine(const std::string& line) { return send(line + "\n"); }

  // The next line without its "\n"; nothing at the end of the stream or after the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto newline = buffer_.find('\n', start_);
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(start_, newline - start_);
        start_ = newline + 1;
        return line;
      }
      // Lines are cut by advancing start_; what was handed out goes before the next read.
      buffer_.erase(0, start_);
      start_ = 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // True when the service closes the connection (what is still unread is discarded).
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) readLine(std::chrono::milliseconds(200));
    return ended_;
  }

  // The greeting exchange; returns the service's lines up to the end of the directory set
  // (the greeting, the badges' labels, the set).
  std::vector<std::string> greet() {
    std::vector<std::string> lines;
    if (!sendLine("VELMORA-FINDER 1")) return lines;
    if (auto line = readLine()) lines.push_back(*line);
    while (lines.size() == 1 || lines.back().starts_with("label\t")) {
      auto line = readLine();
      if (!line) return lines;
      lines.push_back(*line);
    }
    if (lines.back().starts_with("directories\t")) {
      int count = std::stoi(lines.back().substr(12));
      for (int i = 0; i < count; ++i) {
        if (auto line = readLine()) lines.push_back(*line);
      }
    }
    return lines;
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;  // buffer_[start_..] is not handed out yet
  bool ended_ = false;
};

// `velmora-finder ... serve` in the background, stopped with SIGTERM on destruction.
class ServeProcess {
 public:
  // `arguments` follow the binary; `environment` replaces the environment. `listenFd`, if
  // given, becomes the child's descriptor 3 (socket activation).
  ServeProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
               const std::string& logPath, int listenFd = -1, const std::string& program = kFinderBinary) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (listenFd >= 0) posix_spawn_file_actions_adddup2(&actions, listenFd, 3);
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), program);
    std::vector<std::string> env = environment;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServeProcess() { stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits (bounded) until a connection to the socket succeeds.
  bool waitUntilListening(const std::string& socketPath) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = connectUnix(socketPath);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The exit status once it ended (within the timeout), else nothing.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!status_) return std::nullopt;
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }

  // SIGTERM, then the exit status (SIGKILL after 30 seconds); again the same status when
  // it was stopped before.
  std::optional<int> stop() {
    if (pid_ <= 0) return stopped_;
    if (!exited()) ::kill(pid_, SIGTERM);
    auto status = waitForExit();
    if (!status) {
      ::kill(pid_, SIGKILL);
      status = waitForExit();
    }
    pid_ = -1;
    stopped_ = status;
    return status;
  }

 private:
  bool exited() {
    if (status_) return true;
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;   // as waitpid gave it
  std::optional<int> stopped_;  // the exit status stop() returned
};

}  // namespace velmora::testing

namespace velmora::testing {

// Runs a program to its end with the given environment; its exit status, or -1. Its
// standard error goes to `errorPath` when one is given.
inline int runToEnd(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                    const std::string& errorPath = "") {
  std::vector<std::string> args = arguments;
  std::vector<std::string> env = environment;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!errorPath.empty()) posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace velmora::testing
