// `lumatrove serve`, the real program, restarted under its live catalogue mount: killed
// (kill -9) and started again, or replaced in place (--replace). A shell sits in a folder
// of a virtual repository, a file of it is open and read, a file of a prepared repository
// is open for writing. After either restart the surviving mount goes on without a remount:
// the shell's folder lists, files read, new opens work; after a crash the descriptors
// opened before answer EIO, after a replacement they go on working; nothing written and
// closed before is lost.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/CatalogueMount.h"
#include "tests/support/FileContents.h"
#include "tests/support/Shell.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMacOS = std::string(VELMORA_BINARY_DIR) + "/Velmora.app/Contents/MacOS";
constexpr size_t kLargeBytes = 4u << 20;

using velmora::testing::readFile;



// A bash script in `folder`, its output and error together, killed after `bound` seconds.
velmora::testing::ShellResult shell(const std::string& script, const std::string& folder = "/", int bound = 60) {
  return velmora::testing::runShell(script, folder, std::chrono::seconds(bound));
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

enum class Restart { crash, replace };

class LumatroveRestartTest : public ::testing::TestWithParam<Restart> {
 protected:
  void SetUp() override {
    if (!velmora::testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened: no FUSE mount here";
    ASSERT_TRUE(std::filesystem::exists(kMacOS + "/lumatrove")) << "build the lumatrove target first";
    for (const char* folder : {"home", "run", "data", "state", "scratch", "remotes"}) {
      std::filesystem::create_directories(dir_.file(folder));
    }
    ::chmod(dir_.file("run").c_str(), 0700);
    environment_ = {"HOME=" + dir_.file("home"), "XDG_RUNTIME_DIR=" + dir_.file("run"),
                    "XDG_STATE_HOME=" + dir_.file("state"), "XDG_DATA_HOME=" + dir_.file("data"),
                    "PATH=/usr/bin:/bin"};
  }

  void TearDown() override {
    for (pid_t* pid : {&host_, &replacement_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      waitExit(*pid, 30s);
    }
    if (CatalogueMount::isMounted(mountRoot())) shell("fusermount3 -u -z '" + mountRoot() + "'");
  }

  std::string mountRoot() const { return dir_.file("home/Lumatrove"); }

  // `lumatrove ARGS` in the background with the test's folders; its output in `log`.
  pid_t spawn(const std::vector<std::string>& arguments, const std::string& log) {
    std::vector<std::string> args{kMacOS + "/lumatrove"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }

  // Its exit status, -1 when it had to be killed.
  static int waitExit(pid_t& pid, std::chrono::seconds bound) {
    int status = 0;
    const auto deadline = Clock::now() + bound;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A command to the running host; its exit status and output.
  velmora::testing::ShellResult command(const std::vector<std::string>& arguments) {
    const std::string log = dir_.file("command.out");
    ::unlink(log.c_str());
    pid_t pid = spawn(arguments, log);
    velmora::testing::ShellResult result;
    result.status = waitExit(pid, 120s);
    result.output = readFile(log);
    return result;
  }

  bool answers() { return command({"list"}).status == 0; }

  // Starts a host (the first one, or one after a crash) and waits until it answers.
  bool startHost(const std::vector<std::string>& arguments = {"serve"}) {
    host_ = spawn(arguments, dir_.file("host.log"));
    return host_ > 0 && waitFor([this] { return answers(); }, 30s);
  }

  // A remote of one file, one.txt ("one\n"), added as demo/virt to a host started with
  // `arguments`; oneFile() is that file in the catalogue.
  void serveOneFile(const std::vector<std::string>& arguments) {
    const velmora::testing::ShellResult remote = shell(
        "set -e; mkdir virt; cd virt; git init -q .; git config user.email t@example.com; git config user.name t; "
        "echo one > one.txt; git add .; git commit -qm one",
        dir_.file("remotes"));
    ASSERT_EQ(remote.status, 0) << remote.output;
    ASSERT_TRUE(startHost(arguments)) << readFile(dir_.file("host.log"));
    ASSERT_EQ(command({"add", dir_.file("remotes/virt"), "--as", "demo/virt"}).status, 0);
  }
  std::string oneFile() const { return mountRoot() + "/demo/virt/one.txt"; }

  testing::TemporaryDirectory dir_;
  std::vector<std::string> environment_;
  pid_t host_ = -1;
  pid_t replacement_ = -1;
};

TEST_P(LumatroveRestartTest, TheCatalogueMountGoesOnWithoutARemount) {
  const bool crash = GetParam() == Restart::crash;
  // Two remotes: one stays virtual, one is prepared as a working tree.
  const velmora::testing::ShellResult remotes = shell(
      "set -e; for name in virt prep; do mkdir $name; cd $name; git init -q .; git config user.email t@example.com; "
      "git config user.name t; mkdir -p sub; echo \"$name inside\" > sub/inner.txt; echo \"$name top\" > top.txt; "
      "head -c " + std::to_string(kLargeBytes) + " /dev/urandom > large.bin; git add .; git commit -qm one; cd ..; done",
      dir_.file("remotes"));
  ASSERT_EQ(remotes.status, 0) << remotes.output;
  ASSERT_TRUE(startHost()) << readFile(dir_.file("host.log"));
  for (const char* name : {"virt", "prep"}) {
    const velmora::testing::ShellResult added = command({"add", dir_.file("remotes/") + name, "--as", std::string("demo/") + name});
    ASSERT_EQ(added.status, 0) << added.output;
  }
  const velmora::testing::ShellResult prepared = command({"prepare", "demo/prep"});
  ASSERT_EQ(prepared.status, 0) << prepared.output;
  const std::string virt = mountRoot() + "/demo/virt";
  const std::string prep = mountRoot() + "/demo/prep";
  ASSERT_EQ(readFile(virt + "/top.txt"), "virt top\n");

  // Written and closed before the restart: there after it.
  ASSERT_EQ(shell("printf 'closed before\\n' > '" + prep + "/closed.txt'").status, 0);
  // A shell whose working folder is a virtual repository's; it lists it once told to.
  const std::string scratch = dir_.file("scratch");
  const std::string go = scratch + "/go";
  pid_t shellPid = ::fork();
  if (shellPid == 0) {
    const std::string script = "cd '" + virt + "/sub' && while [ ! -e '" + go + "' ]; do sleep 0.01; done; ls > '" +
                               scratch + "/ls.out' && cat inner.txt >> '" + scratch + "/ls.out' && echo done > '" +
                               scratch + "/shell.done'";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A virtual file open and read; a prepared one open for writing.
  const int reader = ::open((virt + "/large.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  char byte = 0;
  ASSERT_EQ(::pread(reader, &byte, 1, 0), 1);
  const int writer = ::open((prep + "/edit.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  const std::string firstPart(64 * 1024, 'a');
  ASSERT_EQ(::write(writer, firstPart.data(), firstPart.size()), static_cast<ssize_t>(firstPart.size()));
  std::this_thread::sleep_for(300ms);  // past the next save of the kept numbers

  if (crash) {
    ::kill(host_, SIGKILL);
    waitExit(host_, 10s);
    ASSERT_TRUE(CatalogueMount::isMounted(mountRoot())) << "velmora-mount went with the host";
    ASSERT_TRUE(startHost()) << readFile(dir_.file("host.log"));
  } else {
    const pid_t old = host_;
    replacement_ = spawn({"serve", "--replace"}, dir_.file("host.log"));
    ASSERT_GT(replacement_, 0);
    pid_t waited = old;
    EXPECT_EQ(waitExit(waited, 60s), 0) << "the replaced host exits once it handed over: " << readFile(dir_.file("host.log"));
    host_ = replacement_;
    replacement_ = -1;
    ASSERT_TRUE(waitFor([this] { return answers(); }, 30s)) << readFile(dir_.file("host.log"));
  }
  const auto ready = Clock::now();

  // Within a second or so: the shell's folder lists, files read, a new open works.
  ASSERT_EQ(::mkdir(go.c_str(), 0700), 0);
  EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(scratch + "/shell.done"); }, 1500ms))
      << "the shell in the mount did not list its folder";
  EXPECT_EQ(readFile(scratch + "/ls.out"), "inner.txt\nvirt inside\n");
  EXPECT_EQ(readFile(virt + "/top.txt"), "virt top\n");
  EXPECT_EQ(readFile(prep + "/closed.txt"), "closed before\n");
  EXPECT_EQ(readFile(prep + "/sub/inner.txt"), "prep inside\n");
  const velmora::testing::ShellResult fresh = shell("echo new > new.txt && cat new.txt && ls", prep, 10);
  EXPECT_EQ(fresh.status, 0) << fresh.output;
  EXPECT_EQ(fresh.output, "new\nclosed.txt\nedit.txt\nlarge.bin\nnew.txt\nsub\ntop.txt\n");
  EXPECT_LT(Clock::now() - ready, 1500ms) << "not working within a second or so of the new start";

  const std::string secondPart(64 * 1024, 'b');
  const ssize_t wrote = ::write(writer, secondPart.data(), secondPart.size());
  // Past what the first read brought into the page cache, so the mount is asked.
  const ssize_t read = ::pread(reader, &byte, 1, 3 << 20);
  const int readErrno = errno;
  if (crash) {
    EXPECT_EQ(wrote, -1);
    EXPECT_EQ(read, -1);
    EXPECT_EQ(readErrno, EIO) << std::strerror(readErrno);
    errno = 0;
    EXPECT_EQ(::write(writer, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
  } else {
    EXPECT_EQ(wrote, static_cast<ssize_t>(secondPart.size())) << std::strerror(errno);
    EXPECT_EQ(read, 1) << std::strerror(readErrno);
    EXPECT_EQ(byte, readFile(dir_.file("remotes/virt/large.bin"))[3 << 20]);
  }
  ::close(reader);
  ::close(writer);
  const std::string workTree = dir_.file("data/lumatrove/repositories/demo/prep");
  EXPECT_EQ(readFile(workTree + "/closed.txt"), "closed before\n");
  EXPECT_EQ(readFile(workTree + "/edit.txt"), crash ? firstPart : firstPart + secondPart);
  int shellStatus = 0;
  EXPECT_EQ(::waitpid(shellPid, &shellStatus, 0), shellPid);
  EXPECT_TRUE(WIFEXITED(shellStatus) && WEXITSTATUS(shellStatus) == 0);

  // The host that runs now owns the mount: stopping it unmounts.
  const velmora::testing::ShellResult stopped = command({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(waitExit(host_, 30s), 0) << readFile(dir_.file("host.log"));
  EXPECT_FALSE(CatalogueMount::isMounted(mountRoot()));
}

// A new process that refuses what the running host hands over (a damaged state) exits
// with one line saying why; the running host goes on serving its mount and its commands.
TEST_F(LumatroveRestartTest, ARefusedHandOverLeavesTheRunningHostServing) {
  ASSERT_NO_FATAL_FAILURE(serveOneFile({"serve", "--damage-hand-over-for-test"}));
  const std::string file = oneFile();
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);

  const std::string log = dir_.file("replacement.log");
  replacement_ = spawn({"serve", "--replace"}, log);
  ASSERT_GT(replacement_, 0);
  EXPECT_EQ(waitExit(replacement_, 60s), 1);
  const std::string said = readFile(log);
  EXPECT_NE(said.find("refused to take over from the running service, which goes on serving"), std::string::npos)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  // The running host: alive, its open file reads, new opens work, operations start again.
  EXPECT_EQ(::waitpid(host_, nullptr, WNOHANG), 0) << "the running host exited";
  char buffer[16] = {};
  EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), 4);
  EXPECT_EQ(std::string(buffer, 4), "one\n");
  ::close(reader);
  EXPECT_EQ(readFile(file), "one\n");
  const velmora::testing::ShellResult refreshed = command({"refresh", "demo/virt"});
  EXPECT_EQ(refreshed.status, 0) << refreshed.output;
  EXPECT_EQ(command({"stop"}).status, 0);
  EXPECT_EQ(waitExit(host_, 30s), 0) << readFile(dir_.file("host.log"));
  EXPECT_FALSE(CatalogueMount::isMounted(mountRoot()));
}

// The velmora-mount of the catalogue killed (as a crash would) under a running host: the
// folder answers ENOTCONN until the host notices, within a few seconds, and mounts it again.
TEST_F(LumatroveRestartTest, ACatalogueWhoseMountProcessDiedIsMountedAgainByTheHost) {
  ASSERT_NO_FATAL_FAILURE(serveOneFile({"serve"}));
  const std::string file = oneFile();
  ASSERT_EQ(readFile(file), "one\n");

  // The detached velmora-mount is no child of ours: found by its arguments, and gone once
  // its /proc entry is, or says it is a zombie.
  const velmora::testing::ShellResult found = shell("pgrep -f -x \".*velmora-mount .* " + mountRoot() + "\"");
  ASSERT_EQ(found.status, 0) << found.output;
  const pid_t mountPid = std::stoi(found.output);
  ASSERT_EQ(::kill(mountPid, SIGKILL), 0);
  const std::string proc = "/proc/" + std::to_string(mountPid);
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string stat = readFile(proc + "/stat");
        const size_t name = stat.rfind(')');
        return stat.empty() || (name != std::string::npos && stat.compare(name + 1, 3, " Z ") == 0);
      },
      30s));
  EXPECT_TRUE(waitFor([&] { return readFile(file) == "one\n"; }, 15s)) << readFile(dir_.file("host.log"));
  // Said once the new mount is in place, which the read above may see first.
  EXPECT_TRUE(waitFor(
      [&] { return readFile(dir_.file("host.log")).find("had lost its velmora-mount; mounted again") != std::string::npos; },
      10s))
      << readFile(dir_.file("host.log"));
  EXPECT_EQ(command({"stop"}).status, 0);
  EXPECT_EQ(waitExit(host_, 30s), 0) << readFile(dir_.file("host.log"));
  EXPECT_FALSE(CatalogueMount::isMounted(mountRoot()));
}

INSTANTIATE_TEST_SUITE_P(Restarts, LumatroveRestartTest, ::testing::Values(Restart::crash, Restart::replace),
                         [](const auto& info) { return info.param == Restart::crash ? "Killed" : "Replaced"; });

}  // namespace
}  // namespace velmora::host
