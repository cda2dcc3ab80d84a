// How the service reaches an object it already knows by number: never an object of another
// type that took the freed inode number, never blocking on one; still the object after its
// last name was removed or replaced through the service, while the client holds it; stale
// once it went behind the service's back.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fskit/bridge/FSBridgeXattrPolicy.h"
#include "platform/DarwinErrno.h"
#include "service/tree/NodeTable.h"
#include "service/ServiceFailure.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {
namespace {

using service::ClientId;
using service::NodeTable;

constexpr ClientId kClient = 1;

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

struct statx statxOf(const std::string& path) {
  struct statx st {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st), 0) << path;
  return st;
}

int serviceErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const service::ServiceFailure& failure) {
    return failure.errorNumber();
  }
  return 0;
}

// The table recorded a regular file under (dev, ino); the file system then gave that
// number to an object the service does not serve. Opening it must neither wait (a FIFO's
// open waits for a writer) nor hand it out.
TEST(ServiceKnownObjectTest, AnObjectOfAnotherTypeUnderARememberedNumberIsRefusedAtOnce) {
  TemporaryDirectory directory;
  const std::string fifo = directory.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string socketPath = directory.file("sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::mknod(directory.file("device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << "needs root";

  // Should an open wait on the FIFO after all, a writer ends the wait so the test fails
  // instead of hanging.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });

  NodeTable table(::open(directory.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), 16);
  const auto root = table.find(1);
  for (const char* name : {"fifo", "sock", "device"}) {
    SCOPED_TRACE(name);
    struct statx st = statxOf(directory.file(name));
    st.stx_mode = S_IFREG | 0644;  // what the name held when it was looked up
    const auto inode = table.reference(root, name, st, kClient);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(serviceErrorOf([&] { ::close(table.reopen(inode, O_RDONLY)); }), darwin::kESTALE);
    EXPECT_EQ(serviceErrorOf([&] { ::close(table.reopen(inode, O_WRONLY)); }), darwin::kESTALE);
    EXPECT_EQ(serviceErrorOf([&] { table.descriptor(inode); }), darwin::kESTALE);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "an open waited";
    table.forget({{inode->number, 1}}, kClient);
  }
  done = true;
  watchdog.join();
  ::close(listener);
  EXPECT_EQ(table.accounting().lookupReferences, 0u);
}

// The same through the real service, when the file system hands the freed number of a
// looked-up file to a FIFO made under its name (ext4 usually does at once).
TEST(ServiceKnownObjectTest, AFifoUnderAFreedInodeNumberIsRefusedWhileOthersAreServed) {
  ServiceProcess service;
  writeFile(service.root() + "/other", "other");
  const uint64_t other = service.call(lookupRequest(1, "other")).node.value().inode;
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    const std::string name = "g" + std::to_string(attempt);
    const std::string path = service.root() + "/" + name;
    writeFile(path, "data");
    const uint64_t fileIno = statxOf(path).stx_ino;
    const uint64_t inode = service.call(lookupRequest(1, name)).node.value().inode;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    reused = statxOf(path).stx_ino == fileIno;
    if (reused) {
      SCOPED_TRACE("the FIFO has the file's inode number");
      // Answered at once, where an open of the FIFO would wait for a writer for good.
      std::atomic<int> openError{-1};
      std::thread opener([&] {
        FSBridgeRequest open = inodeRequest("open", inode);
        open.access = 1;
        try {
          service.client().request(open, FSBridgeClient::kMaximumMetadataResponse, 10);
          openError = 0;
        } catch (const FSBridgeError& error) {
          openError = error.errorNumber().value_or(-2);
        }
      });
      EXPECT_EQ(service.call(inodeRequest("getattr", other)).node.value().attributes.size, 5u);
      opener.join();
      EXPECT_EQ(openError.load(), darwin::kESTALE);
      EXPECT_EQ(service.errorOf(inodeRequest("getattr", inode)), darwin::kESTALE);
      // The kernel looks the name up again: not a served object.
      EXPECT_EQ(service.errorOf(lookupRequest(1, name)), darwin::kENOENT);
    }
    service.call(forgetRequest(inode, 1));
  }
  service.call(forgetRequest(other, 1));
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
  if (!reused) GTEST_SKIP() << "the file system gave the FIFO another inode number each time";
}

