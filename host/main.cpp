// lumatrove: the host application that keeps git repositories available on demand under
// ~/Lumatrove, and its command line.
//
//   lumatrove add URL [--as OWNER/NAME]      lumatrove keep|free|refresh|prepare ID
//   lumatrove remove ID                      lumatrove url URL      (the action URL handler's)
//   lumatrove list                           lumatrove serve [--mount-root DIR] [--no-mount]
//   lumatrove status [ID]                    lumatrove start [--mount-root DIR] [--no-mount]
//   lumatrove stop
//
// Every command but serve and start is one request to the running host over its control
// socket. Exit status: 0 done, 1 refused or failed, 2 a command line that is not
// understood, 3 no host runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/HostDaemon.h"
#include "platform/ServiceManagerNotice.h"
#include "host/control/ControlAnswerText.h"
#include "host/control/ControlClient.h"
#include "velmora/Version.h"

extern char** environ;

namespace {

using velmora::host::ControlAnswer;
using velmora::host::ControlAnswerText;
using velmora::host::ControlClient;
using velmora::host::ControlRequest;
using velmora::host::HostDaemon;
using velmora::host::HostOptions;
using namespace std::chrono_literals;

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotRunning = 3;

// Adding clones the remote's tree; everything else is answered at once and goes on in the
// host, which reports through the status file.
constexpr std::chrono::milliseconds kAddBound = 120s;
constexpr std::chrono::milliseconds kRequestBound = 20s;
// `start` returns once the new host answers, or gives up after this.
constexpr std::chrono::milliseconds kStartBound = 20s;
// `stop` returns once the host no longer answers, or says that it still does after this.
constexpr std::chrono::milliseconds kStopBound = 30s;

const char* kNotRunning = "lumatrove is not running (start it with: lumatrove start)";

int fail(const std::string& message, int status = kExitRefused) {
  std::cerr << "lumatrove: " << message << std::endl;
  return status;
}

std::optional<std::string> controlSocket(std::string& error) {
  try {
    return HostOptions::fromEnvironment().controlSocket();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// The text a command prints on success: list and status as a table or block from the
// answer's data, every other command its message.
std::string successText(const ControlRequest& request, const ControlAnswer& answer) {
  std::optional<std::string> text;
  if (request.command == "list" || (request.command == "status" && !request.id)) {
    text = ControlAnswerText::repositoryTable(answer.data);
  } else if (request.command == "status") {
    text = ControlAnswerText::repositoryBlock(answer.data);
  }
  if (text) return *text;
  if (answer.message.empty()) return "";
  return answer.message.back() == '\n' ? answer.message : answer.message + "\n";
}

int sendToHost(const ControlRequest& request) {
  std::string error;
  auto socket = controlSocket(error);
  if (!socket) return fail(error);
  std::optional<ControlAnswer> answer;
  try {
    answer = ControlClient::send(*socket, request, request.command == "add" ? kAddBound : kRequestBound);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!answer) {
    std::cerr << kNotRunning << std::endl;
    return kExitNotRunning;
  }
  if (!answer->ok) return fail(answer->message);
  std::cout << successText(request, *answer) << std::flush;
  return 0;
}

// serve: the host in the foreground until SIGINT, SIGTERM or a stop command.
int serve(const std::optional<std::string>& mountRoot, bool noMount, bool replace, bool damageHandOver) {
  // Taken synchronously below; every thread the host starts inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Before the host starts a mount helper or git, which must not inherit the manager's socket.
  velmora::ServiceManagerNotice::take();
  HostOptions options;
  try {
    options = HostOptions::fromEnvironment();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (mountRoot) options.mountRoot = std::filesystem::absolute(*mountRoot).lexically_normal().string();
  if (noMount) options.mount = false;
  options.replace = replace;
  options.damageHandOverForTest = damageHandOver;

  HostDaemon daemon(options);
  try {
    daemon.start();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::cout << "lumatrove serving " << options.mountRoot << " (control socket " << options.controlSocket() << ")"
            << std::endl;
  // A Type=notify unit counts as started once the control socket answers.
  velmora::ServiceManagerNotice::send("READY=1");

  // A stop command ends waitForStop(); it then wakes the signal wait below, so that one
  // thread does the stopping either way.
  std::atomic<bool> signalled{false};
  std::thread stopWaiter([&] {
    daemon.waitForStop();
    if (!signalled) kill(getpid(), SIGTERM);
  });
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  signalled = true;
  try {
    daemon.stop();
  } catch (const std::exception& e) {
    stopWaiter.join();
    return fail(e.what());
  }
  stopWaiter.join();
  std::cout << "lumatrove stopped" << std::endl;
  return 0;
}

std::string stateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && state[0] == '/') return std::string(state) + "/lumatrove";
  const char* home = std::getenv("HOME");
  return std::string(home && home[0] == '/' ? home : "/tmp") + "/.local/state/lumatrove";
}

// The host answers when a list request gets any answer.
bool hostAnswers(const std::string& socket) {
  try {
    return ControlClient::send(socket, ControlRequest{"list", {}, {}, {}}, 2s).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The host's last words in its log, without the program's name.
std::string lastLogLine(const std::string& path) {
  std::ifstream in(path);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = line;
  }
  if (last.starts_with("lumatrove: ")) last.erase(0, 11);
  return last.empty() ? "it said nothing" : last;
}

// start: `lumatrove serve` in a session of its own, its output in the log; returns once the
// control socket answers.
int start(const std::optional<std::string>& mountRoot, bool noMount) {
  std::string error;
  auto socket = controlSocket(error);
  if (!socket) return fail(error);
  if (hostAnswers(*socket)) {
    std::cout << "lumatrove is already running" << std::endl;
    return 0;
  }
  const std::string folder = stateFolder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string log = folder + "/lumatrove.log";
  int logFd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return fail("cannot open the log " + log + ": " + std::strerror(errno));

  std::vector<std::string> arguments{"/proc/self/exe", "serve"};
  if (mountRoot) {
    arguments.push_back("--mount-root");
    arguments.push_back(std::filesystem::absolute(*mountRoot).lexically_normal().string());
  }
  if (noMount) arguments.push_back("--no-mount");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The program as this process runs it, so that the host comes from the same bundle.
  std::error_code unresolved;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", unresolved).string();
  if (unresolved) return fail("cannot find this program: " + unresolved.message());
  argv[0] = self.data();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the terminal's hang-up and the caller's process group do not reach it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(logFd);
  if (spawned != 0) return fail("cannot start " + self + ": " + std::strerror(spawned));

  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // It ended before it answered: its last words say why.
      return fail("the host did not start: " + lastLogLine(log) + " (log: " + log + ")");
    }
    if (hostAnswers(*socket)) {
      std::cout << "lumatrove started (log: " << log << ")" << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(100ms);
  }
  return fail("the host did not answer within " + std::to_string(kStartBound.count() / 1000) +
              " s; it may still be starting (log: " + log + ")");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Keeps git repositories available on demand in ~/Lumatrove."};
  app.set_version_flag("--version", "lumatrove " VELMORA_VERSION);
  app.require_subcommand(1);

  ControlRequest request;
  std::string id;
  std::string url;
  std::string as;
  std::string mountRoot;
  bool noMount = false;
  bool replace = false;
  bool damageHandOver = false;

  auto* add = app.add_subcommand("add", "add a repository by its remote's URL");
  add->add_option("URL", url, "the remote")->required();
  add->add_option("--as", as, "the repository's id OWNER/NAME (default: from the URL)");
  auto* remove = app.add_subcommand("remove", "remove a repository and everything held of it");
  remove->add_option("ID", id, "OWNER/NAME")->required();
  auto* list = app.add_subcommand("list", "list the repositories and their states");
  auto* status = app.add_subcommand("status", "one repository's state, or all of them");
  status->add_option("ID", id, "OWNER/NAME");
  std::vector<CLI::App*> actions;
  for (auto [word, what] : {std::pair{"keep", "keep a repository's contents downloaded"},
                            std::pair{"free", "free the space a repository's downloaded contents take"},
                            std::pair{"refresh", "fetch a repository's remote again"},
                            std::pair{"prepare", "check a repository out as a working tree"}}) {
    auto* action = app.add_subcommand(word, what);
    action->add_option("ID", id, "OWNER/NAME")->required();
    actions.push_back(action);
  }
  auto* urlCommand = app.add_subcommand("url", "carry out an action URL (velmora://action?repo=ID&action=WORD)");
  urlCommand->add_option("URL", url, "the action URL")->required();
  auto* serveCommand = app.add_subcommand("serve", "run the host in the foreground");
  auto* startCommand = app.add_subcommand("start", "run the host in the background");
  for (auto* command : {serveCommand, startCommand}) {
    command->add_option("--mount-root", mountRoot, "the catalogue folder (default ~/Lumatrove)");
    command->add_flag("--no-mount", noMount, "serve without mounting the catalogue");
  }
  serveCommand->add_flag("--replace", replace,
                         "take over from the running host: its mount, open files and socket pass to this one");
  // Tests of a refused hand-over make the running host damage what it hands over.
  serveCommand->add_flag("--damage-hand-over-for-test", damageHandOver)->group("");
  auto* stop = app.add_subcommand("stop", "stop the running host");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  const std::optional<std::string> root = mountRoot.empty() ? std::nullopt : std::optional(mountRoot);
  if (serveCommand->parsed()) return serve(root, noMount, replace, damageHandOver);
  if (startCommand->parsed()) return start(root, noMount);

  if (add->parsed()) {
    request = {"add", std::nullopt, url, as.empty() ? std::nullopt : std::optional(as)};
  } else if (remove->parsed()) {
    request = {"remove", id, std::nullopt, std::nullopt};
  } else if (list->parsed()) {
    request = {"list", std::nullopt, std::nullopt, std::nullopt};
  } else if (status->parsed()) {
    request = {"status", id.empty() ? std::nullopt : std::optional(id), std::nullopt, std::nullopt};
  } else if (urlCommand->parsed()) {
    request = {"url", std::nullopt, url, std::nullopt};
  } else if (stop->parsed()) {
    request = {"stop", std::nullopt, std::nullopt, std::nullopt};
  } else {
    for (auto* action : actions) {
      if (action->parsed()) request = {action->get_name(), id, std::nullopt, std::nullopt};
    }
  }
  if (request.command.empty()) return fail("no command (lumatrove --help lists them)", kExitUsage);
  // An empty argument would be refused by the host as malformed; say so here instead.
  if ((request.id && request.id->empty()) || (request.url && request.url->empty())) {
    return fail("an empty argument is not an id or a URL", kExitUsage);
  }
  int result = sendToHost(request);
  if (result == 0 && request.command == "stop") {
    // Returns once the host is gone, so that a start right after finds the socket free.
    std::string error;
    auto socket = controlSocket(error);
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    while (socket && hostAnswers(*socket)) {
      if (std::chrono::steady_clock::now() >= deadline) return fail("the host still answers after it was asked to stop");
      std::this_thread::sleep_for(100ms);
    }
  }
  return result;
}
