// A service killed (kill -9) and started again with the same arguments: the same socket and
// token, the numbers of the objects it handed out answered again for the same objects and
// never for others, what only the earlier process handed out given back without effect, its
// handles unknown; a damaged node table refused in one line with new numbers clear of the
// old ones; and a second service refused while the first answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/DarwinErrno.h"
#include "tests/service/ServiceProcess.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

void writeFile(const std::string& path, const std::string& contents) { std::ofstream(path) << contents; }

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Seen {
  uint64_t inode;
  uint64_t generation;
};

Seen lookedUp(ServiceProcess& service, uint64_t parent, const std::string& name) {
  const auto node = service.call(lookupRequest(parent, name)).node.value();
  return {node.inode, node.generation};
}

TEST(ServiceRestartTest, AKilledServiceAnswersItsNumbersAgainForTheSameObjectsOnly) {
  ServiceProcess service;
  ::mkdir((service.root() + "/d").c_str(), 0755);
  writeFile(service.root() + "/d/f", "contents");
  writeFile(service.root() + "/d/moved", "soon moved");
  const std::string socket = service.socketPath();
  const std::string document = readAll(service.resource() + "/connection.json");
  const Seen d = lookedUp(service, 1, "d");
  const Seen f = lookedUp(service, d.inode, "f");
  const Seen moved = lookedUp(service, d.inode, "moved");
  FSBridgeRequest open = inodeRequest("open", f.inode);
  open.access = 1;
  const uint64_t handle = service.call(open).handle.value();
  std::this_thread::sleep_for(300ms);  // past the node table's next save

  service.crashAndRestart({}, [&] {
    // Behind the service's back while it is down: the name "moved" gets another file.
    ASSERT_EQ(::rename((service.root() + "/d/moved").c_str(), (service.root() + "/d/elsewhere").c_str()), 0);
    writeFile(service.root() + "/d/moved", "another file");
  });

  EXPECT_EQ(service.socketPath(), socket);
  EXPECT_EQ(readAll(service.resource() + "/connection.json"), document) << "the mounts' document changed";
  // The file's number reaches it again, without a lookup, and through its folder's number.
  const auto again = service.call(inodeRequest("getattr", f.inode)).node.value();
  EXPECT_EQ(again.inode, f.inode);
  EXPECT_EQ(again.generation, f.generation);
  EXPECT_EQ(again.attributes.size, 8u);
  const Seen fAgain = lookedUp(service, d.inode, "f");
  EXPECT_EQ(fAgain.inode, f.inode);
  EXPECT_EQ(fAgain.generation, f.generation);
  // The object that left its name keeps its number away from the one that took the name.
  EXPECT_EQ(service.errorOf(inodeRequest("getattr", moved.inode)), darwin::kESTALE);
  const Seen newcomer = lookedUp(service, d.inode, "moved");
  EXPECT_NE(newcomer.inode, moved.inode);
  for (const Seen& old : {d, f, moved}) EXPECT_NE(newcomer.inode, old.inode);
  // The earlier process's handle is unknown; its references are given back without effect,
  // mixed with those of this process in one batch.
  EXPECT_EQ(service.errorOf(handleRequest("release", f.inode, handle)), darwin::kEBADF);
  EXPECT_EQ(service.errorOf(handleRequest("flush", f.inode, handle)), darwin::kEBADF);
  FSBridgeRequest batch("batchforget");
  batch.forgets = std::vector<FSBridgeForget>{{d.inode, 3}, {f.inode, 2}, {moved.inode, 1}, {newcomer.inode, 1}};
  EXPECT_NO_THROW(service.call(batch));
  // What this process handed out was given back exactly; its own numbers are strict as ever
  // (given back, the newcomer's number is unknown here).
  EXPECT_EQ(service.report().lookupReferences, 0u);
  EXPECT_EQ(service.errorOf(forgetRequest(newcomer.inode, 1)), darwin::kESTALE);

  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
}