// The client holds a reference to an object whose last name goes through the service: the
// object stays reachable by its number until the client forgets it, then nothing of it is
// held and its (dev, ino) may go to a new object, which gets a new number.
TEST(ServiceKnownObjectTest, AReferencedObjectOutlivesItsLastNameUntilForgotten) {
  ServiceProcess service;
  struct Case {
    const char* what;
    bool directory;
    std::function<void(ServiceProcess&, const std::string&)> removeName;
  };
  const Case cases[] = {
      {"unlinked", false,
       [](ServiceProcess& s, const std::string& name) { s.call(nameRequest("unlink", 1, name)); }},
      {"another file renamed over it", false,
       [](ServiceProcess& s, const std::string& name) {
         writeFile(s.root() + "/" + name + "-new", "replacement");
         FSBridgeRequest rename("rename");
         rename.oldParent = 1;
         rename.oldName = name + "-new";
         rename.newParent = 1;
         rename.newName = name;
         s.call(rename);
       }},
      {"a directory removed", true,
       [](ServiceProcess& s, const std::string& name) { s.call(nameRequest("rmdir", 1, name)); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "o" + std::to_string(index++);
    const std::string path = service.root() + "/" + name;
    if (c.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      writeFile(path, "original");
    }
    const uint64_t ino = statxOf(path).stx_ino;
    const uint64_t inode = service.call(lookupRequest(1, name)).node.value().inode;
    c.removeName(service, name);
    // Something else fills the descriptor cache meanwhile.
    for (int i = 0; i < 3; ++i) service.call(inodeRequest("getattr", 1));

    const auto node = service.call(inodeRequest("getattr", inode)).node.value();
    EXPECT_EQ(node.inode, inode);
    if (!c.directory) {
      EXPECT_EQ(node.attributes.size, 8u) << "the original object, not its replacement";
      EXPECT_EQ(node.attributes.nlink, 0u);
    }
    try {
      service.client().setXattr(inode, "kept", bytes("yes"), FSBridgeXattrPolicy::alwaysSet, 120);
      EXPECT_EQ(service.client().getXattr(inode, "kept", 120), bytes("yes"));
      EXPECT_EQ(service.client().listXattrs(inode, 120), std::vector<std::string>{"kept"});
      FSBridgeRequest times = inodeRequest("setattr", inode);
      times.attributes = FSBridgeAttributeChanges{};
      times.attributes->mtimeNS = 1000000000;
      EXPECT_EQ(service.call(times).node.value().attributes.mtimeNS, 1000000000);
      if (!c.directory) {
        FSBridgeRequest open = inodeRequest("open", inode);
        open.access = 1;
        const uint64_t handle = service.call(open).handle.value();
        EXPECT_EQ(service.client().read(inode, handle, 0, 100, 120), bytes("original"));
        service.call(handleRequest("release", inode, handle));
      }
    } catch (const FSBridgeError& error) {
      ADD_FAILURE() << debugName(error);
    }
    if (!c.directory) {
      EXPECT_EQ(deletedFilesHeld(service.pid()), 1u) << "the kept descriptor";
    }

    service.call(forgetRequest(inode, 1));
    EXPECT_EQ(deletedFilesHeld(service.pid()), 0u) << "given back with the last reference";
    EXPECT_EQ(service.errorOf(inodeRequest("getattr", inode)), darwin::kESTALE);
    // A new object that the file system gives the freed (dev, ino) is not taken for it.
    ::unlink(path.c_str());
    writeFile(path + "-next", "next");
    const uint64_t next = service.call(lookupRequest(1, name + "-next")).node.value().inode;
    if (statxOf(path + "-next").stx_ino == ino) {
      EXPECT_NE(next, inode);
    }
    service.call(forgetRequest(next, 1));
  }
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
}

// Removed on the served disk directly, without a handle the service could reach it
// through: every operation on the node answers ESTALE, so the client looks the name up
// again; the lookup of the missing name answers ENOENT.
TEST(ServiceKnownObjectTest, AnObjectRemovedBehindTheServicesBackIsStale) {
  ServiceProcess service({"--descriptor-cache-for-test", "1"});
  writeFile(service.root() + "/gone", "gone");
  // Made first, so that it does not get the freed inode number of "gone".
  writeFile(service.root() + "/evictor", "");
  const uint64_t inode = service.call(lookupRequest(1, "gone")).node.value().inode;
  service.call(inodeRequest("getattr", inode));
  const uint64_t evictor = service.call(lookupRequest(1, "evictor")).node.value().inode;
  service.call(inodeRequest("getattr", evictor));
  ASSERT_EQ(::unlink((service.root() + "/gone").c_str()), 0);

  auto errorOf = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const FSBridgeError& error) {
      return error.errorNumber().value_or(-1);
    }
    return 0;
  };
  FSBridgeRequest open = inodeRequest("open", inode);
  open.access = 1;
  FSBridgeRequest truncate = inodeRequest("setattr", inode);
  truncate.attributes = FSBridgeAttributeChanges{};
  truncate.attributes->size = 0;
  EXPECT_EQ(service.errorOf(inodeRequest("getattr", inode)), darwin::kESTALE);
  EXPECT_EQ(service.errorOf(open), darwin::kESTALE);
  EXPECT_EQ(service.errorOf(truncate), darwin::kESTALE);
  EXPECT_EQ(service.errorOf(inodeRequest("listxattr", inode)), darwin::kESTALE);
  EXPECT_EQ(errorOf([&] { service.client().getXattr(inode, "a", 120); }), darwin::kESTALE);
  EXPECT_EQ(errorOf([&] { service.client().setXattr(inode, "a", bytes("v"), FSBridgeXattrPolicy::alwaysSet, 120); }),
            darwin::kESTALE);
  EXPECT_EQ(service.errorOf(lookupRequest(1, "gone")), darwin::kENOENT);

  service.call(forgetRequest(inode, 1));
  service.call(forgetRequest(evictor, 1));
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
}

