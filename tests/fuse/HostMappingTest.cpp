// The host's mapping of kernel requests onto volume operations, on a real mount of a
// scripted in-memory volume served by this process.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "hosts/fuse/FuseAttributes.h"
#include "hosts/fuse/FuseVolumeHost.h"
#include "hosts/fuse/KernelMount.h"
#include "tests/fuse/ScriptedVolume.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::fuse {
namespace {

using namespace std::chrono_literals;
using ::velmora::testing::TemporaryDirectory;

bool contains(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HostMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing: no FUSE mount possible here";
    volume = std::make_shared<testing::ScriptedVolume>();
    file = volume->addNode(1, "file", FSItemType::file, "0123456789");
    volume->addNode(1, "other", FSItemType::file, "other");
    volume->addNode(1, "sub", FSItemType::directory);
  }

  void mount(std::string options = "default_permissions,fsname=scripted,subtype=velmora",
             HostOptions hostOptions = {}) {
    host = std::make_unique<FuseVolumeHost>(volume, volume->root(), hostOptions);
    kernel = std::make_unique<KernelMount>(*host, std::vector<std::string>{"test", "-o", options}, directory.path());
    auto failure = kernel->mount();
    ASSERT_EQ(failure, std::nullopt) << *failure;
    loop = std::thread([this] { kernel->serve(); });
  }

  // Unmounts; whatever failed before, no mount is left behind.
  void unmount() {
    if (!kernel) return;
    kernel->requestExit();
    loop.join();
    EXPECT_TRUE(kernel->finish(30s)) << "requests left unanswered";
    kernel.reset();
  }

  void TearDown() override { unmount(); }

  std::string path(const std::string& name) const { return directory.file(name); }

  TemporaryDirectory directory;
  std::shared_ptr<testing::ScriptedVolume> volume;
  uint64_t file = 0;
  std::unique_ptr<FuseVolumeHost> host;
  std::unique_ptr<KernelMount> kernel;
  std::thread loop;
};

TEST_F(HostMappingTest, ClosingOneDescriptorKeepsTheModesOthersStillHold) {
  mount();
  const int reader = open(path("file").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const int writer = open(path("file").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string f = std::to_string(file);
  EXPECT_TRUE(contains(volume->log(), "open " + f + " 1"));
  EXPECT_TRUE(contains(volume->log(), "open " + f + " 3"));  // the union of the modes held

  ASSERT_EQ(close(reader), 0);
  ASSERT_TRUE(eventually([&] { return contains(volume->log(), "close " + f + " 2"); }));
  // The writer's descriptor still writes: the close kept the write mode.
  EXPECT_EQ(pwrite(writer, "AB", 2, 0), 2);
  ASSERT_EQ(close(writer), 0);
  ASSERT_TRUE(eventually([&] { return contains(volume->log(), "close " + f + " 0"); }));
  EXPECT_EQ(volume->contents(file), "AB23456789");
}

TEST_F(HostMappingTest, APartialWriteAnswersTheBytesWrittenAndReadsReturnTheData) {
  mount();
  volume->limitWrites(3);
  const int fd = open(path("file").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "abcdef", 6, 0), 3);  // not the error: three bytes reached the file
  volume->limitWrites(SIZE_MAX);
  char buffer[16] = {};
  EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10);
  EXPECT_EQ(std::string(buffer, 10), "abc3456789");
  close(fd);
}

