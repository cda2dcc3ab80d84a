// Attributes through the real velmora-service: the set-user-ID, set-group-ID and sticky
// bits in every view of a node and applied by "setattr", owners changed with the service's
// own rights, access and modification times in every combination, and file-system
// statistics that follow the disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DarwinErrno.h"
#include "tests/service/ServiceProcess.h"

namespace velmora::testing {
namespace {

// The stream closes on return, so the contents have been handed to the kernel before the service
// is asked about the file. Empty contents still create the file, which the inode counts below rely
// on.
void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
}

// A reply without a handle makes value() throw, which fails the test. The caller has to send
// "release" for the handle, because the final report is expected to count none.
uint64_t openHandle(ServiceProcess& service, uint64_t inode, uint32_t access) {
  FSBridgeRequest request = inodeRequest("open", inode);
  request.access = access;
  return service.call(request).handle.value();
}

// Fields left unset in `changes` must stay as they are on the node. Without a handle the node is
// addressed by its inode alone; with one, the same change goes through an open file.
FSBridgeRequest setattrRequest(uint64_t inode, const FSBridgeAttributeChanges& changes,
                               std::optional<uint64_t> handle = std::nullopt) {
  FSBridgeRequest request = inodeRequest("setattr", inode);
  request.attributes = changes;
  request.handle = handle;
  return request;
}

// Widening tv_sec first keeps the product in 64 bits. Times before the epoch work too, as tv_nsec
// counts upwards from a negative second: {-3, 999999999} gives -3000000000 + 999999999 =
// -2000000001.
int64_t nanoseconds(const struct timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; }

// The permission bits of `name` in the root as each way of reading a node reports them.
std::map<std::string, uint32_t> modesSeen(ServiceProcess& service, const std::string& name, uint64_t inode) {
  // Whatever this helper takes it gives back, so callers can use it between their own lookup and
  // forget without upsetting the counts. The 07777 mask drops the file type and keeps the special
  // bits along with the usual nine.
  std::map<std::string, uint32_t> seen;
  seen["getattr"] = service.call(inodeRequest("getattr", inode)).node.value().attributes.mode & 07777;
  const auto looked = service.call(lookupRequest(1, name)).node.value();
  seen["lookup"] = looked.attributes.mode & 07777;
  // The lookup added a reference to the inode, separate from the one the caller holds.
  service.call(forgetRequest(looked.inode, 1));
  const uint64_t handle = service.call(inodeRequest("opendir", 1)).handle.value();
  FSBridgeRequest readdir = handleRequest("readdir", 1, handle);
  readdir.offset = 0;
  const auto page = service.call(readdir);
  FSBridgeRequest batch("batchforget");
  batch.forgets = std::vector<FSBridgeForget>{};
  // A listing hands out a reference for each entry it returns, not just for the one wanted here,
  // so all of them go into the batch.
  for (const auto& entry : page.entries.value()) {
    if (entry.name == name) seen["readdir"] = entry.node.attributes.mode & 07777;
    batch.forgets->push_back({entry.node.inode, 1});
  }
  service.call(batch);
  service.call(handleRequest("releasedir", 1, handle));
  return seen;
}

TEST(ServiceAttributesTest, SpecialModeBitsAreReportedEverywhereAndApplied) {
  ServiceProcess service;
  struct Case {
    const char* what;
    bool directory;
    mode_t onDisk;     // set behind the service's back: reported as it is
    uint32_t applied;  // then set through "setattr"
    bool throughHandle;
  };
  // Between them the cases set, swap and clear the special bits. Going from 04755 to 02755, for
  // example, fails if new bits are merely added to old ones, since that would leave 06755.
  const Case cases[] = {
      {"set-user-ID file made set-group-ID", false, 04755, 02755, false},
      {"set-group-ID file made set-user-ID", false, 02755, 04755, false},
      {"plain directory made sticky and world-writable", true, 0755, 01777, false},
      {"sticky directory made private", true, 01777, 0700, false},
      {"plain file given both IDs through a handle", false, 0600, 06755, true},
      {"file with both IDs made plain", false, 06755, 0644, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh name for each case keeps a node from inheriting anything from the case before it.
    const std::string name = "m" + std::to_string(index++);
    const std::string path = service.root() + "/" + name;
    if (c.directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      writeFile(path, "x");
    }
    // Modes given at creation are filtered by the umask, so the exact bits are set in a separate
    // step.
    ASSERT_EQ(::chmod(path.c_str(), c.onDisk), 0);
    const auto node = service.call(lookupRequest(1, name)).node.value();
    EXPECT_EQ(node.attributes.mode & 07777, c.onDisk);
    // Reading every view before the change also gives the service a chance to remember the old
    // mode; a stale answer would then show up in the second round below.
    for (const auto& [view, mode] : modesSeen(service, name, node.inode)) EXPECT_EQ(mode, c.onDisk) << view;

    FSBridgeAttributeChanges changes;
    changes.mode = c.applied;
    std::optional<uint64_t> handle;
    if (c.throughHandle) handle = openHandle(service, node.inode, 3);
    const auto changed = service.call(setattrRequest(node.inode, changes, handle)).node.value();
    if (handle) service.call(handleRequest("release", node.inode, *handle));
    EXPECT_EQ(changed.attributes.mode & 07777, c.applied) << "the answer to setattr";
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.applied) << "on disk";
    for (const auto& [view, mode] : modesSeen(service, name, node.inode)) EXPECT_EQ(mode, c.applied) << view;
    // This pays for the lookup at the top of the loop. The answer to "setattr" carries a node as
    // well but adds no reference, or the total at the end would not be zero.
    service.call(forgetRequest(node.inode, 1));
  }
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
  EXPECT_EQ(report.directoryHandles, 0u);
}

TEST(ServiceAttributesTest, OwnersChangeWithTheServiceOwnRights) {
  if (::geteuid() != 0) {
    // Not root: the service is not either, and may not give its files away.
    ServiceProcess service;
    writeFile(service.root() + "/mine", "x");
    const auto node = service.call(lookupRequest(1, "mine")).node.value();
    FSBridgeAttributeChanges changes;
    // Any user ID other than the caller's own will do, since giving a file away takes a privilege
    // the service lacks here.
    changes.uid = ::geteuid() + 1;
    EXPECT_EQ(service.errorOf(setattrRequest(node.inode, changes)), darwin::kEPERM);
    service.call(forgetRequest(node.inode, 1));
    EXPECT_EQ(service.stop().lookupReferences, 0u);
    // The skip returns from the test, so nothing that needs root runs; the checks above still
    // count.
    GTEST_SKIP() << "owners could only be given away as root";
  }

  {
    SCOPED_TRACE("a service run by root");
    ServiceProcess service;
    writeFile(service.root() + "/target", "t");
    struct Case {
      const char* what;
      const char* name;
      bool symlink;
      std::optional<uint32_t> uid;
      std::optional<uint32_t> gid;
      std::optional<uint32_t> mode;  // in the same request
      // The owner and group expected afterwards, in the answer and on disk. An ID missing from the
      // request must stay 0: group only, with 8765, ends as 0:8765.
      uid_t uidAfter;
      gid_t gidAfter;
    };
    const Case cases[] = {
        {"owner only", "a", false, 4321, std::nullopt, std::nullopt, 4321, 0},
        {"group only", "b", false, std::nullopt, 8765, std::nullopt, 0, 8765},
        {"both", "c", false, 1111, 2222, std::nullopt, 1111, 2222},
        // A change of owner clears the set-user-ID bit; the mode asked for with it stays.
        {"owner and a set-user-ID mode together", "d", false, 3333, 4444, 04755, 3333, 4444},
        {"a symbolic link itself, not its target", "e", true, 5555, 6666, std::nullopt, 5555, 6666},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string path = service.root() + "/" + c.name;
      if (c.symlink) {
        ASSERT_EQ(::symlink("target", path.c_str()), 0);
      } else {
        writeFile(path, "x");
        // Starting from 0:0 gives the cases that change one ID a known value for the other. The
        // link is left out because chown() follows links and would change "target" instead.
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
      }
      const auto node = service.call(lookupRequest(1, c.name)).node.value();
      FSBridgeAttributeChanges changes;
      changes.uid = c.uid;
      changes.gid = c.gid;
      changes.mode = c.mode;
      const auto changed = service.call(setattrRequest(node.inode, changes)).node.value();
      EXPECT_EQ(changed.attributes.uid, c.uidAfter);
      EXPECT_EQ(changed.attributes.gid, c.gidAfter);
      struct stat st {};
      // lstat() reads the link itself, where stat() would report the owner of "target".
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, c.uidAfter);
      EXPECT_EQ(st.st_gid, c.gidAfter);
      // This pins the order inside the service: with the mode applied before the owner, the kernel
      // would clear the set-user-ID bit again and 04755 would end as 0755.
      if (c.mode) {
        EXPECT_EQ(changed.attributes.mode & 07777, *c.mode);
        EXPECT_EQ(st.st_mode & 07777, *c.mode);
      }
      service.call(forgetRequest(node.inode, 1));
    }
    struct stat target {};
    ASSERT_EQ(::lstat((service.root() + "/target").c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, 0u) << "the link's target kept its owner";
    EXPECT_EQ(service.stop().lookupReferences, 0u);
  }

  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to take the right away";
  SCOPED_TRACE("a service run by root without the right to change owners");
  // The same rule as for any user other than root: without CAP_CHOWN a file may only keep
  // its owner and go to one of the caller's groups. (Running as another user altogether
  // would make the service's socket one this test's client refuses to trust.)
  ServiceProcess service({}, {"/usr/bin/setpriv", "--bounding-set=-chown", "--inh-caps=-chown"});
  const std::string path = service.root() + "/owned";
  writeFile(path, "x");
  // The test process itself still has the right to change owners; only the service was started
  // without it.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  const auto node = service.call(lookupRequest(1, "owned")).node.value();
  struct Case {
    const char* what;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    int expected;
  };
  // The last case names the IDs the file already has, so it is a real request to change owners
  // that must succeed even without the capability.
  const Case cases[] = {
      {"to another owner", 4321, std::nullopt, darwin::kEPERM},
      {"to a group it is not in", std::nullopt, 4321, darwin::kEPERM},
      {"to the owner and group it has", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FSBridgeAttributeChanges changes;
    changes.uid = c.uid;
    changes.gid = c.gid;
    if (c.expected == 0) {
      const auto changed = service.call(setattrRequest(node.inode, changes)).node.value();
      EXPECT_EQ(changed.attributes.uid, 0u);
    } else {
      EXPECT_EQ(service.errorOf(setattrRequest(node.inode, changes)), c.expected);
    }
    // One check serves all the cases: a refused change must leave 0:0 untouched, and the accepted
    // one asks for 0:0.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  service.call(forgetRequest(node.inode, 1));
  EXPECT_EQ(service.stop().lookupReferences, 0u);
}

TEST(ServiceAttributesTest, TimesAreAppliedInAnyCombination) {
  ServiceProcess service;
  // The two starting times differ, and their nanoseconds are not round, so swapped times or lost
  // precision would show: cut to microseconds, 111111111 would become 111111000.
  constexpr int64_t kAccessedBefore = 1000000000111111111;
  constexpr int64_t kModifiedBefore = 1100000000222222222;
  struct Case {
    const char* what;
    bool symlink;
    bool throughHandle;
    std::optional<int64_t> atime;
    std::optional<int64_t> mtime;
  };
  // The negative times need rounding down. Plain division splits -1500000000 into -1 s and
  // -500000000 ns, which is no valid timespec; the right form is -2 s and 500000000 ns.
  const Case cases[] = {
      {"access time only", false, false, 1200000000333333333, std::nullopt},
      {"modification time only", false, false, std::nullopt, 1300000000444444444},
      {"both", false, false, 1400000000555555555, 1500000000666666666},
      {"access time only through a handle", false, true, 1600000000777777777, std::nullopt},
      {"modification time only through a handle", false, true, std::nullopt, 1700000000888888888},
      {"both before the epoch", false, false, -1500000000, -2000000001},
      {"both on a symbolic link itself", true, false, 1800000000999999999, 1900000000123456789},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "t" + std::to_string(index++);
    const std::string path = service.root() + "/" + name;
    if (c.symlink) {
      // The link dangles, so a service that followed it would find nothing to change.
      ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
    } else {
      writeFile(path, "x");
    }
    const struct timespec before[2] = {{kAccessedBefore / 1000000000, kAccessedBefore % 1000000000},
                                       {kModifiedBefore / 1000000000, kModifiedBefore % 1000000000}};
    // This comes after the file is written, because writing sets the modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), before, AT_SYMLINK_NOFOLLOW), 0);
    const auto node = service.call(lookupRequest(1, name)).node.value();
    std::optional<uint64_t> handle;
    if (c.throughHandle) handle = openHandle(service, node.inode, 2);
    FSBridgeAttributeChanges changes;
    changes.atimeNS = c.atime;
    changes.mtimeNS = c.mtime;
    const auto changed = service.call(setattrRequest(node.inode, changes, handle)).node.value();
    if (handle) service.call(handleRequest("release", node.inode, *handle));

    // A time not asked for must keep its old value: with access time only, 1200000000333333333 is
    // expected beside the unchanged 1100000000222222222.
    const int64_t atime = c.atime.value_or(kAccessedBefore);
    const int64_t mtime = c.mtime.value_or(kModifiedBefore);
    EXPECT_EQ(changed.attributes.atimeNS, atime);
    EXPECT_EQ(changed.attributes.mtimeNS, mtime);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(nanoseconds(st.st_atim), atime) << "on disk";
    EXPECT_EQ(nanoseconds(st.st_mtim), mtime) << "on disk";
    service.call(forgetRequest(node.inode, 1));
  }
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
}

TEST(ServiceAttributesTest, StatisticsFollowTheDiskAtEveryRequest) {
  ServiceProcess service;
  // Each call sends a new request, so the readings below can be compared with one another.
  auto statistics = [&] { return service.call(FSBridgeRequest("statfs")).stat.value(); };
  const auto empty = statistics();
  ASSERT_GT(empty.blockSize, 0u);

  // 256 MiB allocated behind the service's back, then freed again. Other programs may
  // write to the same disk meanwhile, so only half of it is required to show.
  constexpr uint64_t kAllocated = uint64_t{256} << 20;
  const std::string big = service.root() + "/allocated";
  const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // This reserves real blocks, where merely extending the file could leave a hole that uses none.
  // It returns the error number instead of setting errno, so the result is kept across the close.
  const int allocated = ::posix_fallocate(fd, 0, static_cast<off_t>(kAllocated));
  ::close(fd);
  if (allocated != 0) {
    ::unlink(big.c_str());
    GTEST_SKIP() << "the disk cannot allocate 256 MiB: " << allocated;
  }
  const auto full = statistics();
  // With blocks of 4,096 bytes the file takes 65,536 of them, and a drop of 32,768 is enough to
  // pass.
  EXPECT_GE(static_cast<int64_t>(empty.blocksFree - full.blocksFree) * static_cast<int64_t>(full.blockSize),
            static_cast<int64_t>(kAllocated / 2));
  ASSERT_EQ(::unlink(big.c_str()), 0);
  ::sync();
  // File systems may free the blocks of a removed file with a delay, hence the sync before this
  // reading.
  const auto freed = statistics();
  EXPECT_GE(static_cast<int64_t>(freed.blocksFree - full.blocksFree) * static_cast<int64_t>(freed.blockSize),
            static_cast<int64_t>(kAllocated / 2));

  // Inodes: other programs make and remove files on the same disk all the time (the POSIX
  // suites thousands), so the service's figure is held between the disk's own, read just
  // before and just after it, with 200 files made and then removed in between.
  auto freeInodes = [&] {
    struct statvfs disk {};
    EXPECT_EQ(::statvfs(service.root().c_str(), &disk), 0);
    // Signed, so that taking the margin of 50 from a small or zero count below gives a negative
    // bound and does not wrap around.
    return static_cast<int64_t>(disk.f_ffree);
  };
  auto expectCurrentInodes = [&] {
    const int64_t before = freeInodes();
    const auto answered = static_cast<int64_t>(statistics().inodesFree);
    const int64_t after = freeInodes();
    // The disk's count may move either way between the two readings, so the bounds use the smaller
    // and the larger: 1000 then 990 accepts 940 to 1050.
    EXPECT_GE(answered, std::min(before, after) - 50);
    EXPECT_LE(answered, std::max(before, after) + 50);
  };
  // 200 files are well beyond the margin of 50. If they take the free count from 10000 to 9800, an
  // answer still at 10000 lies above the limit of 9850.
  for (int i = 0; i < 200; ++i) writeFile(service.root() + "/n" + std::to_string(i), "");
  expectCurrentInodes();
  for (int i = 0; i < 200; ++i) ::unlink((service.root() + "/n" + std::to_string(i)).c_str());
  ::sync();
  expectCurrentInodes();
  // The report is not examined, as this test sends only "statfs" and takes no references or
  // handles.
  service.stop();
}

}  // namespace
}  // namespace velmora::testing
