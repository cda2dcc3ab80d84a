// velmora-finder end to end: the installed binary on a real status file and directory
// tree, with the application's registry and URL handler of the build's application tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/FinderStatusFixture.h"
#include "tests/support/TemporaryDirectory.h"

// Runs the built velmora-finder binary as a child process and compares its exit status, output and
// side effects with fixed expectations. Most tests go through run, which puts the binary's path in
// front and hands over to runProgram; that spawns the child, waits for it and reads back the
// captured streams. The watch test calls spawn directly, because it must read while the child is
// still running. The fixture's temporary directory ties the steps together: it holds the status
// file, the folders named in commands, the child's home and data directories and the action log.
extern char** environ;

namespace velmora {
namespace {

const std::string kApp = std::string(VELMORA_BINARY_DIR) + "/Velmora.app";
// Built from kApp during static initialization, so it has to stay below it.
const std::string kBinary = kApp + "/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder";

// The status stays -1 when the child could not be started or did not exit normally, so a check for
// 0, 1 or 2 fails in both cases.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// GoogleTest constructs a new fixture for each test, so a registration, action log or changed
// status file does not carry over into the next one.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kBinary)) << "build the velmora-finder target first: " << kBinary;
    for (const char* d : {"m/alice/tools/src", "m/bob/web", "v/carol/docs", "co/dave"}) {
      std::filesystem::create_directories(dir_.file(d));
    }
    writeStatus("ready");
  }

  void writeStatus(const std::string& aliceState) { testing::writeFinderStatus(dir_, aliceState); }