TEST(ServiceRestartTest, ADamagedNodeTableIsRefusedAndNewNumbersKeepClearOfTheOldOnes) {
  ServiceProcess service;
  std::set<uint64_t> old;
  for (int i = 0; i < 50; ++i) {
    writeFile(service.root() + "/f" + std::to_string(i), "x");
    old.insert(lookedUp(service, 1, "f" + std::to_string(i)).inode);
  }
  std::this_thread::sleep_for(300ms);
  const std::string table = service.resource() + "/nodes";
  std::string contents = readAll(table);
  ASSERT_GT(contents.size(), 200u);
  contents[contents.size() / 2] ^= 0x20;
  // Damaged while no service runs, as a disk fault would.
  service.crashAndRestart({}, [&] { std::ofstream(table, std::ios::binary | std::ios::trunc) << contents; });
  const std::string errors = service.stderrText();
  EXPECT_NE(errors.find("is refused (its checksum does not match)"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  // Old numbers reach nothing; the same objects get numbers none of the old ones had.
  EXPECT_EQ(service.errorOf(inodeRequest("getattr", *old.begin())), darwin::kESTALE);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(old.count(lookedUp(service, 1, "f" + std::to_string(i)).inode), 0u);
}

TEST(ServiceRestartTest, ASecondServiceForTheSameFolderIsRefusedWhileTheFirstAnswers) {
  ServiceProcess service;
  const std::string errors = service.failingStart({});
  EXPECT_NE(errors.find("another service serves"), std::string::npos) << errors;
  EXPECT_NE(errors.find("--replace"), std::string::npos) << errors;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NO_THROW(service.call(inodeRequest("getattr", 1))) << "the first one stopped answering";
}

// A hand-over the new process refuses (the state it got is damaged) or cannot have (it runs
// as another user): the running service goes on serving with what it held, and the new one
// exits with one line saying why.
TEST(ServiceRestartTest, ARefusedHandOverLeavesTheRunningServiceServing) {
  struct Case {
    const char* name;
    std::vector<std::string> runningArguments;
    bool asAnotherUser;
    const char* why;
  };
  const Case cases[] = {
      {"damaged state", {"--damage-hand-over-for-test"}, false, "its checksum does not match"},
      {"another user", {}, true, "must be a directory of the current user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(c.runningArguments);
    writeFile(service.root() + "/f", "contents");
    const Seen f = lookedUp(service, 1, "f");
    FSBridgeRequest open = inodeRequest("open", f.inode);
    open.access = 1;
    const uint64_t handle = service.call(open).handle.value();
    std::string errors;
    if (c.asAnotherUser) {
      ASSERT_EQ(::getuid(), 0u) << "needs root to run the new service as another user";
      // The served folder and the resource are open to it; the container, root's and 0700,
      // is not, nor the service's sockets in it.
      const std::string log = service.root() + "/../other.log";
      ASSERT_EQ(::chmod((service.root() + "/..").c_str(), 0711), 0);
      const pid_t child = ::fork();
      if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) ::dup2(fd, 2);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(99);
        ::execl(VELMORA_BINARY_DIR "/service/velmora-service", "velmora-service", "--root", service.root().c_str(),
                "--resource", service.resource().c_str(), "--container", service.container().c_str(), "--replace",
                static_cast<char*>(nullptr));
        ::_exit(98);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      errors = readAll(log);
    } else {
      errors = service.failingStart({"--replace"});
    }
    EXPECT_NE(errors.find(c.why), std::string::npos) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // Still serving, with the handle and the references it had.
    EXPECT_EQ(service.client().read(f.inode, handle, 0, 8, 30).size(), 8u);
    EXPECT_NO_THROW(service.call(handleRequest("release", f.inode, handle)));
    EXPECT_NO_THROW(service.call(forgetRequest(f.inode, 1)));
    const ServiceReport report = service.stop();
    EXPECT_EQ(report.lookupReferences, 0u);
    EXPECT_EQ(report.handles, 0u);
  }
}

}  // namespace
}  // namespace velmora::testing
