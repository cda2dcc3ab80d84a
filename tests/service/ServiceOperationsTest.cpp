// The operations of velmora-service, each through the bridge client against the real
// binary, with the accounting report proving that what was taken was given back.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/DarwinErrno.h"
#include "service/ServiceHost.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {
namespace {

// The stream's destructor flushes and closes the file, so the contents are on disk, where the
// service can see them, by the time this returns. An existing file is truncated rather than
// replaced.
void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// Reads the served disk directly, not through the service, so a comparison shows what really
// reached the file. A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a handle that the caller must release, or the final report counts it. In these tests
// access 1 allows reading only and access 3 allows both reading and writing. A missing handle
// fails the expectation but does not end the test: 0 is returned, and no valid handle has that
// number.
uint64_t openHandle(ServiceProcess& service, uint64_t inode, uint32_t access) {
  FSBridgeRequest request = inodeRequest("open", inode);
  request.access = access;
  const auto reply = service.call(request);
  EXPECT_TRUE(reply.handle.has_value());
  EXPECT_NE(reply.handle.value_or(0), 0u);
  return reply.handle.value_or(0);
}

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(ServiceStartTest, PublishesSocketAndDocumentAndStopsCleanly) {
  ServiceProcess service;
  EXPECT_EQ(service.readyLine(), "ready " + service.socketPath());

  struct stat st {};
  ASSERT_EQ(::lstat(service.socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
  // sticky, so an unexpected special bit fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(std::regex_match(service.socketPath(), std::regex(service.container() + "/b[0-9a-f]{16}")))
      << service.socketPath();
  ASSERT_EQ(::lstat(service.container().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const std::string document = service.resource() + "/connection.json";
  ASSERT_EQ(::lstat(document.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto json = nlohmann::json::parse(readFile(document));
  EXPECT_EQ(json.at("version"), 1);
  EXPECT_EQ(json.at("socket"), service.socketPath());
  EXPECT_TRUE(std::regex_match(json.at("token").get<std::string>(), std::regex("[0-9a-f]{64}")));
  // The document was renamed into place: no temporary file stays behind. Beside it only
  // what a restarted service needs: the kept token and the node table.
  for (const auto& entry : std::filesystem::directory_iterator(service.resource())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "connection.json" || name == "token" || name == "nodes") << name;
  }

  // Inode 1 is the served root. It can be asked for without a lookup, so no reference has to be
  // given back before the report is checked for zero.
  const auto root = service.call(inodeRequest("getattr", 1));
  ASSERT_TRUE(root.node);
  EXPECT_EQ(root.node->inode, 1u);
  EXPECT_EQ(root.node->attributes.type, FileType::dir);

  ServiceProcess other;
  EXPECT_NE(other.token(), service.token()) << "every start draws a fresh token";

  // Copied before the stop because it is needed afterwards: the error output is searched once the
  // service has ended, so that messages written while stopping are covered as well.
  const std::string token = service.token();
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
  EXPECT_EQ(report.directoryHandles, 0u);
  // The getattr of the root is the one request this service answered. Starting and stopping it
  // adds nothing to the count, and the second service keeps its own.
  EXPECT_EQ(report.requests, 1u);
  EXPECT_NE(::lstat(service.socketPath().c_str(), &st), 0) << "the socket is removed at exit";
  EXPECT_EQ(service.stderrText().find(token), std::string::npos);
}

// Sockets of killed services are removed when a service starts, and its own when it stops;
// nothing that might be in use is: a socket something listens on, one that is too young to
// be known dead (a service binds a moment before it listens), another user's, a file that is
// not a socket, a name that is not a service's.
TEST(ServiceStartTest, RemovesTheSocketsOfKilledServicesAndNothingElse) {
  // Runs a ServiceHost inside the test process instead of the real binary, because the container
  // must already hold the prepared sockets when the service starts.
  testing::TemporaryDirectory directory;
  const std::string container = directory.file("container");
  ASSERT_EQ(::mkdir(container.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(directory.file("root").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(directory.file("res").c_str(), 0700), 0);
  std::vector<int> descriptors;
  // A socket at `name`, listening or not, its modification time `age` seconds ago.
  auto makeSocket = [&](const std::string& name, bool listening, int age, uid_t owner) {
    const std::string path = container + "/" + name;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The address was zeroed above, so the path
    // stays terminated even if it had to be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A listening descriptor is kept open until the end of the test, since closing it would make
    // the socket look dead. The other kind is closed at once: the socket file stays in the
    // directory with nothing behind it, just as a killed process leaves it.
    if (listening) {
      ASSERT_EQ(::listen(fd, 4), 0);
      descriptors.push_back(fd);
    } else {
      ::close(fd);
    }
    // Comes after the bind, which creates the file and gives it the current time. Both access and
    // modification time are moved back by the same number of seconds.
    const timespec times[2] = {{::time(nullptr) - age, 0}, {::time(nullptr) - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Giving a file to another user needs root, so the caller uses a foreign owner only when the
    // test runs as root.
    if (owner != ::getuid()) {
      ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }
  };
  // Seconds. The tests need this age to count as old enough for removal and an age of 0 as too
  // young; where the limit lies between them is not checked here.
  const int old = 60;
  makeSocket("b00000000000000aa", false, old, ::getuid());  // killed service: goes
  makeSocket("b00000000000000bb", false, old, ::getuid());  // another one: goes
  makeSocket("b00000000000000cc", true, old, ::getuid());   // listening: stays
  makeSocket("b00000000000000dd", false, 0, ::getuid());    // just bound: stays
  makeSocket("other-socket", false, old, ::getuid());      // not a service's name: stays
  if (::getuid() == 0) makeSocket("b00000000000000ee", false, old, 65534);  // another user's: stays
  // The name has the form of a service's socket, so only the file's type tells it apart. The
  // temporary stream closes the file at the end of the statement.
  std::ofstream(container + "/b00000000000000ff") << "not a socket";

  service::ServiceOptions options;
  options.root = directory.file("root");
  options.resource = directory.file("res");
  options.container = container;
  std::set<std::string> names;
  {
    service::ServiceHost host(options);
    host.start();
    // Listed after start() has returned and while the host still runs, so the set shows what the
    // start left in place, along with the host's own socket and channel.
    for (const auto& entry : std::filesystem::directory_iterator(container)) names.insert(entry.path().filename());
    EXPECT_TRUE(names.count(std::filesystem::path(host.socketPath()).filename()));
    // The host's own names differ from run to run. They are checked for presence and then taken
    // out, so that the remaining set can be compared with a fixed one.
    names.erase(std::filesystem::path(host.socketPath()).filename());
    // Its own hand-over channel, beside its socket ("h" for "b").
    std::string channel = host.socketPath();
    // The position after the last slash is the first character of the file name, so a socket
    // ".../b01ab..." gives the channel ".../h01ab..." with the same digits.
    channel[channel.rfind('/') + 1] = 'h';
    // erase returns the number of names removed, so this one call both proves that the channel was
    // listed and takes it out of the set.
    EXPECT_TRUE(names.erase(std::filesystem::path(channel).filename()));
    EXPECT_TRUE(host.stop());
    EXPECT_FALSE(std::filesystem::exists(host.socketPath())) << "a service removes its own socket when it stops";
    EXPECT_FALSE(std::filesystem::exists(channel)) << "and its channel";
  }
  std::set<std::string> expected{"b00000000000000cc", "b00000000000000dd", "other-socket", "b00000000000000ff"};
  // Must follow the same condition as the creation above, or the comparison would fail for every
  // user but root.
  if (::getuid() == 0) expected.insert("b00000000000000ee");
  EXPECT_EQ(names, expected);
  for (int fd : descriptors) ::close(fd);
}

// Follows one file from creation to its last release. Creating it yields a node with one lookup
// reference and an open handle, and the two are given back separately: release ends the handle,
// forget ends the reference.
TEST(ServiceOperationsTest, FileLifecycleThroughHandlesAndRawEndpoints) {
  ServiceProcess service;
  FSBridgeRequest create = nameRequest("create", 1, "notes.txt");
  create.mode = 0600;
  create.access = 3;
  const auto created = service.call(create);
  ASSERT_TRUE(created.node && created.handle);
  const uint64_t inode = created.node->inode;
  const uint64_t handle = *created.handle;
  EXPECT_NE(inode, 1u);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(created.node->attributes.type, FileType::file);
  EXPECT_EQ(created.node->attributes.mode & 07777, 0600u) << "the creation mode is applied exactly";

  EXPECT_EQ(service.client().write(inode, handle, 0, bytes("hello, world"), 120), 12);
  // "hello, " is 7 bytes long, so writing 5 bytes at offset 7 replaces exactly "world" and leaves
  // the length at 12.
  EXPECT_EQ(service.client().write(inode, handle, 7, bytes("there"), 120), 5);
  service.call(handleRequest("flush", inode, handle));
  service.call(handleRequest("fsync", inode, handle));
  EXPECT_EQ(readFile(service.root() + "/notes.txt"), "hello, there");
  // Asks for 100 bytes from offset 7 of a 12 byte file and gets the 5 that exist. Reading from
  // offset 50 is likewise no error but an empty answer.
  EXPECT_EQ(service.client().read(inode, handle, 7, 100, 120), bytes("there")) << "short at the end";
  EXPECT_TRUE(service.client().read(inode, handle, 50, 10, 120).empty()) << "past the end";

  // getattr by inode and through the handle; the size is always known.
  FSBridgeRequest getattr = handleRequest("getattr", inode, handle);
  getattr.requireSize = true;
  const auto attributes = service.call(getattr);
  ASSERT_TRUE(attributes.node);
  EXPECT_EQ(attributes.node->attributes.size, 12u);
  EXPECT_EQ(attributes.node->generation, created.node->generation);
  // Passes when the field is absent as well as when it is true; only an explicit false, a size
  // declared unknown, fails.
  EXPECT_NE(attributes.node->attributes.sizeKnown, std::optional<bool>(false));

  // setattr: size, mode and modification time, without a handle.
  FSBridgeRequest setattr = inodeRequest("setattr", inode);
  setattr.attributes = FSBridgeAttributeChanges{};
  // Cuts "hello, there" down to its first 5 bytes, which the read from disk below confirms. The
  // write handle is still open meanwhile and is not used for the change.
  setattr.attributes->size = 5;
  setattr.attributes->mode = 0640;
  setattr.attributes->mtimeNS = 1500000000;  // 1.5 s after the epoch
  const auto changed = service.call(setattr);
  ASSERT_TRUE(changed.node);
  EXPECT_EQ(changed.node->attributes.size, 5u);
  EXPECT_EQ(changed.node->attributes.mode & 07777, 0640u);
  EXPECT_EQ(changed.node->attributes.mtimeNS, 1500000000);
  EXPECT_EQ(readFile(service.root() + "/notes.txt"), "hello");

  // A second handle for reading only; writing through it is refused.
  const uint64_t readHandle = openHandle(service, inode, 1);
  EXPECT_NE(readHandle, handle);
  EXPECT_EQ(service.client().read(inode, readHandle, 0, 1048576, 120), bytes("hello"));
  // The failure after the write is needed because a write that wrongly succeeded would throw
  // nothing and the test would pass unnoticed.
  try {
    service.client().write(inode, readHandle, 0, bytes("x"), 120);
    ADD_FAILURE() << "write through a read handle succeeded";
  } catch (const FSBridgeError& error) {
    EXPECT_EQ(error, FSBridgeError::filesystem(darwin::kEBADF));
  }
  service.call(handleRequest("release", inode, readHandle));
  service.call(handleRequest("release", inode, handle));
  EXPECT_EQ(service.errorOf(handleRequest("release", inode, handle)), darwin::kEBADF) << "released twice";
  // One is enough: the create gave the only lookup reference. The getattr, the setattr and the
  // second open returned none, as the zero in the report shows.
  service.call(forgetRequest(inode, 1));

  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
}

TEST(ServiceOperationsTest, LargeReadsArriveIntactInMebibytePieces) {
  ServiceProcess service;
  // Three full pieces of 1 MiB and a rest of 123 bytes, so the reads must cope with both full
  // pieces and a short last one.
  std::string contents(3 * 1048576 + 123, '\0');
  // The shift drops the low three bits and the cast keeps the next eight, which run through all
  // 256 byte values. Zero bytes and bytes above 127 are therefore among those that must arrive
  // unchanged.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>((i * 7919) >> 3);
  writeFile(service.root() + "/big.bin", contents);
  const auto node = service.call(lookupRequest(1, "big.bin")).node.value();
  const uint64_t handle = openHandle(service, node.inode, 1);
  std::string received;
  // A piece shorter than requested marks the end of the file. Here the offsets are 0, 1, 2 and 3
  // MiB, and the fourth read returns 123 bytes and ends the loop. A file of exactly whole pieces
  // would end with an empty read.
  for (uint64_t offset = 0;; offset += 1048576) {
    const auto piece = service.client().read(node.inode, handle, offset, 1048576, 120);
    received.append(piece.begin(), piece.end());
    if (piece.size() < 1048576) break;
  }
  // Compared as a plain truth value so that a failure prints the length received and not megabytes
  // of binary data.
  EXPECT_TRUE(received == contents) << "received " << received.size() << " bytes";
  service.call(handleRequest("release", node.inode, handle));
  service.call(forgetRequest(node.inode, 1));
  EXPECT_EQ(service.stop().handles, 0u);
}

TEST(ServiceOperationsTest, NamespaceChangesAndSymbolicLinks) {
  ServiceProcess service;
  FSBridgeRequest mkdir = nameRequest("mkdir", 1, "dir");
  mkdir.mode = 0750;
  const auto directory = service.call(mkdir).node.value();
  EXPECT_EQ(directory.attributes.type, FileType::dir);
  EXPECT_EQ(directory.attributes.mode & 07777, 0750u);

  FSBridgeRequest symlink = nameRequest("symlink", directory.inode, "link");
  // The target does not exist and need not: a symbolic link stores its text as given, and readlink
  // must return it unchanged.
  symlink.target = "../elsewhere/target";
  const auto link = service.call(symlink).node.value();
  EXPECT_EQ(link.attributes.type, FileType::symlink);
  EXPECT_EQ(service.call(inodeRequest("readlink", link.inode)).target, "../elsewhere/target");

  // Both files are made directly on the disk, so the service first learns of "a" through the
  // lookup. It is never asked about the old "b" before the rename replaces it.
  writeFile(service.root() + "/a", "A");
  writeFile(service.root() + "/dir/b", "B");
  const auto a = service.call(lookupRequest(1, "a")).node.value();
  // The second lookup returns the same node but takes another reference, which has to be given
  // back as well.
  const auto again = service.call(lookupRequest(1, "a")).node.value();
  EXPECT_EQ(again.inode, a.inode) << "one inode per object";
  EXPECT_EQ(again.generation, a.generation);

  // rename replaces an existing destination.
  FSBridgeRequest rename("rename");
  rename.oldParent = 1;
  rename.oldName = "a";
  rename.newParent = directory.inode;
  rename.newName = "b";
  service.call(rename);
  EXPECT_EQ(readFile(service.root() + "/dir/b"), "A");
  EXPECT_EQ(service.errorOf(lookupRequest(1, "a")), darwin::kENOENT);
  EXPECT_EQ(service.call(lookupRequest(directory.inode, "b")).node->inode, a.inode) << "the same object, moved";

  // The order matters: the directory must be empty before rmdir, which otherwise answers
  // ENOTEMPTY. The references to the removed objects are still held here and are given back only
  // in the batch below.
  service.call(nameRequest("unlink", directory.inode, "link"));
  service.call(nameRequest("unlink", directory.inode, "b"));
  service.call(nameRequest("rmdir", 1, "dir"));
  struct stat st {};
  EXPECT_NE(::lstat((service.root() + "/dir").c_str(), &st), 0);

  // References: dir 1, link 1, a 3 (two lookups and one after the rename).
  FSBridgeRequest batch("batchforget");
  // The inode of "a" appears twice on purpose: entries for the same object within one batch add
  // up, here 2 + 1 for its three references.
  batch.forgets = std::vector<FSBridgeForget>{{directory.inode, 1}, {link.inode, 1}, {a.inode, 2}, {a.inode, 1}};
  service.call(batch);
  EXPECT_EQ(service.stop().lookupReferences, 0u);
}

// An object keeps its number and generation after the client gave it back, so tools that
// compare inode numbers (git's index) see the same file after a cache drop; once removed
// through the service, a new object under its name gets a new number, even where the
// file system hands the old inode to it.
TEST(ServiceOperationsTest, AnObjectKeepsItsNumberAfterBeingForgottenUntilItIsRemoved) {
  ServiceProcess service;
  writeFile(service.root() + "/kept.txt", "k");
  const auto first = service.call(lookupRequest(1, "kept.txt"));
  ASSERT_TRUE(first.node);
  // This gives back the only reference, so the client holds nothing of the file when it is looked
  // up again. The equal numbers below thus come from the service remembering the object, not from
  // a reference still held.
  service.call(forgetRequest(first.node->inode, 1));
  const auto again = service.call(lookupRequest(1, "kept.txt"));
  ASSERT_TRUE(again.node);
  EXPECT_EQ(again.node->inode, first.node->inode);
  EXPECT_EQ(again.node->generation, first.node->generation);
  service.call(forgetRequest(again.node->inode, 1));

  service.call(nameRequest("unlink", 1, "kept.txt"));
  // Written directly on the disk after the unlink went through the service, so the service meets
  // the new file for the first time in the lookup that follows.
  writeFile(service.root() + "/kept.txt", "new");
  const auto replaced = service.call(lookupRequest(1, "kept.txt"));
  ASSERT_TRUE(replaced.node);
  EXPECT_NE(replaced.node->inode, first.node->inode);
  service.call(forgetRequest(replaced.node->inode, 1));
  EXPECT_EQ(service.stop().lookupReferences, 0u);
}

TEST(ServiceOperationsTest, DirectoryPagesRiseStrictlyAndEndWithEof) {
  ServiceProcess service;
  // More than the 2048 entries a page may hold, so the listing cannot fit in one page and has to
  // be continued from an offset.
  constexpr size_t kEntries = 2100;
  ::mkdir((service.root() + "/many").c_str(), 0755);
  for (size_t i = 0; i < kEntries; ++i) writeFile(service.root() + "/many/f" + std::to_string(i), "");
  ::mkfifo((service.root() + "/many/fifo").c_str(), 0600);  // not served, never listed

  const auto directory = service.call(lookupRequest(1, "many")).node.value();
  const uint64_t handle = service.call(inodeRequest("opendir", directory.inode)).handle.value();
  EXPECT_NE(handle, 0u);

  std::set<std::string> names;
  // Every listed entry comes with a lookup reference of its own, collected here so that it can be
  // given back at the end.
  std::vector<FSBridgeForget> forgets;
  uint64_t offset = 0;
  bool eof = false;
  int pages = 0;
  while (!eof) {
    FSBridgeRequest readdir = handleRequest("readdir", directory.inode, handle);
    readdir.offset = offset;
    const auto page = service.call(readdir);
    ASSERT_TRUE(page.entries && page.nextOffset && page.eof);
    EXPECT_LE(page.entries->size(), 2048u);
    // Starts at the offset the page was requested from, so the first entry must lie beyond it.
    // Offsets therefore keep rising across the page boundary as well as within a page.
    uint64_t previous = offset;
    for (const auto& entry : *page.entries) {
      EXPECT_GT(entry.offset, previous) << entry.name;
      previous = entry.offset;
      // insert reports false in second for a name already present, which catches an entry repeated
      // on the next page.
      EXPECT_TRUE(names.insert(entry.name).second) << "listed twice: " << entry.name;
      forgets.push_back({entry.node.inode, 1});
    }
    EXPECT_GE(*page.nextOffset, previous);
    offset = *page.nextOffset;
    eof = *page.eof;
    ++pages;
  }
  // The second page itself carries the end mark; an additional empty page just to signal the end
  // would make this 3.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(names.size(), kEntries);
  EXPECT_EQ(names.count("fifo"), 0u);

  FSBridgeRequest stale = handleRequest("readdir", directory.inode, handle);
  // The listing ended at offset, so one more is a position the service never handed out. It is
  // refused rather than answered with an empty page.
  stale.offset = offset + 1;
  EXPECT_EQ(service.errorOf(stale), darwin::kEINVAL);

  // Each entry holds one reference until given back.
  service.call(handleRequest("releasedir", directory.inode, handle));
  EXPECT_EQ(service.errorOf(handleRequest("releasedir", directory.inode, handle)), darwin::kEBADF);
  // The 2100 references go back in batches of 1024, 1024 and 52; the minimum keeps the last range
  // from running past the end of the vector.
  for (size_t start = 0; start < forgets.size(); start += 1024) {
    FSBridgeRequest batch("batchforget");
    batch.forgets = std::vector<FSBridgeForget>(forgets.begin() + start,
                                                forgets.begin() + std::min(forgets.size(), start + 1024));
    service.call(batch);
  }
  service.call(forgetRequest(directory.inode, 1));
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.directoryHandles, 0u);
}

TEST(ServiceOperationsTest, NamesTheWireCannotCarryAreLeftOut) {
  ServiceProcess service;
  struct Case {
    const char* what;
    std::string name;
    bool listed;
  };
  const Case cases[] = {
      {"UTF-8", "caf\xc3\xa9", true},
      {"stray continuation byte", "bad\xff", false},
      {"overlong slash", "over\xc0\xaf", false},
      {"encoded surrogate", "sur\xed\xa0\x80", false},
  };
  // Linux accepts any bytes in a file name except a slash and zero, so all of these files really
  // exist on the disk and a missing entry is due to the service.
  for (const auto& c : cases) writeFile(service.root() + "/" + c.name, "x");
  // Linux accepts attributes set by ordinary programs under the "user." prefix. One has a name
  // that is valid UTF-8 and the other does not, both on the file that is listed.
  ASSERT_EQ(::setxattr((service.root() + "/" + cases[0].name).c_str(), "user.ok", "1", 1, 0), 0);
  ASSERT_EQ(::setxattr((service.root() + "/" + cases[0].name).c_str(), "user.bad\xff", "1", 1, 0), 0);

  const uint64_t handle = service.call(inodeRequest("opendir", 1)).handle.value();
  FSBridgeRequest readdir = handleRequest("readdir", 1, handle);
  readdir.offset = 0;
  // The few files made here fit in a single page, so the listing is not continued.
  const auto page = service.call(readdir);
  std::set<std::string> names;
  FSBridgeRequest batch("batchforget");
  batch.forgets = std::vector<FSBridgeForget>{};
  for (const auto& entry : page.entries.value()) {
    names.insert(entry.name);
    batch.forgets->push_back({entry.node.inode, 1});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names.count(c.name), c.listed ? 1u : 0u);
  }
  // This lookup takes a second reference to a file the listing already returned, so its inode goes
  // into the batch twice.
  const auto listed = service.call(lookupRequest(1, cases[0].name)).node.value();
  batch.forgets->push_back({listed.inode, 1});
  // The prefix "user." is removed from the name and the attribute with the invalid byte is left
  // out, without making the whole call fail.
  EXPECT_EQ(service.client().listXattrs(listed.inode, 120), std::vector<std::string>{"ok"});
  service.call(batch);
  service.call(handleRequest("releasedir", 1, handle));
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.directoryHandles, 0u);
}

TEST(ServiceOperationsTest, StatisticsOfTheServedFileSystem) {
  ServiceProcess service;
  const auto reply = service.call(FSBridgeRequest("statfs"));
  ASSERT_TRUE(reply.stat);
  EXPECT_GT(reply.stat->blockSize, 0u);
  EXPECT_GT(reply.stat->blocks, 0u);
  // Only an upper bound, because a full file system may well have no blocks available.
  EXPECT_LE(reply.stat->blocksAvailable, reply.stat->blocks);
  EXPECT_GT(reply.stat->ioSize, 0u);
}

TEST(ServiceOperationsTest, ExtendedAttributesLiveInTheUserNamespace) {
  ServiceProcess service;
  writeFile(service.root() + "/f", "");
  const std::string path = service.root() + "/f";
  const auto node = service.call(lookupRequest(1, "f")).node.value();
  auto& client = service.client();

  EXPECT_TRUE(client.listXattrs(node.inode, 120).empty());
  client.setXattr(node.inode, "com.apple.FinderInfo", bytes("info"), FSBridgeXattrPolicy::alwaysSet, 120);
  EXPECT_EQ(client.getXattr(node.inode, "com.apple.FinderInfo", 120), bytes("info"));
  char stored[16] = {};
  // Looks at the disk without the service: the attribute is stored with the prefix "user." in
  // front of the client's name, and 4 is the length of "info".
  EXPECT_EQ(::getxattr(path.c_str(), "user.com.apple.FinderInfo", stored, sizeof stored), 4);
  // Set from outside the service and without a change through the client, yet the next list must
  // show it, with the prefix removed.
  ASSERT_EQ(::setxattr(path.c_str(), "user.tag", "t", 1, 0), 0);
  EXPECT_EQ(client.listXattrs(node.inode, 120), (std::vector<std::string>{"com.apple.FinderInfo", "tag"}));

  struct Case {
    const char* what;
    const char* name;
    FSBridgeXattrPolicy policy;
    int expected;  // 0: stored
  };
  // The order matters: "tag" still holds "t" when the first case is refused, and the third
  // replaces it with "v", which is read back after the loop.
  const Case cases[] = {
      {"create over an existing one", "tag", FSBridgeXattrPolicy::mustCreate, darwin::kEEXIST},
      {"replace a missing one", "absent", FSBridgeXattrPolicy::mustReplace, darwin::kENOATTR},
      {"replace an existing one", "tag", FSBridgeXattrPolicy::mustReplace, 0},
      {"create a new one", "fresh", FSBridgeXattrPolicy::mustCreate, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      client.setXattr(node.inode, c.name, bytes("v"), c.policy, 120);
      // Reached only when the call succeeded, so a case that expected an error fails here. In the
      // other direction, an error in a case expecting 0 fails the comparison in the handler.
      EXPECT_EQ(c.expected, 0);
    } catch (const FSBridgeError& error) {
      EXPECT_EQ(error, FSBridgeError::filesystem(c.expected));
    }
  }
  EXPECT_EQ(client.getXattr(node.inode, "tag", 120), bytes("v"));

  client.removeXattr(node.inode, "tag", 120);
  for (const char* op : {"get", "remove"}) {
    SCOPED_TRACE(op);
    try {
      if (std::string(op) == "get") {
        client.getXattr(node.inode, "tag", 120);
      } else {
        client.removeXattr(node.inode, "tag", 120);
      }
      ADD_FAILURE() << "a removed attribute was found";
    } catch (const FSBridgeError& error) {
      EXPECT_EQ(error, FSBridgeError::filesystem(darwin::kENOATTR));
    }
  }
  // The missing attribute is flagged as such on the wire.
  const RawAnswer missing = service.raw("GET /v1/fs/xattr?inode=" + std::to_string(node.inode) +
                                        "&name=tag HTTP/1.1\r\n" + service.authorization() +
                                        "Content-Length: 0\r\n\r\n");
  // A raw request is used because the client turns the answer into an error and hides the status
  // and body. The lookup of the field falls back to false, so an absent flag fails the check too.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body).value("xattr_missing", false), true) << missing.body;

  service.call(forgetRequest(node.inode, 1));
  EXPECT_EQ(service.stop().lookupReferences, 0u);
}

TEST(ServiceOperationsTest, ReportCountsWhatWasNotGivenBack) {
  ServiceProcess service;
  writeFile(service.root() + "/f", "x");
  ::mkdir((service.root() + "/d").c_str(), 0755);
  const auto file = service.call(lookupRequest(1, "f")).node.value();
  // The returned node is ignored, but the reference it brings still counts: the file now has two.
  service.call(lookupRequest(1, "f"));
  const auto directory = service.call(lookupRequest(1, "d")).node.value();
  openHandle(service, file.inode, 1);
  openHandle(service, file.inode, 2);
  service.call(inodeRequest("opendir", directory.inode));
  service.call(forgetRequest(file.inode, 1));
  // Giving back more than is held is refused and changes nothing.
  EXPECT_EQ(service.errorOf(forgetRequest(directory.inode, 2)), darwin::kEINVAL);

  const ServiceReport report = service.stop();
  // One of the file's two references was given back, leaving 1, and the directory keeps its 1
  // because the attempt to return 2 was refused as a whole. Opening the file or the directory adds
  // no reference.
  EXPECT_EQ(report.lookupReferences, 2u);
  EXPECT_EQ(report.handles, 2u);
  EXPECT_EQ(report.directoryHandles, 1u);
  // Three lookups, two opens, one opendir and two forgets; the refused forget counts as a request
  // like the others.
  EXPECT_EQ(report.requests, 8u);
}

TEST(ServiceOperationsTest, ErrorsUseTheNativeNumbering) {
  ServiceProcess service;
  ::mkdir((service.root() + "/full").c_str(), 0755);
  writeFile(service.root() + "/full/inside", "");
  writeFile(service.root() + "/file", "");
  const auto file = service.call(lookupRequest(1, "file")).node.value();

  // Inode 1 is the root, so this asks for a file handle on a directory.
  FSBridgeRequest openDirectory = inodeRequest("open", 1);
  openDirectory.access = 1;
  FSBridgeRequest badAccess = inodeRequest("open", file.inode);
  badAccess.access = 4;
  FSBridgeRequest mkdirExisting = nameRequest("mkdir", 1, "full");
  mkdirExisting.mode = 0755;

  struct Case {
    const char* what;
    FSBridgeRequest request;
    int expected;
  };
  // Every request here must fail, so no case changes the tree or leaves a handle behind. An inode
  // the service does not know gives ESTALE, while a name that does not exist gives ENOENT.
  const Case cases[] = {
      {"directory not empty (Linux 39)", nameRequest("rmdir", 1, "full"), darwin::kENOTEMPTY},
      {"no such name", lookupRequest(1, "missing"), darwin::kENOENT},
      {"exists", mkdirExisting, darwin::kEEXIST},
      {"open a directory", openDirectory, darwin::kEISDIR},
      {"open with an unknown access", badAccess, darwin::kEINVAL},
      {"lookup in a file", lookupRequest(file.inode, "x"), darwin::kENOTDIR},
      {"readlink of a file", inodeRequest("readlink", file.inode), darwin::kEINVAL},
      {"unknown inode", inodeRequest("getattr", 987654), darwin::kESTALE},
      {"unknown handle", handleRequest("readdir", 1, 424242), darwin::kEBADF},
      {"unknown op", FSBridgeRequest("mknod"), darwin::kENOTSUP},
      {"missing field", FSBridgeRequest("lookup"), darwin::kEINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service.errorOf(c.request), c.expected);
  }
  // The status line and the errno header go with the body.
  const std::string body = R"({"version":1,"op":"rmdir","parent":1,"name":"full"})";
  const RawAnswer answer = service.raw("POST /v1/fs HTTP/1.1\r\n" + service.authorization() +
                                       "Content-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.status, 409);
  // The leading line break makes sure the match begins a header line. The value is 66, the Darwin
  // number for a directory that is not empty, where Linux uses 39.
  EXPECT_NE(answer.head.find("\r\nx-velmora-errno: 66"), std::string::npos) << answer.head;
  // Compares the whole object, so any further field in the error body would fail the test as well.
  EXPECT_EQ(nlohmann::json::parse(answer.body), (nlohmann::json{{"version", 1}, {"errno", 66}}));
}

}  // namespace
}  // namespace velmora::testing