  // Runs a program with the test's environment, in the temporary directory.
  Result run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kBinary);
    return runProgram(arguments);
  }

  Result runProgram(const std::vector<std::string>& arguments) {
    std::string outPath = dir_.file("stdout");
    std::string errPath = dir_.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes take the output: the child cannot block on a full pipe while the
    // parent sits in waitpid. O_TRUNC matters because tests call this repeatedly, and a shorter
    // output would otherwise keep the tail of the previous one.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    pid_t pid = spawn(arguments, &actions);
    posix_spawn_file_actions_destroy(&actions);
    Result result;
    if (pid < 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit; a child killed by a signal is reported
    // as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
  }

  pid_t spawn(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions) {
    // This is the child's whole environment; nothing is inherited from the test process. Home,
    // data directory and action log all lie in the temporary directory, so velmora-register and a
    // later action in the same test see the same state.
    std::vector<std::string> environment = {"HOME=" + dir_.file("home"), "XDG_DATA_HOME=" + dir_.file("data"),
                                            "VELMORA_ACTION_LOG=" + dir_.file("actions.log"), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv;
    // argv needs writable char pointers, hence the copy. The pointers lead into the strings
    // themselves, so neither vector may grow or go away before posix_spawn returns.
    std::vector<std::string> args = arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, and takes args[0] as a path
    // without searching PATH.
    if (posix_spawn(&pid, args[0].c_str(), actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened reads as an empty string, so a missing action log shows up as a
    // failed comparison.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TemporaryDirectory dir_;
};

TEST_F(HostTest, PrintsBadges) {
  // Each output line is the argument exactly as given, the badge name and its label, separated by
  // tabs. m/alice is merely the parent of a repository, so it gets "-" and an empty label, as does
  // a path that does not exist.
  auto r = run({"--status", "status.json", "badge", "m/alice/tools/src", "m/bob/web", "v/carol/docs",
                dir_.file("co/dave"), "m/alice", "elsewhere"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "m/alice/tools/src\tready\tAvailable on demand\n"
                   "m/bob/web\tdownloading-2\tDownloading: 20%\n"
                   "v/carol/docs\tpinned\tKept downloaded\n" +
                       dir_.file("co/dave") + "\tlocal\tLocal checkout\n"
                                               "m/alice\t-\t\n"
                                               "elsewhere\t-\t\n");
  // Paths as a person types them: made absolute and standardized before anything else.
  auto typed = run({"--status", "status.json", "badge", "./m/alice/tools/src", "m/bob/web/", "m/alice/../bob/web",
                    "m/./alice", "."});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(typed.out, "./m/alice/tools/src\tready\tAvailable on demand\n"
                       "m/bob/web/\tdownloading-2\tDownloading: 20%\n"
                       "m/alice/../bob/web\tdownloading-2\tDownloading: 20%\n"
                       "m/./alice\t-\t\n"
                       ".\t-\t\n");
  EXPECT_EQ(typed.err, "");
  // Control characters never become URLs.
  auto refused = run({"--status", "status.json", "badge", "m/a\nb"});
  // Status 2 sets a refused argument apart from the 1 that a rejected menu or action returns.
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
}

// A status file that cannot be used gives the usual answers (no badge, no menu, a
// rejected action) and one line on standard error that says why.
TEST_F(HostTest, SaysWhyTheStatusFileIsUnusable) {
  // Well-formed JSON, so it gets past decoding and is turned down for its contents;
  // undecodable.json already fails the step before.
  std::ofstream(dir_.file("invalid.json")) << R"({"mountRoot": "/", "repositories": []})";
  std::ofstream(dir_.file("undecodable.json")) << "mountRoot=/m";
  // 16 * 1024 * 1024 + 1 is 16777217 bytes, one more than the limit named in the expected message.
  std::ofstream(dir_.file("large.json")) << std::string(16 * 1024 * 1024 + 1, ' ');
  struct Case {
    const char* file;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"missing.json", "No such file or directory"},
      {"invalid.json", "invalid roots, repository ids or local paths, or over 100000 repositories"},
      {"undecodable.json", R"(not a status document (JSON with "mountRoot" and "repositories"))"},
      {"large.json", "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string line = "no usable status file at " + dir_.file(c.file) + ": " + c.why + "\n";
    auto badge = run({"--status", c.file, "badge", "m/alice/tools", "m/bob/web"});
    EXPECT_EQ(badge.status, 0);
    EXPECT_EQ(badge.out, "m/alice/tools\t-\t\nm/bob/web\t-\t\n");
    // Compared as a whole: the reason appears once although the command names two paths.
    EXPECT_EQ(badge.err, line);
    auto menu = run({"--status", c.file, "menu", "m/alice/tools"});
    EXPECT_EQ(menu.status, 1);
    EXPECT_EQ(menu.out, "");
    EXPECT_EQ(menu.err, line);
    auto action = run({"--status", c.file, "action", "refresh", "m/alice/tools"});
    EXPECT_EQ(action.status, 1);
    EXPECT_NE(action.err.find("Repository action rejected: cache unavailable."), std::string::npos) << action.err;
    EXPECT_NE(action.err.find(line), std::string::npos) << action.err;
  }
  // A usable file: nothing on standard error.
  EXPECT_EQ(run({"--status", "status.json", "badge", "m/alice/tools"}).err, "");
}

// However many paths a command names, it reads the status file once.
TEST_F(HostTest, ReadsTheStatusFileOncePerCommand) {
  auto opensDuring = [&](const std::vector<std::string>& arguments) {
    // Non-blocking, so the read loop below ends when the queue is empty instead of waiting for
    // another event. By then run has already reaped the child.
    int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watcher, 0);
    EXPECT_GE(inotify_add_watch(watcher, dir_.file("status.json").c_str(), IN_OPEN), 0);
    auto r = run(arguments);
    EXPECT_EQ(r.status, 0) << r.err;
    int opens = 0;
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->mask & IN_OPEN) ++opens;
        // Events vary in length: the header is followed by len bytes of name, and both must be
        // skipped to reach the next header.
        at += sizeof(inotify_event) + event->len;
      }
    }
    close(watcher);
    return opens;
  };
  std::vector<std::string> badge = {"--status", "status.json", "badge"};
  for (int i = 0; i < 16; ++i) badge.push_back(i % 2 ? "m/alice/tools/src" : "m/bob/web");
  EXPECT_EQ(opensDuring(badge), 1);
  EXPECT_EQ(opensDuring({"--status", "status.json", "menu", "m/alice/tools", "m/alice/tools/src"}), 1);
  // Without a registered application the action would exit with 1, and opensDuring expects 0.
  ASSERT_EQ(runProgram({kApp + "/Contents/MacOS/velmora-register"}).status, 0);
  EXPECT_EQ(opensDuring({"--status", "status.json", "action", "refresh", "m/alice/tools"}), 1);
}

TEST_F(HostTest, PrintsMenus) {
  // A path inside a repository and the repository itself count as one selection and give one menu;
  // the paths of two repositories further down give none and status 1.
  auto busy = run({"--status", "status.json", "menu", "m/bob/web/x", "m/bob/web"});
  EXPECT_EQ(busy.status, 0) << busy.err;
  EXPECT_EQ(busy.out, "Lumatrove\n[off] Downloading files\n[off] 3 of 12 files \u00B7 1 MB of 4 MB\n---\n"
                      "[off] Keep Downloaded\n[off] Free Up Space\n---\n[off] Refresh Repository\n");
  auto adopted = run({"--status", "status.json", "menu", "--target", "co/dave"});
  EXPECT_EQ(adopted.out, "Lumatrove\n[on] Keep Downloaded\n[off] Free Up Space\n[off] Original checkout retained\n"
                         "---\n[on] Refresh Repository\n");
  auto mixed = run({"--status", "status.json", "menu", "m/alice/tools", "m/bob/web"});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, "");
}

