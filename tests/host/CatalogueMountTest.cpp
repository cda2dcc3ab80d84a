// The catalogue end to end: served in-process by the service host and mounted with
// velmora-mount, then looked at with the ordinary tools.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "host/catalogue/CatalogueTree.h"
#include "service/ServiceHost.h"
#include "tests/host/FakeContentSource.h"
#include "tests/support/Shell.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;



// A bash script, its output and error together, killed after a minute.
velmora::testing::ShellResult shell(const std::string& script) { return velmora::testing::runShell(script, "/", 60s); }

// Looks for the path in the kernel's mount table, without touching the mount point itself, so the
// check cannot hang on a mount that does not answer. The spaces on both sides make it match a
// whole field: "/tmp/x/mnt" is not found in a line for "/tmp/x/mnt2". The table writes a space
// inside a path as \040, so a mount point with a space in its name would not be found.
bool mounted(const std::string& mountpoint) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    if (line.find(" " + mountpoint + " ") != std::string::npos) return true;
  }
  return false;
}

// The runtime folder both sides find the app-group container in, restored afterwards.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const std::string& path) {
    // A null from getenv leaves saved_ empty. A variable that is set to an empty string is saved
    // as such, so the destructor can tell the two apart.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::mkdir(path.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeFolder() {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  // Empty when the variable was not set before; the destructor then removes it instead of leaving
  // an empty value behind.
  std::optional<std::string> saved_;
};

// The commit time is a whole 1700000000 seconds, which is what stat prints for %Y. The folder bin
// has no entry of its own and follows from the path of run.sh, whose size is left out so that a
// listing has to learn it from the content.
RepositoryView view() {
  RepositoryView made;
  made.id = "octo/demo";
  made.commitTimeNS = 1700000000000000000;
  made.entries = {
      {"README.md", 0100644, "a1", 5, {}},
      {"bin/run.sh", 0100755, "a2", std::nullopt, {}},
      {"latest", 0120000, "a4", 9, "README.md"},
  };
  return made;
}

