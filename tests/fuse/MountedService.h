// MountedService: velmora-service serving a fresh directory and velmora-mount mounting it
// in a fresh directory, as the end-to-end tests need them, with bounded waits throughout.
//
// Whatever a test does, the destructor leaves nothing behind: a mount still in place is
// detached lazily, a mount process still running is killed, the service is stopped and
// XDG_RUNTIME_DIR (which both processes use to find the app-group container) is restored.
//
//   MountedService tree;
//   ASSERT_TRUE(tree.start());                 // service + mount
//   runShell("ls -l " + tree.mountpoint());
//   ASSERT_TRUE(tree.unmount());               // fusermount3 -u, the mount process exits 0
//   EXPECT_TRUE(settled(tree.stopService())); // the service's report: 0/0/0
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LaunchedService.h"
#include "tests/support/Shell.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::fuse::testing {

using velmora::testing::fuseAvailable;
using velmora::testing::runShell;
using velmora::testing::ShellResult;

// The whole contents of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

class MountedService {
 public:
  MountedService();
  ~MountedService();
  MountedService(const MountedService&) = delete;
  MountedService& operator=(const MountedService&) = delete;

  std::string root() const { return directory_.file("root"); }
  std::string mountpoint() const { return directory_.file("mnt"); }
  std::string resource() const { return directory_.file("res"); }
  std::string scratch() const { return directory_.file("scratch"); }

  // `extraArguments` follow the usual ones (--replace, for one).
  ::testing::AssertionResult startService(std::vector<std::string> extraArguments = {});
  // kill -9 of the service, and the wait for it.
  void killService();
  // A second service with the same arguments and --replace, which takes over from the
  // running one; returns once it is ready and the old one has exited (its wait status is
  // `replacedStatus`).
  ::testing::AssertionResult replaceService(std::vector<std::string> extraArguments = {});
  int replacedStatus() const { return replacedStatus_; }
  std::string serviceErrors() const;
  // Starts velmora-mount in the foreground (-f) and waits until the mount is in place. It
  // mounts `through` when given (a resource folder of a stand-in before the service), else
  // the service's own resource folder.
  ::testing::AssertionResult mount(std::vector<std::string> options = {}, const std::string& through = {});
  ::testing::AssertionResult start(std::vector<std::string> options = {}) {
    auto started = startService();
    return started ? mount(std::move(options)) : started;
  }

  // Whether the mount point is in the mount table (never asks the mount itself).
  bool isMounted() const;
  // fusermount3 -u, then a bounded wait for the mount process: success when it exits 0.
  ::testing::AssertionResult unmount();
  // Sends a signal to the mount process and waits (bounded) for it; its wait status, or -1.
  int signalMount(int signal);
  // Waits (bounded) for the mount process to end; its wait status, or -1.
  int waitForMountExit(std::chrono::seconds bound);
  std::string mountErrors() const;

  // The service process, or -1 before it started.
  pid_t servicePid() const { return service_ ? service_->pid() : -1; }
  // The report of the running service, asked for with SIGUSR1 (null when none came).
  nlohmann::json currentReport();
  // Stops the service; its report (null when none was written).
  nlohmann::json stopService();
  void signalService(int signal);

 private:
  ::velmora::testing::TemporaryDirectory directory_;
  std::unique_ptr<::velmora::testing::LaunchedService> service_;
  pid_t mountPid_ = -1;
  int replacedStatus_ = -1;
  std::optional<std::string> savedRuntime_;
};

// Whether a velmora-mount process serving `mountpoint` runs (found through /proc, for the
// detached ones that are not our children).
bool mountProcessRunning(const std::string& mountpoint);

// The report says every lookup reference, handle and directory handle was given back.
::testing::AssertionResult settled(const nlohmann::json& report);

}  // namespace velmora::fuse::testing