TEST_F(HostTest, DispatchesActionsToTheRegisteredApplication) {
  // Not registered yet: rejected.
  auto unregistered = run({"--status", "status.json", "action", "refresh", "m/alice/tools"});
  EXPECT_EQ(unregistered.status, 1);
  EXPECT_NE(unregistered.err.find("Repository action rejected: enclosing app identity unavailable."),
            std::string::npos) << unregistered.err;

  // Runs with the same home and data directories as the actions around it, which is why the
  // command rejected above succeeds below.
  auto registered = runProgram({kApp + "/Contents/MacOS/velmora-register"});
  ASSERT_EQ(registered.status, 0) << registered.err;
  auto ok = run({"--status", "status.json", "action", "keep", "m/alice/tools/src"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  for (const char* line : {"Repository action callback entered.", "Repository action dispatch starting.",
                           "Repository action dispatch completed."}) {
    EXPECT_NE(ok.err.find(line), std::string::npos) << line;
  }
  // The argument was the subfolder m/alice/tools/src, yet the URL names the repository that
  // contains it, alice/tools.
  EXPECT_EQ(slurp(dir_.file("actions.log")), "velmora://action?repo=alice/tools&action=keep\n");

  // This repository already has the pinned badge, so keeping it is not on offer. The log is
  // compared in full again afterwards to show that the rejected action added no second URL.
  auto pinned = run({"--status", "status.json", "action", "keep", "v/carol/docs"});
  EXPECT_EQ(pinned.status, 1);
  EXPECT_NE(pinned.err.find("Repository action rejected: action context unavailable."), std::string::npos);
  EXPECT_EQ(slurp(dir_.file("actions.log")), "velmora://action?repo=alice/tools&action=keep\n");
}

TEST_F(HostTest, RendersEveryBadgeImage) {
  auto r = run({"images", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("out"))) {
    names.push_back(entry.path().filename());
    std::ifstream png(entry.path(), std::ios::binary);
    // 24 bytes reach just far enough: an 8-byte signature with "PNG" at offsets 1 to 3, the 8-byte
    // length and type of the IHDR chunk, then width at 16 and height at 20.
    char header[24];
    png.read(header, sizeof header);
    ASSERT_EQ(std::string(header + 1, 3), "PNG");
    auto be32 = [&](int at) {
      // PNG integers are big-endian, so 48 is stored as 00 00 00 30 in hex. The casts keep a byte
      // of 0x80 or more from being sign-extended where char is signed.
      return (static_cast<unsigned char>(header[at]) << 24) | (static_cast<unsigned char>(header[at + 1]) << 16) |
             (static_cast<unsigned char>(header[at + 2]) << 8) | static_cast<unsigned char>(header[at + 3]);
    };
    EXPECT_EQ(be32(16), 48);  // width
    EXPECT_EQ(be32(20), 48);  // height
  }
  // Directory iteration has no defined order. Both lists are sorted as text, which puts
  // downloading-10.png before downloading-2.png in each.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"downloading.png", "error.png", "local.png", "pinned.png", "ready.png",
                                       "virtual.png"};
  // Steps 0 to 10 add eleven names to the six above, 17 images in all; an extra file in the
  // directory fails the test too.
  for (int step = 0; step <= 10; ++step) expected.push_back("downloading-" + std::to_string(step) + ".png");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(HostTest, WatchPrintsRebadgesUntilInterrupted) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
  pid_t pid = spawn({kBinary, "--status", dir_.file("status.json"), "watch", dir_.file("m/alice")}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed, and only after the spawn. While it is open,
  // read never reports end of file, and waitFor would run to its deadline if the child died early.
  close(pipeFds[1]);
  ASSERT_GT(pid, 0);

  std::string output;
  // Reads (bounded) until the output holds `text`.
  auto waitFor = [&](const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{pipeFds[0], POLLIN, 0};
      // Waiting in slices of 200 ms lets the loop check the deadline again even when the child
      // prints nothing.
      if (poll(&fd, 1, 200) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      // Output accumulates across calls because a line may arrive split over two reads. Text found
      // once stays found, so each wait needs a line that has not appeared before.
      output.append(buffer, static_cast<size_t>(n));
    }
    return output.find(text) != std::string::npos;
  };
  const std::string folder = dir_.file("m/alice/tools");
  EXPECT_TRUE(waitFor(folder + "\tready\n")) << output;
  // Written only after the first line has arrived, so the error line must come from a running
  // watch noticing the change. The state "failed" is shown as the badge "error".
  writeStatus("failed");
  EXPECT_TRUE(waitFor(folder + "\terror\n")) << output;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  close(pipeFds[0]);
  // The child has to handle SIGTERM and exit with 0; being killed by the signal would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velmora
