// The `lumatrove` command line and the application's action URL handler, run as programs
// against a control server in the test (the server is what is under test here, not the
// host behind it) or against none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "host/control/ControlClient.h"
#include "host/control/ControlServer.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;

// The programs under test are named by full path in the built application tree, so the PATH given
// to them need not lead there.
const std::string kMacOS = std::string(VELMORA_BINARY_DIR) + "/Velmora.app/Contents/MacOS";
// The whole of stderr, newline included. Tests compare it for equality, so a change of wording or
// a second line in the program fails them.
const std::string kNotRunning = "lumatrove is not running (start it with: lumatrove start)\n";

// A status of -1 means the program could not be spawned or was ended by a signal. An exit code
// lies between 0 and 255, so the two cannot be mixed up.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

using velmora::testing::readFile;

// Each test has a temporary folder of its own, and the programs learn of it only through their
// environment. The meeting point is run/lumatrove/control.sock: serve() listens there, and a
// program finds it through XDG_RUNTIME_DIR. A test that calls neither serve() nor `start`
// therefore runs its commands with no host.
class LumatroveCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kMacOS + "/lumatrove")) << "build the lumatrove target first";
    std::filesystem::create_directories(dir_.file("home"));
    // run() makes this the child's working directory, so it has to exist before the first spawn.
    std::filesystem::create_directories(dir_.file("work"));
  }
  void TearDown() override {
    if (server_) {
      // The server's handler uses lock_ and requests_, which are declared after server_ and so are
      // destroyed before it. Stopping here ends the serving while both still exist.
      server_->stop();
    } else {
      // A host a failed test left running goes too.
      try {
        // Finding nobody to stop is no failure of the test, so an exception from the send is
        // dropped.
        ControlClient::send(dir_.file("run/lumatrove/control.sock"), {"stop", {}, {}, {}}, 5s);
      } catch (const std::exception&) {
      }
    }
  }

  // The program in a bounded run, with the test's home and runtime folders, from dir/work.
  Result run(const std::vector<std::string>& arguments) {
    // This is the child's entire environment, nothing is inherited. With the developer's own XDG
    // variables a command could reach, or stop, a host that is really in use.
    std::vector<std::string> environment = {"HOME=" + dir_.file("home"), "XDG_RUNTIME_DIR=" + dir_.file("run"),
                                            "XDG_STATE_HOME=" + dir_.file("state"),
                                            "XDG_DATA_HOME=" + dir_.file("data"), "PATH=/usr/bin:/bin"};
    // Output goes to files rather than pipes: a long output cannot block the child, and a host
    // left in the background by `start` may keep them open without holding up run(), which waits
    // for the direct child alone.
    const std::string outPath = dir_.file("stdout");
    const std::string errPath = dir_.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty stdin a program that tries to read gets end of file instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Each run reuses the same two files. Without O_TRUNC a short output would be followed by the
    // tail of a longer one from the run before.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A relative path written by the child ends up in dir/work, which is where the test of hostile
    // URLs looks for `pwned`.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.file("work").c_str());
    // argv needs writable char pointers, hence the copy. The pointers lead into these strings, so
    // neither args nor environment may change between here and the spawn.
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    Result result;
    int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. There is no child to wait for, and the
    // untouched result has status -1, which no test expects.
    if (spawned != 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so the deadline is looked at
    // about every 10 ms.
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        // The killed child is still reaped, so no zombie is left. Its status then says it was
        // signalled, which becomes -1 below.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << args[0] << " did not finish within 60 s";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
  }

  Result lumatrove(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kMacOS + "/lumatrove");
    return run(arguments);
  }

  // A control server where the host's would be, answering with `answer` and recording.
  void serve(std::function<ControlAnswer(const ControlRequest&)> answer) {
    // The request is recorded before it is answered, so once a program has exited with its answer,
    // requests() holds it. The lock stays held while `answer` runs: answers are given one at a
    // time, and an `answer` that called requests() would deadlock, as std::mutex is not recursive.
    server_ = std::make_unique<ControlServer>(dir_.file("run/lumatrove/control.sock"),
                                              [this, answer](const ControlRequest& request) {
                                                std::lock_guard guard(lock_);
                                                requests_.push_back(request);
                                                return answer(request);
                                              });
    server_->start();
  }

  std::vector<ControlRequest> requests() {
    // The result is a copy made under the lock, so a test can go through it while the server is
    // still listening.
    std::lock_guard guard(lock_);
    return requests_;
  }

  testing::TemporaryDirectory dir_;
  std::unique_ptr<ControlServer> server_;
  std::mutex lock_;
  std::vector<ControlRequest> requests_;
};