// A file removed behind the service's back leaves its inode number free, and a file then
// created through the service may get it (ext4 often gives it at once). The new file is
// a new node: the client still has a name for the old number, which must not show the new
// file's contents (git's index.lock taken for the index it replaces).
TEST(ServiceKnownObjectTest, AFileCreatedUnderTheInodeNumberOfOneRemovedBehindTheServicesBackIsANewNode) {
  TemporaryDirectory directory;
  writeFile(directory.file("index"), "the index");
  NodeTable table(::open(directory.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), 16);
  const auto root = table.find(1);
  const struct statx old = statxOf(directory.file("index"));
  const auto known = table.reference(root, "index", old, kClient);
  // Behind the service's back the name goes, and "index.lock" holds an object with the same
  // (dev, ino): made so here by a rename, to be sure of the number the file system gives.
  ASSERT_EQ(::rename(directory.file("index").c_str(), directory.file("index.lock").c_str()), 0);

  const auto created = table.reference(root, "index.lock", old, kClient, NodeTable::Origin::created);
  EXPECT_NE(created->number, known->number);
  EXPECT_NE(created->generation, known->generation);
  // Found again later, it is the created node; the old number reaches nothing by its name.
  const auto again = table.reference(root, "index.lock", statxOf(directory.file("index.lock")), kClient);
  EXPECT_EQ(again->number, created->number);
  EXPECT_EQ(serviceErrorOf([&] { ::close(table.reopen(known, O_RDONLY)); }), darwin::kESTALE);

  table.forget({{known->number, 1}, {created->number, 2}}, kClient);
  EXPECT_EQ(table.accounting().lookupReferences, 0u);
}

}  // namespace
}  // namespace velmora::testing