TEST_F(HostMappingTest, ChangesReachTheVolumeAndThoseItLeavesAloneAreRefused) {
  mount();
  struct Case {
    const char* name;
    std::function<int()> call;
    int expectedErrno;
  } cases[] = {
      {"rename without replacing", [&] { return renameat2(AT_FDCWD, path("file").c_str(), AT_FDCWD, path("absent").c_str(), RENAME_NOREPLACE); }, EINVAL},
      {"rename exchanging", [&] { return renameat2(AT_FDCWD, path("file").c_str(), AT_FDCWD, path("other").c_str(), RENAME_EXCHANGE); }, EINVAL},
      // A change the volume lets pass without applying it is not reported as done.
      {"a group the volume leaves alone", [&] { return chown(path("file").c_str(), static_cast<uid_t>(-1), 4242); }, EOPNOTSUPP},
      {"a trusted attribute", [&] { return setxattr(path("file").c_str(), "trusted.x", "v", 1, 0); }, ENOTSUP},
      {"a security attribute read", [&] { return static_cast<int>(getxattr(path("file").c_str(), "security.x", nullptr, 0)); }, ENOTSUP},
      {"create and replace at once", [&] { return setxattr(path("file").c_str(), "user.x", "v", 1, XATTR_CREATE | XATTR_REPLACE); }, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.expectedErrno);
  }
  for (const std::string& line : volume->log()) {
    EXPECT_TRUE(line.rfind("rename", 0) != 0 && line.rfind("setxattr", 0) != 0) << line;
  }

  // What the volume applies goes through: an owner, modes with set-id and sticky bits,
  // each time on its own or both, explicit or now.
  EXPECT_EQ(chown(path("file").c_str(), 4242, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(chmod(path("file").c_str(), 04750), 0);
  timespec onlyAccess[2] = {{5, 6}, {0, UTIME_OMIT}};
  EXPECT_EQ(utimensat(AT_FDCWD, path("file").c_str(), onlyAccess, 0), 0);
  timespec onlyModification[2] = {{0, UTIME_OMIT}, {77, 8}};
  EXPECT_EQ(utimensat(AT_FDCWD, path("file").c_str(), onlyModification, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path("file").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 4242u);
  EXPECT_EQ(after.st_mode & 07777, 04750u);
  EXPECT_EQ(after.st_atim.tv_sec, 5);
  EXPECT_EQ(after.st_mtim.tv_sec, 77);
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  EXPECT_EQ(utimensat(AT_FDCWD, path("file").c_str(), nullptr, 0), 0);
  ASSERT_EQ(stat(path("file").c_str(), &after), 0);
  EXPECT_GE(after.st_atim.tv_sec, before.tv_sec);
  EXPECT_EQ(after.st_atim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST_F(HostMappingTest, UserAttributesAreTheVolumesNamesWithoutTheNamespace) {
  mount();
  ASSERT_EQ(setxattr(path("file").c_str(), "user.color", "red", 3, 0), 0);
  ASSERT_EQ(setxattr(path("file").c_str(), "user.size", "L", 1, XATTR_CREATE), 0);
  const std::string f = std::to_string(file);
  EXPECT_TRUE(contains(volume->log(), "setxattr " + f + " color 0"));
  EXPECT_TRUE(contains(volume->log(), "setxattr " + f + " size 1"));

  char value[16] = {};
  EXPECT_EQ(getxattr(path("file").c_str(), "user.color", nullptr, 0), 3);
  EXPECT_EQ(getxattr(path("file").c_str(), "user.color", value, sizeof value), 3);
  EXPECT_EQ(std::string(value, 3), "red");
  errno = 0;
  EXPECT_EQ(getxattr(path("file").c_str(), "user.color", value, 2), -1);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(getxattr(path("file").c_str(), "user.missing", value, sizeof value), -1);
  EXPECT_EQ(errno, ENODATA);

  char list[64] = {};
  const ssize_t length = listxattr(path("file").c_str(), list, sizeof list);
  EXPECT_EQ(std::string(list, static_cast<size_t>(std::max<ssize_t>(length, 0))), std::string("user.color\0user.size\0", 21));

  ASSERT_EQ(removexattr(path("file").c_str(), "user.color"), 0);
  EXPECT_TRUE(contains(volume->log(), "setxattr " + f + " color 3"));
}

TEST_F(HostMappingTest, ListingHasItsDotEntriesAndTheVolumesNodeIds) {
  mount();
  DIR* listing = opendir(directory.path().c_str());
  ASSERT_NE(listing, nullptr);
  std::vector<std::pair<std::string, ino_t>> entries;
  while (dirent* entry = readdir(listing)) entries.emplace_back(entry->d_name, entry->d_ino);
  // A change through the mount makes the kernel drop the listing it kept, so the rewound
  // handle asks the volume again.
  const int created = ::open(path("new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(created, 0);
  ::close(created);
  rewinddir(listing);
  size_t again = 0;
  while (readdir(listing)) ++again;
  closedir(listing);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("."), ino_t{1}));
  EXPECT_EQ(entries[2], std::make_pair(std::string("file"), static_cast<ino_t>(file)));
  EXPECT_EQ(again, 6u);
  // The rewound handle started over with verifier 0; later pages went with the session's.
  const auto log = volume->log();
  EXPECT_GE(std::count(log.begin(), log.end(), std::string("enumerate 0 0")), 2);

  // An unchanged directory is listed again from what the kernel kept.
  const auto before = std::count(log.begin(), log.end(), std::string("enumerate 0 0"));
  listing = opendir(directory.path().c_str());
  ASSERT_NE(listing, nullptr);
  size_t cached = 0;
  while (readdir(listing)) ++cached;
  closedir(listing);
  EXPECT_EQ(cached, 6u);
  const auto after = volume->log();
  EXPECT_EQ(std::count(after.begin(), after.end(), std::string("enumerate 0 0")), before);

  struct statvfs statistics {};
  ASSERT_EQ(statvfs(directory.path().c_str(), &statistics), 0);
  EXPECT_GT(statistics.f_bsize, 0u);
  EXPECT_GT(statistics.f_frsize, 0u);
  EXPECT_EQ(statistics.f_blocks, 1000u);
}

TEST_F(HostMappingTest, AListingHandsOverTheAttributesAndAnEntryIsLookedUpOnlyWhenUsed) {
  const uint64_t listed = volume->addNode(1, "listed", FSItemType::file, "listed!");
  mount();
  DIR* listing = opendir(directory.path().c_str());
  ASSERT_NE(listing, nullptr);
  while (readdir(listing)) {
  }
  closedir(listing);

  // `ls -l` after the listing: the attributes came with it, nothing is asked per entry and
  // the volume grants no reference for what was only listed.
  struct stat st {};
  ASSERT_EQ(stat(path("listed").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, listed);
  EXPECT_EQ(st.st_size, 7);
  ASSERT_EQ(stat(path("file").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  auto log = volume->log();
  EXPECT_FALSE(contains(log, "lookup listed"));
  EXPECT_FALSE(contains(log, "lookup file"));
  EXPECT_EQ(volume->referencesHeld().count(listed), 0u);

  // Opening a listed file looks its name up once, then goes on as for any node.
  const int fd = open(path("file").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  close(fd);
  log = volume->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("lookup file")), 1);
  EXPECT_EQ(volume->referencesHeld()[file], 1);

  // The name now leads to another object (changed behind the mount): the kernel's node is
  // stale, the path is looked up again, and the new object is what opens.
  const uint64_t replacement = volume->addNode(1, "listed", FSItemType::file, "second");
  const int again = open(path("listed").c_str(), O_RDONLY);
  ASSERT_GE(again, 0) << strerror(errno);
  char second[16] = {};
  EXPECT_EQ(read(again, second, sizeof second), 6);
  EXPECT_EQ(std::string(second, 6), "second");
  close(again);
  EXPECT_EQ(volume->referencesHeld().count(listed), 0u);
  EXPECT_GE(volume->referencesHeld()[replacement], 1);  // one per lookup the kernel made

  // A folder known only from the listing is entered: its own name is looked up first.
  volume->addNode(volume->addNode(1, "late", FSItemType::directory), "inner", FSItemType::file, "x");
  listing = opendir(directory.path().c_str());
  ASSERT_NE(listing, nullptr);
  rewinddir(listing);
  while (readdir(listing)) {
  }
  closedir(listing);
  ASSERT_EQ(stat(path("late/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1);
}

TEST_F(HostMappingTest, NamesAreLookedUpForRemovalAndTheReferencesGivenBack) {
  const uint64_t other = volume->addNode(1, "victim", FSItemType::file, "v");
  mount();
  ASSERT_EQ(unlink(path("victim").c_str()), 0);
  EXPECT_TRUE(contains(volume->log(), "remove " + std::to_string(other) + " victim"));
  // The kernel lets go of the removed file; the host's own lookup was given back too, so
  // the item is reclaimed and no reference on it remains.
  EXPECT_TRUE(eventually([&] { return contains(volume->log(), "reclaim " + std::to_string(other)); }));
  EXPECT_EQ(volume->referencesHeld().count(other), 0u);

  ASSERT_EQ(rename(path("file").c_str(), path("moved").c_str()), 0);
  EXPECT_TRUE(contains(volume->log(), "rename " + std::to_string(file) + " over 0"));
  ASSERT_EQ(symlink("moved", path("link").c_str()), 0);
  char target[16] = {};
  EXPECT_EQ(readlink(path("link").c_str(), target, sizeof target), 5);
  const int fd = open(path("sub/new").c_str(), O_CREAT | O_WRONLY, 0640);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);  // the creation's handle serves the new descriptor
  close(fd);
  struct stat created {};
  ASSERT_EQ(stat(path("sub/new").c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 0777, 0640u);
  EXPECT_EQ(created.st_blocks, 1);  // derived from the size
}

// The kernel looks a name up (or revalidates its entry) before it removes or renames it; the
// host acts on the node of that answer instead of asking the volume again, and still gives
// back every reference.
TEST_F(HostMappingTest, RemovalAndRenameActOnTheNodeTheKernelLookedUp) {
  const uint64_t victim = volume->addNode(1, "victim", FSItemType::file, "v");
  const uint64_t other = volume->addNode(1, "target", FSItemType::file, "t");
  mount("fsname=scripted,subtype=velmora", HostOptions{.attributeTimeout = 60});
  auto lookupsOf = [&](const std::string& name) {
    const auto log = volume->log();
    return std::count(log.begin(), log.end(), "lookup " + name);
  };
  struct stat info {};
  ASSERT_EQ(stat(path("victim").c_str(), &info), 0);
  ASSERT_EQ(unlink(path("victim").c_str()), 0);
  EXPECT_TRUE(contains(volume->log(), "remove " + std::to_string(victim) + " victim"));
  EXPECT_EQ(lookupsOf("victim"), 1);
  EXPECT_TRUE(eventually([&] { return contains(volume->log(), "reclaim " + std::to_string(victim)); }));
  EXPECT_EQ(volume->referencesHeld().count(victim), 0u);
  // The removed name is unknown again: the kernel asks, and so the volume is asked.
  EXPECT_EQ(stat(path("victim").c_str(), &info), -1);

  // A rename over an existing name replaces the object the kernel knew under it, and the
  // moved node is then known under its new name.
  ASSERT_EQ(rename(path("file").c_str(), path("target").c_str()), 0);
  EXPECT_TRUE(contains(volume->log(), "rename " + std::to_string(file) + " over " + std::to_string(other)));
  EXPECT_EQ(lookupsOf("file"), 1);
  EXPECT_EQ(lookupsOf("target"), 1);
  ASSERT_EQ(rename(path("target").c_str(), path("moved").c_str()), 0);
  EXPECT_TRUE(contains(volume->log(), "rename " + std::to_string(file) + " over 0"));
  EXPECT_EQ(lookupsOf("target"), 1);
  EXPECT_TRUE(eventually([&] { return contains(volume->log(), "reclaim " + std::to_string(other)); }));
}

// A missing name costs one lookup for the entry timeout, however often it is probed, and
// a creation through the mount shows at once.
TEST_F(HostMappingTest, AMissingNameIsAskedForOnceUntilItIsCreated) {
  mount("fsname=scripted,subtype=velmora", HostOptions{.attributeTimeout = 60});
  struct stat info {};
  for (int probe = 0; probe < 3; ++probe) EXPECT_EQ(stat(path("sub/missing.h").c_str(), &info), -1);
  auto log = volume->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "lookup missing missing.h"), 1);

  const int fd = open(path("sub/missing.h").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(stat(path("sub/missing.h").c_str(), &info), 0);
}

// Without default_permissions the kernel asks the host whether access(2) and chdir may go
// on; the answer follows the mode as the kernel's own check does, for root here.
TEST_F(HostMappingTest, AccessFollowsTheModeWithoutTheKernelsChecks) {
  mount("fsname=scripted,subtype=velmora");
  ASSERT_EQ(chmod(path("file").c_str(), 0444), 0);
  ASSERT_EQ(chmod(path("other").c_str(), 0750), 0);
  ASSERT_EQ(chmod(path("sub").c_str(), 0), 0);
  EXPECT_EQ(access(path("file").c_str(), R_OK | W_OK), 0);
  EXPECT_EQ(access(path("file").c_str(), X_OK), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(access(path("other").c_str(), X_OK), 0);
  EXPECT_EQ(access(path("sub").c_str(), X_OK), 0);
  EXPECT_EQ(access(path("nothing").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The check itself, for callers other than root: owner, group (primary or supplementary)
// and others each get their own bits, and nothing else.
TEST(AccessCheckTest, EachCallerGetsTheBitsOfItsClass) {
  struct stat node {};
  node.st_mode = S_IFREG | 0640;
  node.st_uid = 1000;
  node.st_gid = 100;
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int mask;
    bool allowed;
  } cases[] = {
      {"owner reads and writes", 1000, 1, {}, R_OK | W_OK, true},
      {"owner cannot execute", 1000, 100, {}, X_OK, false},
      {"group reads", 1001, 100, {}, R_OK, true},
      {"group cannot write", 1001, 100, {}, W_OK, false},
      {"supplementary group reads", 1001, 1, {7, 100}, R_OK, true},
      {"others get nothing", 1001, 1, {7}, R_OK, false},
      {"existence is always allowed", 1001, 1, {}, F_OK, true},
      {"root executes nothing without an x bit", 0, 0, {}, X_OK, false},
      {"root writes anything", 0, 0, {}, W_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    EXPECT_EQ(accessAllowed(node, c.mask, c.uid, c.gid, c.groups), c.allowed);
  }
  node.st_mode = S_IFREG | 0460;  // the owner's class decides even when the group's bits would allow
  EXPECT_FALSE(accessAllowed(node, W_OK, 1000, 100, {}));
  node.st_mode = S_IFDIR | 0700;
  EXPECT_TRUE(accessAllowed(node, X_OK, 0, 0, {}));
  EXPECT_FALSE(accessAllowed(node, X_OK, 1001, 100, {}));
}

}  // namespace
}  // namespace velmora::fuse
