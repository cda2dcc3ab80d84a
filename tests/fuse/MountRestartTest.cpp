// The service restarted under a live mount: killed (kill -9) and started again with the
// same arguments, or replaced in place (--replace). A shell sits in a folder of the mount,
// an editor's file is open for writing, a large copy and a listing are under way. After
// either restart the mount goes on without a remount: the shell's folder lists, new opens,
// reads and git work; after a crash the descriptors opened before answer EIO, after a
// replacement they go on working; nothing written and closed before is lost, and the
// service gets back everything the mount took.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fuse/MountedService.h"

namespace velmora::fuse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::MountedService;
using testing::readFile;
using testing::runShell;
using testing::settled;

constexpr size_t kLargeFileBytes = 96u << 20;

// A child running `script` with sh; its wait status after a bounded wait (-1: killed).
class Background {
 public:
  explicit Background(const std::string& script) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Background() { wait(0s); }
  int wait(std::chrono::seconds bound) {
    if (pid_ <= 0) return status_;
    const auto deadline = Clock::now() + bound;
    while (::waitpid(pid_, &status_, WNOHANG) != pid_) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

bool waitForFile(const std::string& path, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

enum class Restart { crash, replace };

class MountRestartTest : public ::testing::TestWithParam<Restart> {
 protected:
  void SetUp() override {
    if (!testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing: no FUSE mount possible here";
  }
};

TEST_P(MountRestartTest, TheMountGoesOnWithoutARemount) {
  const bool crash = GetParam() == Restart::crash;
  MountedService tree;
  // The served folder: a folder for the shell, a large file, a git repository, a folder
  // long enough that its listing takes several pages.
  const testing::ShellResult prepared = runShell(
      "mkdir -p dir many repo && echo kept > dir/a.txt && head -c " + std::to_string(kLargeFileBytes) +
          " /dev/urandom > big.bin && head -c 4194304 /dev/urandom > dir/b.bin && for i in $(seq 3000); do : > many/entry-$i; done && cd repo && git init -q . "
          "&& git config user.email t@example.com && git config user.name t && echo one > tracked && git add tracked "
          "&& git commit -qm one",
      tree.root());
  ASSERT_EQ(prepared.status, 0) << prepared.output;
  ASSERT_TRUE(tree.start());
  const std::string mnt = tree.mountpoint();
  const std::string scratch = tree.scratch();
  ::mkdir(scratch.c_str(), 0700);  // made by the fixture already, as a rule

  // Written and closed before the restart: must be there after it.
  ASSERT_EQ(runShell("printf 'closed before\\n' > " + mnt + "/dir/closed.txt").status, 0);
  // A shell whose working folder is in the mount; it lists it once told to.
  const std::string go = scratch + "/go";
  Background shell("cd '" + mnt + "/dir' && while [ ! -e '" + go + "' ]; do sleep 0.01; done; ls > '" + scratch +
                   "/ls.out' && cat a.txt >> '" + scratch + "/ls.out' && echo done > '" + scratch + "/shell.done'");
  // An editor's file, open for writing, and a file open for reading.
  const int editor = ::open((mnt + "/dir/edit.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(editor, 0) << std::strerror(errno);
  const std::string firstPart(64 * 1024, 'a');
  ASSERT_EQ(::write(editor, firstPart.data(), firstPart.size()), static_cast<ssize_t>(firstPart.size()));
  const int reader = ::open((mnt + "/dir/b.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  char byte = 0;
  ASSERT_EQ(::pread(reader, &byte, 1, 0), 1);
  // A listing under way: the first page read, the rest still to come.
  DIR* listing = ::opendir((mnt + "/many").c_str());
  ASSERT_NE(listing, nullptr);
  ASSERT_NE(::readdir(listing), nullptr);
  // A large copy, and a writer appending line after line, both running through the restart.
  const std::string copied = scratch + "/copy.bin";
  Background copy("exec cp '" + mnt + "/big.bin' '" + copied + "'");
  Background lines("i=0; while [ $i -lt 400 ]; do echo line-$i; i=$((i+1)); sleep 0.005; done > '" + mnt +
                   "/dir/lines.txt' 2>/dev/null");
  std::this_thread::sleep_for(300ms);  // well past the node table's next save

  if (crash) {
    tree.killService();
    ASSERT_TRUE(tree.startService());
  } else {
    ASSERT_TRUE(tree.replaceService()) << tree.serviceErrors();
    EXPECT_TRUE(WIFEXITED(tree.replacedStatus()) && WEXITSTATUS(tree.replacedStatus()) == 0)
        << "the replaced service exits once it has handed over: status " << tree.replacedStatus() << "\n" << tree.serviceErrors();
  }
  const auto ready = Clock::now();

  // Within a second of the new start: the shell's folder lists, a file reads, a new file is
  // made, written and read back.
  ASSERT_EQ(::mkdir(go.c_str(), 0700), 0);
  EXPECT_TRUE(waitForFile(scratch + "/shell.done", 1000ms)) << "the shell in the mount did not list its folder";
  EXPECT_EQ(readFile(scratch + "/ls.out"), "a.txt\nb.bin\nclosed.txt\nedit.txt\nlines.txt\nkept\n");
  EXPECT_EQ(readFile(mnt + "/dir/closed.txt"), "closed before\n");
  const testing::ShellResult fresh = runShell("echo new > new.txt && cat new.txt && cat dir/a.txt", mnt, 10s);
  EXPECT_EQ(fresh.status, 0) << fresh.output;
  EXPECT_EQ(fresh.output, "new\nkept\n");
  EXPECT_LT(Clock::now() - ready, 1000ms) << "not working within a second of the new start";
  const testing::ShellResult git = runShell("git status --porcelain && git log --oneline | wc -l", mnt + "/repo", 60s);
  EXPECT_EQ(git.status, 0) << git.output;
  EXPECT_EQ(git.output, "1\n");

  const std::string secondPart(64 * 1024, 'b');
  const ssize_t wrote = ::write(editor, secondPart.data(), secondPart.size());
  // Past what the first read brought into the page cache, so the mount is asked.
  const ssize_t read = ::pread(reader, &byte, 1, 3 << 20);
  errno = 0;
  while (::readdir(listing) != nullptr) {
  }
  const int listingErrno = errno;
  const int copyStatus = copy.wait(120s);
  const int linesStatus = lines.wait(60s);
  if (crash) {
    // The descriptors opened before the crash answer EIO; only they do.
    EXPECT_EQ(wrote, -1);
    EXPECT_EQ(::write(editor, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(read, -1);
    EXPECT_TRUE(listingErrno == 0 || listingErrno == EIO) << std::strerror(listingErrno);
    EXPECT_NE(copyStatus, -1) << "the copy hung";
    EXPECT_EQ(readFile(mnt + "/dir/edit.txt").substr(0, firstPart.size()), firstPart)
        << "what was written before the crash reached the disk";
  } else {
    // Handed over: every descriptor goes on as if nothing happened.
    EXPECT_EQ(wrote, static_cast<ssize_t>(secondPart.size())) << std::strerror(errno);
    EXPECT_EQ(read, 1);
    EXPECT_EQ(listingErrno, 0);
    EXPECT_TRUE(WIFEXITED(copyStatus) && WEXITSTATUS(copyStatus) == 0) << "cp failed";
    EXPECT_TRUE(WIFEXITED(linesStatus) && WEXITSTATUS(linesStatus) == 0) << "the writer failed";
    EXPECT_EQ(readFile(copied), readFile(tree.root() + "/big.bin")) << "cp copied other bytes";
    std::string expected;
    for (int i = 0; i < 400; ++i) expected += "line-" + std::to_string(i) + "\n";
    EXPECT_EQ(readFile(tree.root() + "/dir/lines.txt"), expected) << "the writer's file is not whole";
  }
  ::closedir(listing);
  ::close(reader);
  ::close(editor);
  if (!crash) {
    EXPECT_EQ(readFile(tree.root() + "/dir/edit.txt"), firstPart + secondPart);
  }
  EXPECT_EQ(shell.wait(10s), 0);

  ASSERT_TRUE(tree.unmount());
  EXPECT_TRUE(settled(tree.stopService()));
}

INSTANTIATE_TEST_SUITE_P(Restarts, MountRestartTest, ::testing::Values(Restart::crash, Restart::replace),
                         [](const auto& info) { return info.param == Restart::crash ? "Killed" : "Replaced"; });

}  // namespace
}  // namespace velmora::fuse