TEST(CatalogueMountTest, TheMountedCatalogueListsReadsAndRefusesWrites) {
  if (!velmora::testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened: no FUSE mount here";
  velmora::testing::TemporaryDirectory directory;
  const std::string resource = directory.file("res");
  const std::string mountpoint = directory.file("mnt");
  const std::string held = directory.file("held");
  const std::string work = directory.file("work");
  for (const auto& folder : {resource, mountpoint, held, work}) ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Set before the host starts and before the fork, so the host in this process and the mount in
  // the child, which inherits the environment, see the same folder.
  RuntimeFolder runtime(directory.file("run"));

  testing::FakeContentSource contents(held);
  contents.add("a1", "hello");
  contents.add("a2", "#!/bin/sh\n");
  // A borrowed pointer to the tree the host comes to own. makeTree fills it in while the host
  // starts, and it must not be used once the host lets the tree go.
  CatalogueTree* tree = nullptr;
  service::ServiceOptions options;
  options.root = resource;
  options.resource = resource;
  options.makeTree = [&]() -> std::unique_ptr<service::ServedTree> {
    auto made = std::make_unique<CatalogueTree>(contents);
    made->publish(view());
    RepositoryView prepared;
    prepared.id = "octo/work";
    prepared.kind = RepositoryView::Kind::workTree;
    prepared.workTree = work;
    made->publish(prepared);
    tree = made.get();
    return made;
  };
  service::ServiceHost host(options);
  host.start();
  ASSERT_NE(tree, nullptr);

  // The child goes straight to exec, and leaves with _exit if that fails, so that it runs neither
  // gtest's code nor the destructors that would delete the temporary directory under the parent.
  const pid_t mount = ::fork();
  if (mount == 0) {
    // O_CLOEXEC closes this descriptor at exec, but the copies dup2 makes do not carry the flag,
    // so output and error still reach the file.
    const int err = ::open(directory.file("mount.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) {
      ::dup2(err, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
    }
    const std::string program = VELMORA_BINARY_DIR "/Velmora.app/Contents/MacOS/velmora-mount";
    ::execl(program.c_str(), program.c_str(), "-f", resource.c_str(), mountpoint.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(mount, 0);
  // Opens the file anew on each call and so gives whatever the mount has printed up to then.
  auto mountErrors = [&] {
    std::ifstream in(directory.file("mount.err"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Returns the raw wait status (0 for a clean exit, 256 for exit code 1), or -1 when the time
  // runs out. Once a call has collected the child, waitpid cannot report it again, so another call
  // would only run to its deadline.
  auto waitForExit = [&](std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(mount, &status, WNOHANG) == mount) return status;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The child is polled along with the mount table, so a mount program that ends early fails the
  // test at once with its own message instead of after 30 seconds.
  while (!mounted(mountpoint) && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(mount, &status, WNOHANG) == mount) FAIL() << "velmora-mount ended: " << mountErrors();
    std::this_thread::sleep_for(20ms);
  }
  if (!mounted(mountpoint)) {
    ::kill(mount, SIGKILL);
    // Collects the killed child, so no zombie is left and its output is complete before it is
    // printed.
    waitForExit(10s);
    FAIL() << "no mount within 30 s: " << mountErrors();
  }

  const std::string demo = mountpoint + "/octo/demo";
  const velmora::testing::ShellResult listing = shell("ls -lR '" + mountpoint + "'");
  EXPECT_EQ(listing.status, 0) << listing.output;
  EXPECT_NE(listing.output.find("octo"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("-rw-r--r-- 1 "), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("README.md\n"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("latest -> README.md"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("-rwxr-xr-x 1 "), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find(" 10 "), std::string::npos) << "run.sh's size, downloaded\n" << listing.output;

  // The 10 bytes are "#!/bin/sh\n", and 9 is the length of the link's target "README.md". Folders
  // are told as 4096 bytes and carry the commit time too.
  const velmora::testing::ShellResult stat = shell("stat -c '%s %a %F %Y' '" + demo + "/bin/run.sh' '" + demo + "/latest' '" + demo + "'");
  EXPECT_EQ(stat.output, "10 755 regular file 1700000000\n9 777 symbolic link 1700000000\n4096 755 directory 1700000000\n");
  EXPECT_EQ(shell("cat '" + demo + "/README.md' '" + demo + "/bin/run.sh'").output, "hello#!/bin/sh\n");
  EXPECT_EQ(shell("readlink '" + demo + "/latest'").output, "README.md\n");
  for (const std::string& write : {"echo x > '" + demo + "/README.md'", "touch '" + demo + "/new'",
                                   "mkdir '" + mountpoint + "/octo/new'", "rm '" + demo + "/latest'"}) {
    // The output includes the shell's error stream, so the reason can be checked as well as the
    // failing status.
    const velmora::testing::ShellResult refused = shell(write);
    EXPECT_NE(refused.status, 0) << write;
    EXPECT_NE(refused.output.find("Read-only file system"), std::string::npos) << write << ": " << refused.output;
  }

  // A prepared repository is its working tree, writable through the mount.
  const std::string prepared = mountpoint + "/octo/work";
  // One script creates, writes, renames and reads back a file. The final ls shows both kinds of
  // repository side by side under the same owner.
  const velmora::testing::ShellResult written = shell("echo kept > '" + prepared + "/note' && mv '" + prepared + "/note' '" + prepared +
                                    "/moved' && cat '" + prepared + "/moved' && ls '" + mountpoint + "/octo'");
  EXPECT_EQ(written.output, "kept\ndemo\nwork\n");
  std::ifstream onDisk(work + "/moved");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(onDisk), {}), "kept\n");

  const velmora::testing::ShellResult unmounted = shell("fusermount3 -u '" + mountpoint + "'");
  EXPECT_EQ(unmounted.status, 0) << unmounted.output;
  const int status = waitForExit(120s);
  if (status == -1) {
    ::kill(mount, SIGKILL);
    waitForExit(10s);
  }
  // After a timeout status is -1, for which WIFEXITED is false, so a mount that had to be killed
  // fails here as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << mountErrors();
  // The mount gives back what it held as it ends; what it did not, its process's end does.
  service::NodeAccounting left = tree->accounting();
  for (const auto settle = std::chrono::steady_clock::now() + 10s;
       (left.lookupReferences || left.handles || left.directoryHandles) && std::chrono::steady_clock::now() < settle;
       left = tree->accounting()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(left.lookupReferences, 0u);
  EXPECT_EQ(left.handles, 0u);
  EXPECT_EQ(left.directoryHandles, 0u);
  // Stopped last, because the accounting above is read through the pointer to the host's tree.
  host.stop();
}

}  // namespace
}  // namespace velmora::host
