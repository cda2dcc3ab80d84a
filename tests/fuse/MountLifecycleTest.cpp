// velmora-mount's life as a process: the ways it ends, a failed load, the mount-helper
// call, and a service that dies under a read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "tests/fuse/MountedService.h"

namespace velmora::fuse {
namespace {

using namespace std::chrono_literals;
using testing::MountedService;
using testing::runShell;
using testing::settled;

const std::string kMountBinary = VELMORA_BINARY_DIR "/Velmora.app/Contents/MacOS/velmora-mount";

class MountLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing: no FUSE mount possible here";
  }
};

TEST_F(MountLifecycleTest, SigtermAndSigintUnmountAndExitCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    MountedService tree;
    ASSERT_EQ(runShell("echo hello > hello.txt", tree.root()).status, 0);
    ASSERT_TRUE(tree.start());
    auto used = runShell("cat hello.txt >/dev/null && ls -l >/dev/null", tree.mountpoint());
    EXPECT_EQ(used.status, 0) << used.output;
    const int status = tree.signalMount(signal);
    ASSERT_NE(status, -1) << "velmora-mount did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << tree.mountErrors();
    EXPECT_FALSE(tree.isMounted());
    EXPECT_TRUE(settled(tree.stopService()));
  }
}

// A descriptor left open keeps a lazily detached mount, and its process, alive for as long
// as its owner likes; a signal to end still ends it, and the descriptor then answers as a
// connection gone would.
TEST_F(MountLifecycleTest, SigtermEndsTheMountEvenWithADescriptorStillOpen) {
  MountedService tree;
  ASSERT_EQ(runShell("echo hello > hello.txt", tree.root()).status, 0);
  ASSERT_TRUE(tree.start());
  const int fd = open((tree.mountpoint() + "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  const int status = tree.signalMount(SIGTERM);
  ASSERT_NE(status, -1) << "velmora-mount did not exit while a descriptor was open";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << tree.mountErrors();
  char buffer[8];
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ENOTCONN) << strerror(errno);
  close(fd);
  EXPECT_FALSE(tree.isMounted());
  EXPECT_TRUE(settled(tree.stopService()));
}

// A start that cannot mount fails with one line that names the cause and what to change:
// the missing connection document, the socket at which no service listens, the document's
// mode, a container looked for in another runtime folder than the service's, a mount point
// in use. (The module answers the first four as a refused access, which alone would read
// "Permission denied", and fusermount3 the last.)
TEST_F(MountLifecycleTest, AFailedStartSaysWhatFailedOnOneLineAndLeavesNoMount) {
  auto socketOf = [](const MountedService& tree) {
    std::ifstream document(tree.resource() + "/connection.json");
    return nlohmann::json::parse(document, nullptr, false).value("socket", std::string("?"));
  };
  auto probing = [](const MountedService& tree, const std::string& cause) {
    return "velmora-mount: probing " + tree.resource() + " failed: " + cause;
  };
  auto listensNowhere = [](const std::string& socket) { return "no file service is listening at " + socket; };
  auto otherRuntime = [](const MountedService& tree) { return tree.scratch() + "/other-runtime"; };
  struct Case {
    const char* name;
    // Arranges the failure; the line the start must end with.
    std::function<std::string(MountedService&)> arrange;
    // Set before the command, as the environment it runs in.
    std::function<std::string(const MountedService&)> environment = [](const MountedService&) { return ""; };
  } cases[] = {
      {"no service ever started",
       [&](MountedService& tree) {
         return probing(tree, "no connection document at " + tree.resource() + "/connection.json");
       }},
      {"the service stopped (its socket is gone)",
       [&](MountedService& tree) {
         EXPECT_TRUE(tree.startService());
         const std::string socket = socketOf(tree);
         tree.stopService();
         return probing(tree, listensNowhere(socket));
       }},
      {"the service was killed (its socket refuses)",
       [&](MountedService& tree) {
         EXPECT_TRUE(tree.startService());
         const std::string socket = socketOf(tree);
         tree.signalService(SIGKILL);
         tree.stopService();
         EXPECT_EQ(access(socket.c_str(), F_OK), 0) << "the killed service's socket should remain";
         return probing(tree, listensNowhere(socket));
       }},
      {"the document's mode lets others read it",
       [&](MountedService& tree) {
         EXPECT_TRUE(tree.startService());
         EXPECT_EQ(chmod((tree.resource() + "/connection.json").c_str(), 0644), 0);
         return probing(tree, tree.resource() + "/connection.json has mode 0644, but a connection document must "
                                                "have mode 0600");
       }},
      {"the mount looks in another runtime folder than the service",
       [&](MountedService& tree) {
         EXPECT_TRUE(tree.startService());
         EXPECT_EQ(mkdir(otherRuntime(tree).c_str(), 0700), 0);
         const std::string socket = socketOf(tree);
         const std::string group = std::filesystem::path(socket).parent_path().filename();
         return probing(tree, tree.resource() + "/connection.json names the socket " + socket +
                                  ", outside the app-group container " + otherRuntime(tree) + "/velmora/" + group +
                                  " this mount looked in (found from XDG_RUNTIME_DIR=" + otherRuntime(tree) +
                                  "): run the mount with the service's XDG_RUNTIME_DIR");
       },
       [&](const MountedService& tree) { return "XDG_RUNTIME_DIR='" + otherRuntime(tree) + "' "; }},
      {"the mount point is mounted already",
       [&](MountedService& tree) {
         EXPECT_TRUE(tree.start());
         auto mounted = runShell("awk -v m='" + tree.mountpoint() + "' '$2 == m { print $3 \" \" $1 }' /proc/self/mounts");
         std::string what = mounted.output.substr(0, mounted.output.find('\n'));
         return "velmora-mount: " + tree.mountpoint() + " is already mounted (" + what +
                "): unmount it first (fusermount3 -u " + tree.mountpoint() + ")";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountedService tree;
    const std::string line = c.arrange(tree) + "\n";
    const bool mountedBefore = tree.isMounted();
    for (bool foreground : {true, false}) {
      SCOPED_TRACE(foreground ? "foreground" : "detached");
      auto result = runShell(c.environment(tree) + "'" + kMountBinary + "' " + (foreground ? "-f " : "") + "'" +
                                 tree.resource() + "' '" + tree.mountpoint() + "'",
                             "/", 180s);
      EXPECT_EQ(result.status, 1) << result.output;
      // One line, the only output: the module's notes go to the system log.
      EXPECT_EQ(result.output, line);
      EXPECT_EQ(tree.isMounted(), mountedBefore);
    }
  }
  auto unknown = runShell("'" + kMountBinary + "' -f --no-such-option /a /b");
  EXPECT_NE(unknown.status, 0);
}

TEST_F(MountLifecycleTest, MountHelperStyleCallsDetachOnceMounted) {
  MountedService tree;
  ASSERT_EQ(runShell("echo hello > hello.txt", tree.root()).status, 0);
  ASSERT_TRUE(tree.startService());
  // As mount(8) runs it through mount.fuse3 (an fstab line "PROGRAM#RESOURCE MOUNTPOINT
  // fuse OPTIONS" does the same): the options follow the two paths.
  auto mounted = runShell("mount -t fuse '" + kMountBinary + "#" + tree.resource() + "' '" + tree.mountpoint() +
                          "' -o ro,allow_other");
  ASSERT_EQ(mounted.status, 0) << mounted.output;
  // Nothing on the terminal of a mount that worked.
  EXPECT_EQ(mounted.output, "");
  EXPECT_TRUE(tree.isMounted());
  auto used = runShell("test \"$(cat hello.txt)\" = hello && ! touch new.txt 2>/dev/null", tree.mountpoint());
  EXPECT_EQ(used.status, 0) << used.output;
  ASSERT_EQ(runShell("umount '" + tree.mountpoint() + "'").status, 0);
  // The detached process gives everything back after the unmount, then ends.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (testing::mountProcessRunning(tree.mountpoint()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(testing::mountProcessRunning(tree.mountpoint())) << "the detached velmora-mount did not exit";
  EXPECT_TRUE(settled(tree.stopService()));
}

// A velmora-mount killed (or crashed) leaves its mount in the table, answering ENOTCONN.
// The next start over it mounts again, saying so, with no unmount first; what the dead one
// held in the service is given back, and only its descriptors stay broken.
TEST_F(MountLifecycleTest, AKilledMountIsMountedAgainByTheNextStart) {
  MountedService tree;
  ASSERT_EQ(runShell("echo hello > hello.txt", tree.root()).status, 0);
  ASSERT_TRUE(tree.start());
  const int fd = open((tree.mountpoint() + "/hello.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  const int status = tree.signalMount(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  struct stat seen {};
  EXPECT_EQ(stat(tree.mountpoint().c_str(), &seen), -1);
  EXPECT_EQ(errno, ENOTCONN) << strerror(errno);
  ASSERT_TRUE(tree.isMounted());

  auto again = runShell("'" + kMountBinary + "' '" + tree.resource() + "' '" + tree.mountpoint() + "'", "/", 180s);
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(again.output, "velmora-mount: " + tree.mountpoint() +
                              " was the mount of a velmora-mount that had ended; mounting again\n");
  auto used = runShell("test \"$(cat hello.txt)\" = hello && echo more > more.txt && ls more.txt", tree.mountpoint());
  EXPECT_EQ(used.status, 0) << used.output;
  char buffer[8];
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ENOTCONN) << strerror(errno);
  close(fd);

  ASSERT_EQ(runShell("fusermount3 -u '" + tree.mountpoint() + "'").status, 0);
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (testing::mountProcessRunning(tree.mountpoint()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(testing::mountProcessRunning(tree.mountpoint())) << "the detached velmora-mount did not exit";
  EXPECT_FALSE(tree.isMounted());
  EXPECT_TRUE(settled(tree.stopService()));
}

TEST_F(MountLifecycleTest, AServiceKilledUnderAReadFailsTheReadAndTheUnmountStillFinishes) {
  MountedService tree;
  ASSERT_EQ(runShell("head -c 8388608 /dev/urandom > big.bin", tree.root()).status, 0);
  ASSERT_TRUE(tree.start());
  const int fd = open((tree.mountpoint() + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);

  // A stopped service answers nothing, so the read below is surely in flight when the
  // service dies.
  tree.signalService(SIGSTOP);
  auto reading = std::async(std::launch::async, [fd] {
    std::vector<char> buffer(1048576);
    return pread(fd, buffer.data(), buffer.size(), 0);
  });
  EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);  // waiting for the service
  tree.signalService(SIGKILL);
  ASSERT_EQ(reading.wait_for(150s), std::future_status::ready) << "the read hung";
  EXPECT_EQ(reading.get(), -1);
  close(fd);
  auto unmounted = runShell("fusermount3 -u '" + tree.mountpoint() + "'", "/", 60s);
  EXPECT_EQ(unmounted.status, 0) << unmounted.output;
  EXPECT_NE(tree.waitForMountExit(180s), -1) << "velmora-mount did not exit";
  EXPECT_FALSE(tree.isMounted());
}

}  // namespace
}  // namespace velmora::fuse