// Status 3 is kept for a missing host, apart from 1 for a refusal by the host and 2 for a command
// line not understood. `stop` is no exception: with nothing to stop it fails too.
TEST_F(LumatroveCommandTest, WithoutAHostEveryCommandSaysSoInOneLine) {
  for (std::vector<std::string> command : {std::vector<std::string>{"list"}, {"status"}, {"status", "o/n"},
                                           {"keep", "o/n"}, {"add", "https://example.org/o/n.git"},
                                           {"url", "velmora://action?repo=o/n&action=keep"}, {"stop"}}) {
    Result r = lumatrove(command);
    EXPECT_EQ(r.status, 3) << command[0];
    EXPECT_EQ(r.err, kNotRunning) << command[0];
    EXPECT_EQ(r.out, "") << command[0];
  }
}

// No host runs here, so a 2 instead of a 3 shows that the arguments are judged before the host is
// looked for. `serve --mount-root` lacks its value; were it accepted, serve would stay in the
// foreground until run() killed it.
TEST_F(LumatroveCommandTest, CommandLinesNotUnderstoodExitWithTwo) {
  for (std::vector<std::string> command : {std::vector<std::string>{}, {"fly"}, {"keep"}, {"keep", "a/b", "c/d"},
                                           {"add"}, {"url"}, {"list", "--bogus"}, {"serve", "--mount-root"}}) {
    Result r = lumatrove(command);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(command) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  Result version = lumatrove({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("lumatrove ")) << version.out;
}

TEST_F(LumatroveCommandTest, CommandsReachTheHostAndPrintItsAnswer) {
  // The server's answers are fixed, so what is tested is how the program prints them. For list and
  // status the message is a marker that must not show up: the expected output is built from the
  // data alone.
  serve([](const ControlRequest& request) {
    if (request.command == "free") return ControlAnswer{false, "o/n is not downloaded", nullptr};
    if (request.command == "list") {
      return ControlAnswer{true, "(the host's own text)",
                           {{"mountRoot", "/home/u/Lumatrove"},
                            {"repositories",
                             {{{"id", "alice/tools"}, {"state", "ready"}, {"pinned", true}, {"downloadedBytes", 1234567}},
                              {{"id", "bob/web"},
                               {"state", "downloading"},
                               {"pinned", false},
                               {"downloadedBytes", 10},
                               {"operation", {{"action", "keep"}, {"status", "running"}, {"completedBlobs", 3}, {"totalBlobs", 10}}}}}}}};
    }
    if (request.command == "status") {
      return ControlAnswer{true, "(the host's own text)",
                           {{"id", "alice/tools"}, {"state", "failed"}, {"pinned", false}, {"url", "https://example.org/alice/tools.git"},
                            {"downloadedBytes", 0},
                            {"lastError", {{"summary", "fetch failed"}, {"details", "fatal: no such remote\nline two"}}}}};
    }
    // The other commands are echoed with the id, or the URL where there is no id: `keep o/n` comes
    // back as "keep o/n", to which the program adds the newline.
    return ControlAnswer{true, request.command + " " + request.id.value_or(request.url.value_or("-")), nullptr};
  });

  Result keep = lumatrove({"keep", "o/n"});
  EXPECT_EQ(keep.status, 0) << keep.err;
  EXPECT_EQ(keep.out, "keep o/n\n");
  EXPECT_EQ(keep.err, "");

  // A refusal goes to stderr with the program's name before the host's message, and the exit
  // status is 1.
  Result refused = lumatrove({"free", "o/n"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "lumatrove: o/n is not downloaded\n");

  Result add = lumatrove({"add", "https://example.org/x/y.git", "--as", "o/n"});
  EXPECT_EQ(add.status, 0) << add.err;
  const std::string url = "velmora://action?repo=o/n&action=refresh";
  Result byURL = lumatrove({"url", url});
  EXPECT_EQ(byURL.status, 0) << byURL.err;
  EXPECT_EQ(byURL.out, "url " + url + "\n");

  Result list = lumatrove({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // A column is as wide as its longest cell plus two spaces: "alice/tools" has 11 characters, so
  // STATE starts after 13. A repository without an operation gets "-", and 3 completed of 10 blobs
  // reads "3 of 10 files".
  EXPECT_EQ(list.out,
            "REPOSITORY   STATE        KEPT  HELD      OPERATION\n"
            "alice/tools  ready        yes   1.2 MB    -\n"
            "bob/web      downloading  no    10 bytes  keep running (3 of 10 files)\n"
            "in /home/u/Lumatrove\n");

  Result status = lumatrove({"status", "alice/tools"});
  EXPECT_EQ(status.status, 0) << status.err;
  // The details of the last error hold a line break, and both of their lines are indented by four
  // spaces below the summary.
  EXPECT_EQ(status.out,
            "alice/tools\n"
            "  state:       failed\n"
            "  kept:        no\n"
            "  remote:      https://example.org/alice/tools.git\n"
            "  held:        0 bytes\n"
            "  operation:   -\n"
            "  last error:  fetch failed\n"
            "    fatal: no such remote\n"
            "    line two\n");

  auto seen = requests();
  // Six runs make six requests, in the order keep, free, add, url, list, status, so no command
  // sends an extra one. The check is fatal because the indexes below depend on it.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].command, "keep");
  EXPECT_EQ(seen[0].id, "o/n");
  EXPECT_EQ(seen[2].command, "add");
  EXPECT_EQ(seen[2].url, "https://example.org/x/y.git");
  // The name given with --as travels in a field of its own beside the URL.
  EXPECT_EQ(seen[2].as, "o/n");
  EXPECT_EQ(seen[3].url, url);
  EXPECT_EQ(seen[5].id, "alice/tools");
}

// start, serve and stop with the real host behind the socket, without mounting: the
// command line's part of its life (the host's own behaviour is tested with it).
TEST_F(LumatroveCommandTest, StartRunsOneHostInTheBackgroundUntilStop) {
  Result started = lumatrove({"start", "--no-mount"});
  ASSERT_EQ(started.status, 0) << started.err;
  // The log's place follows from XDG_STATE_HOME, which run() sets to dir/state.
  const std::string log = dir_.file("state/lumatrove/lumatrove.log");
  EXPECT_EQ(started.out, "lumatrove started (log: " + log + ")\n");
  EXPECT_TRUE(std::filesystem::exists(log));

  Result list = lumatrove({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Starting twice is a success with nothing to do, whereas a second `serve` is an error, since it
  // was asked to be the host itself and cannot.
  Result again = lumatrove({"start", "--no-mount"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "lumatrove is already running\n");
  Result second = lumatrove({"serve", "--no-mount"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("lumatrove is already running"), std::string::npos) << second.err;

  Result stop = lumatrove({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  // stop returns once the host is gone.
  Result after = lumatrove({"list"});
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.err, kNotRunning);
}

// The program is spawned by hand because run() returns only after the child has exited, and here
// it must live on while it is polled and then signalled by its pid.
TEST_F(LumatroveCommandTest, ServeStopsCleanlyOnSIGTERM) {
  const std::string program = kMacOS + "/lumatrove";
  std::vector<std::string> environment = {"HOME=" + dir_.file("home"), "XDG_RUNTIME_DIR=" + dir_.file("run"),
                                          "XDG_DATA_HOME=" + dir_.file("data"), "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program, "serve", "--no-mount"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir_.file("serve.out");
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions are carried out in order. Placed before the open, this would copy the test's own
  // stdout to the child's stderr instead of serve.out.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (lumatrove({"list"}).status != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  // The loop ends on success or at the deadline alike; one more `list` tells which it was.
  ASSERT_EQ(lumatrove({"list"}).status, 0) << readFile(out);
  kill(pid, SIGTERM);
  int status = 0;
  const auto stopBy = std::chrono::steady_clock::now() + 30s;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > stopBy) {
      // FAIL returns from the test, so the child is killed and reaped first.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "serve did not stop within 30 s of SIGTERM: " << readFile(out);
    }
    std::this_thread::sleep_for(20ms);
  }
  // Without a handler SIGTERM would end the process by signal, which WIFEXITED tells apart from a
  // real exit with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(out);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("run/lumatrove/control.sock")));
}

// The handler as the application tree has it, copied beside a `lumatrove` of the test's
// choosing: the real one, or a stand-in script that records how it was run.
class LumatroveURLHandlerTest : public LumatroveCommandTest {
 protected:
  void SetUp() override {
    // The base makes the home and work folders and checks that the programs were built. An
    // override replaces it, so it has to be called by name.
    LumatroveCommandTest::SetUp();
    std::filesystem::create_directories(dir_.file("app"));
    std::filesystem::copy_file(kMacOS + "/velmora-url-handler", handler());
  }

  std::string handler() const { return dir_.file("app/velmora-url-handler"); }

  // The handler uses the `lumatrove` in its own folder. There is none until a test calls this or
  // useUnstartableLumatrove(), and a test calls just one of them, as both make the same path.
  void useRealLumatrove() { std::filesystem::create_symlink(kMacOS + "/lumatrove", dir_.file("app/lumatrove")); }

  // A lumatrove with no host behind it that cannot start one either.
  void useUnstartableLumatrove() {
    // Every run of the script adds its arguments as one line to `invocations`, so the file tells
    // what was run and in which order, and its absence that nothing was. `start` fails with 1,
    // everything else with the 3 of a missing host.
    const std::string script = dir_.file("app/lumatrove");
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$*\" >> '" << dir_.file("invocations") << "'\n"
                             "case $1 in\n"
                             "  start) echo 'lumatrove: the host did not start: no FUSE here' >&2; exit 1 ;;\n"
                             "  *) echo 'lumatrove is not running (start it with: lumatrove start)' >&2; exit 3 ;;\n"
                             "esac\n";
    // A file made by ofstream is not executable. The stream was a temporary, closed at the end of
    // its statement, so the script is complete by now.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
};

TEST_F(LumatroveURLHandlerTest, HandsTheURLToTheRunningHostAndExitsWithItsAnswer) {
  useRealLumatrove();
  serve([](const ControlRequest& request) {
    // The answer depends on the URL alone, so the two runs below show both outcomes: keep is
    // accepted, free refused.
    bool keep = request.url && request.url->ends_with("action=keep");
    return ControlAnswer{keep, keep ? "keeping" : "o/n is not downloaded", nullptr};
  });
  Result kept = run({handler(), "velmora://action?repo=o/n&action=keep"});
  EXPECT_EQ(kept.status, 0) << kept.err;
  Result refused = run({handler(), "velmora://action?repo=o/n&action=free"});
  EXPECT_EQ(refused.status, 1);
  // The message is the one `lumatrove` prints, with nothing added by the handler.
  EXPECT_EQ(refused.err, "lumatrove: o/n is not downloaded\n");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, "url");
  EXPECT_EQ(seen[0].url, "velmora://action?repo=o/n&action=keep");
}

TEST_F(LumatroveURLHandlerTest, WithNoHostAndNoWayToStartOneSaysSoInOneLine) {
  useUnstartableLumatrove();
  Result r = run({handler(), "velmora://action?repo=o/n&action=keep"});
  EXPECT_EQ(r.status, 3);
  // The reason is what `start` wrote to stderr without its "lumatrove: " prefix, joined to the
  // handler's own text so that it stays one line.
  EXPECT_EQ(r.err, "velmora-url-handler: lumatrove is not running and could not be started: the host did not start: "
                   "no FUSE here\n");
  // It asked, tried to start a host, and did not go on to the action.
  EXPECT_EQ(readFile(dir_.file("invocations")), "url velmora://action?repo=o/n&action=keep\nstart\n");
}

TEST_F(LumatroveURLHandlerTest, HostileOrMalformedURLsAreRefusedWithoutRunningAnything) {
  // With this script beside the handler, a URL that slipped through would leave a trace in
  // `invocations`.
  useUnstartableLumatrove();
  const std::string valid = "velmora://action?repo=o/n&action=keep";
  // Besides broken URLs there are shell constructs, a name of 101 characters, and arguments that
  // are no URL at all: "--help" is refused like the rest, not taken as an option. The last case
  // puts a valid URL first, so the handler must check all of them before it acts on one.
  const std::vector<std::vector<std::string>> cases = {
      {"https://example.org/?repo=o/n&action=keep"},
      {"velmora://other?repo=o/n&action=keep"},
      {"velmora://action/?repo=o/n&action=keep"},
      {"velmora://action?action=keep&repo=o/n"},
      {"velmora://action?repo=o/n&action=keep&extra=1"},
      {"velmora://action?repo=o/n&extra=1&action=keep"},
      {"velmora://action?repo=o/n&action=keep&action=free"},
      {"velmora://action?repo=o/n&action=keep#top"},
      {"velmora://action?repo=o/n&action=delete"},
      {"velmora://action?repo=o/n&action="},
      {"velmora://action?repo=&action=keep"},
      {"velmora://action?repo=../n&action=keep"},
      {"velmora://action?repo=o/..&action=keep"},
      {"velmora://action?repo=../../etc&action=keep"},
      {"velmora://action?repo=o/n/x&action=keep"},
      {"velmora://action?repo=o%2Fn&action=keep"},
      {"velmora://action?repo=o/n;touch${IFS}pwned&action=keep"},
      {"velmora://action?repo=o/$(touch pwned)&action=keep"},
      {"velmora://action?repo=o/`touch pwned`&action=keep"},
      {"velmora://action?repo=o/n&action=keep|touch pwned"},
      {"velmora://action?repo=o/n&action=keep\ntouch pwned"},
      {"velmora://action?repo=o/" + std::string(101, 'n') + "&action=keep"},
      {"--help"},
      {""},
      {valid, "velmora://action?repo=o/n&action=keep;touch pwned"},  // one bad URL stops them all
  };
  for (const auto& urls : cases) {
    // No shell stands between the test and the handler, so `$(...)`, backquotes and `;` arrive
    // exactly as written, and only the handler or something it runs could expand them.
    std::vector<std::string> arguments{handler()};
    arguments.insert(arguments.end(), urls.begin(), urls.end());
    Result r = run(arguments);
    EXPECT_EQ(r.status, 2) << urls.back();
    EXPECT_TRUE(r.err.starts_with("velmora-url-handler: not an action URL: ")) << r.err;
    // One case has a newline inside the URL. Printed raw in the message, it would make a second
    // line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("invocations"))) << readFile(dir_.file("invocations"));
  // The child runs in dir/work, so a `touch pwned` that was carried out would have left its file
  // here.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("work/pwned")));
}

}  // namespace
}  // namespace velmora::host
