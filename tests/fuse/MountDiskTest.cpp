// The mount as a disk people trust, on a real mount of a served directory: overwrites
// leave exactly what was written, copies keep modes, times, owners and attributes, special
// mode bits hold, listings survive the kernel's cache and seeks, free space moves, and the
// service's descriptor limit does not cap a listing. After each unmount the service's
// report shows that everything taken was given back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/fuse/MountedService.h"

namespace velmora::fuse {
namespace {

using testing::MountedService;
using testing::runShell;
using testing::settled;

class MountDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse is missing: no FUSE mount possible here";
  }

  // Runs a script in the mount point with $ROOT (the served directory) and $SCRATCH (a
  // plain one) set; it must succeed.
  void expectScript(MountedService& tree, const std::string& script) {
    const std::string environment = "export ROOT='" + tree.root() + "' SCRATCH='" + tree.scratch() + "'\n";
    auto result = runShell(environment + script, tree.mountpoint());
    EXPECT_EQ(result.status, 0) << result.output;
  }

  void finish(MountedService& tree) {
    ASSERT_TRUE(tree.unmount());
    EXPECT_TRUE(settled(tree.stopService()));
  }
};

// Forgets what the kernel cached of every file system: listings, pages, names.
void dropKernelCaches() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

void makeEntries(const std::string& directory, int count) {
  mkdir(directory.c_str(), 0755);
  for (int i = 0; i < count; ++i) {
    const std::string path = directory + "/entry-" + std::to_string(i);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
}

// Reads up to `limit` names (without "." and ".."); errno is left as readdir left it.
std::vector<std::string> readNames(DIR* directory, size_t limit = SIZE_MAX) {
  std::vector<std::string> names;
  while (names.size() < limit) {
    errno = 0;
    dirent* entry = readdir(directory);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

TEST_F(MountDiskTest, EveryWriterOverALongerFileLeavesExactlyWhatItWrote) {
  struct Writer {
    const char* name;
    std::string script;  // writes "short\n" (6 bytes) into f, which holds 100,000 bytes before
  };
  const Writer writers[] = {
      {"shell redirection", "echo short > f"},
      {"cp", "cp \"$SCRATCH/short\" f"},
      {"cp -f", "cp -f \"$SCRATCH/short\" f"},
      {"dd", "dd if=\"$SCRATCH/short\" of=f status=none"},
      {"tee", "echo short | tee f >/dev/null"},
      {"python open('w')", "python3 -c \"open('f', 'w').write('short\\n')\""},
      {"O_RDWR | O_TRUNC", "python3 -c \"import os; d = os.open('f', os.O_RDWR | os.O_TRUNC); os.write(d, b'short\\n')\""},
      {"gzip -dc >", "gzip -c \"$SCRATCH/short\" > \"$SCRATCH/short.gz\"; gzip -dc \"$SCRATCH/short.gz\" > f"},
      {"exec 3>", "exec 3> f; echo short >&3; exec 3>&-"},
  };
  MountedService tree;
  ASSERT_TRUE(tree.start());
  ASSERT_EQ(runShell("echo short > short", tree.scratch()).status, 0);
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    expectScript(tree,
                 "head -c 100000 /dev/urandom > f\n"
                 "cat f > /dev/null\n" +  // the old contents in the page cache as well
                     writer.script +
                     "\n"
                     "test \"$(stat -c %s f)\" = 6 && test \"$(stat -c %s \"$ROOT/f\")\" = 6\n"
                     "cmp f \"$SCRATCH/short\" && cmp \"$ROOT/f\" \"$SCRATCH/short\"\n");
  }

  // A commit message shorter than the one before is stored as it is.
  expectScript(tree,
               "git init -q repo && cd repo\n"
               "git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m "
               "'a long first message that goes on and on and on'\n"
               "git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m short\n"
               "test \"$(git log -1 --format=%B)\" = short\n"
               "test \"$(cat .git/COMMIT_EDITMSG)\" = short\n");

  // A descriptor opened before the truncation sees the file as it is now.
  const std::string path = tree.mountpoint() + "/f";
  ASSERT_EQ(runShell("head -c 100000 /dev/urandom > f", tree.mountpoint()).status, 0);
  const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  char buffer[64];
  ASSERT_EQ(pread(reader, buffer, sizeof buffer, 0), static_cast<ssize_t>(sizeof buffer));
  const int writer = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct stat st {};
  ASSERT_EQ(fstat(reader, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(pread(reader, buffer, sizeof buffer, 0), 0);
  ASSERT_EQ(write(writer, "hi", 2), 2);
  EXPECT_EQ(pread(reader, buffer, sizeof buffer, 0), 2);
  EXPECT_EQ(std::string(buffer, 2), "hi");
  close(writer);
  close(reader);
  finish(tree);
}

TEST_F(MountDiskTest, CopiesKeepModesTimesAndAttributes) {
  MountedService tree;
  // A source tree with modes other than the defaults, old times and a user attribute.
  ASSERT_EQ(runShell("mkdir -p src/sub && echo data > src/secret && echo run > src/tool && echo x > src/sub/plain\n"
                     "chmod 640 src/secret && chmod 755 src/tool && chmod 750 src/sub\n"
                     "setfattr -n user.origin -v scratch src/secret\n"
                     "touch -m -d @1000000000 src/secret src/tool src/sub/plain\n"
                     "touch -a -d @1100000000 src/secret src/tool src/sub/plain\n"
                     "touch -m -d @1200000000 src/sub\n"
                     "git init -q repo && cd repo && echo one > a.txt && git add a.txt\n"
                     "git -c user.name=t -c user.email=t@example.com commit -q -m one\n",
                     tree.scratch())
                .status,
            0);
  ASSERT_TRUE(tree.start());
  // Mode and modification time of every path of a tree, relative to it. (Access times of
  // the source move as the copies read it; the copies' are checked against the stamp.)
  const std::string describe =
      "describe() { (cd \"$1\" && find . -exec stat -c '%n %a %Y' {} + | sort); }\n"
      "stamped() { test \"$(stat -c %X \"$1/secret\" \"$1/tool\" \"$1/sub/plain\" | sort -u)\" = 1100000000; }\n";
  for (const char* copy : {"cp -a", "cp -rp", "rsync -a"}) {
    SCOPED_TRACE(copy);
    expectScript(tree, describe +
                           "(cd \"$SCRATCH/src\" && touch -a -d @1100000000 secret tool sub/plain)\n" + copy +
                           " \"$SCRATCH/src/\" copy/\n"
                           "diff <(describe \"$SCRATCH/src\") <(describe copy)\n"
                           "diff <(describe \"$SCRATCH/src\") <(describe \"$ROOT/copy\")\n"
                           "stamped copy && stamped \"$ROOT/copy\"\n"
                           "rm -rf copy\n");
  }
  expectScript(tree,
               "cp -a \"$SCRATCH/src\" copied\n"
               "test \"$(getfattr --only-values -n user.origin copied/secret)\" = scratch\n"
               "test \"$(getfattr --only-values -n user.origin \"$ROOT/copied/secret\")\" = scratch\n"
               // A second rsync finds nothing to send.
               "rsync -a \"$SCRATCH/src/\" synced/\n"
               "test -z \"$(rsync -a --itemize-changes \"$SCRATCH/src/\" synced/)\"\n");
  expectScript(tree,
               "git clone -q \"$SCRATCH/repo\" clone\n"
               "git -C clone fsck && test \"$(cat clone/a.txt)\" = one && test -z \"$(git -C clone status --porcelain)\"\n");
  // touch and utimensat: each time alone, both, explicit or now, the other one kept.
  expectScript(tree,
               "echo t > times\n"
               "touch -a -d @1300000000 times && touch -m -d @1400000000 times\n"
               "test \"$(stat -c '%X %Y' times)\" = '1300000000 1400000000'\n"
               "test \"$(stat -c '%X %Y' \"$ROOT/times\")\" = '1300000000 1400000000'\n"
               "touch -d @1500000000 times && test \"$(stat -c '%X %Y' times)\" = '1500000000 1500000000'\n"
               "touch -a times && test \"$(stat -c %Y times)\" = 1500000000 && test \"$(stat -c %X times)\" -gt 1500000000\n"
               "touch -m -d @1600000000 times && touch -m times\n"
               "test \"$(stat -c %Y times)\" -gt 1600000000 && test \"$(stat -c %X times)\" -gt 1500000000\n");
  finish(tree);
}

TEST_F(MountDiskTest, SpecialModeBitsAndOwnersHoldAsOnTheServedDisk) {
  MountedService tree;
  ASSERT_TRUE(tree.start({"-o", "allow_other,default_permissions"}));
  expectScript(tree,
               // Another user must reach the mount point to be refused by the sticky rule alone.
               "chmod 755 \"$(dirname \"$PWD\")\"\n"
               "mkdir shared dir && echo x > tool && echo y > group-tool\n"
               "chmod 1777 shared && chmod 2755 group-tool && chmod 4755 tool && chmod 3750 dir\n"
               "test \"$(stat -c %a shared tool group-tool dir | tr '\\n' ' ')\" = '1777 4755 2755 3750 '\n"
               "test \"$(cd \"$ROOT\" && stat -c %a shared tool group-tool dir | tr '\\n' ' ')\" = '1777 4755 2755 3750 '\n"
               // Another user may not remove or rename root's file in a sticky directory,
               // but may add and remove their own names there.
               "echo mine > shared/roots\n"
               "as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- \"$@\"; }\n"
               "! as_nobody rm -f shared/roots 2>/dev/null\n"
               "! as_nobody mv shared/roots shared/taken 2>/dev/null\n"
               "test \"$(cat \"$ROOT/shared/roots\")\" = mine\n"
               // Owners change on the served disk as root changes them there.
               "chown 1234:5678 tool && test \"$(stat -c '%u %g' tool)\" = '1234 5678'\n"
               "test \"$(stat -c '%u %g' \"$ROOT/tool\")\" = '1234 5678'\n"
               "chgrp 4321 group-tool && test \"$(stat -c %g \"$ROOT/group-tool\")\" = 4321\n"
               "chown 65534 shared/roots && as_nobody rm shared/roots && test ! -e \"$ROOT/shared/roots\"\n"
               // What another user creates is theirs; in a set-group-id directory it takes the
               // directory's group.
               "as_nobody sh -c 'echo n > shared/theirs && mkdir shared/their-dir'\n"
               "test \"$(stat -c '%u %g' \"$ROOT/shared/theirs\" \"$ROOT/shared/their-dir\" | sort -u)\" = '65534 65534'\n"
               "as_nobody rm shared/theirs && as_nobody rmdir shared/their-dir\n"
               "mkdir grouped && chgrp 4321 grouped && chmod 2777 grouped\n"
               "as_nobody sh -c 'echo n > grouped/file'\n"
               "test \"$(stat -c '%u %g' \"$ROOT/grouped/file\")\" = '65534 4321'\n");
  finish(tree);
}

TEST_F(MountDiskTest, ListingsGoOnFromAnyOffsetTheMountHandedOut) {
  MountedService tree;
  makeEntries(tree.root() + "/big", 10000);
  ASSERT_TRUE(tree.start());
  const std::string big = tree.mountpoint() + "/big";

  // Half a listing, then the kernel forgets what it cached: it reads on at its offset.
  DIR* first = opendir(big.c_str());
  ASSERT_NE(first, nullptr);
  std::vector<std::string> names = readNames(first, 5000);
  dropKernelCaches();
  std::vector<std::string> rest = readNames(first);
  EXPECT_EQ(errno, 0) << "after " << names.size() + rest.size() << " names";
  names.insert(names.end(), rest.begin(), rest.end());
  closedir(first);
  EXPECT_EQ(names.size(), 10000u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 10000u);

  // telldir on one handle, seekdir on a fresh one.
  DIR* told = opendir(big.c_str());
  ASSERT_NE(told, nullptr);
  readNames(told, 3000);
  const long position = telldir(told);
  const std::vector<std::string> after = readNames(told);
  closedir(told);
  dropKernelCaches();
  DIR* fresh = opendir(big.c_str());
  ASSERT_NE(fresh, nullptr);
  seekdir(fresh, position);
  EXPECT_EQ(readNames(fresh), after);
  EXPECT_EQ(errno, 0);
  closedir(fresh);

  // Two listings of one directory at once, in turns.
  dropKernelCaches();
  DIR* a = opendir(big.c_str());
  DIR* b = opendir(big.c_str());
  ASSERT_TRUE(a && b);
  std::set<std::string> seenA, seenB;
  for (bool more = true; more;) {
    auto pieceA = readNames(a, 700);
    auto pieceB = readNames(b, 500);
    seenA.insert(pieceA.begin(), pieceA.end());
    seenB.insert(pieceB.begin(), pieceB.end());
    more = !pieceA.empty() || !pieceB.empty();
  }
  closedir(a);
  closedir(b);
  EXPECT_EQ(seenA.size(), 10000u);
  EXPECT_EQ(seenB.size(), 10000u);
  finish(tree);
}

TEST_F(MountDiskTest, ALargeDirectoryListsWithTheServiceAtTheUsualDescriptorLimit) {
  MountedService tree;
  makeEntries(tree.root() + "/huge", 100000);
  ASSERT_TRUE(tree.startService());
  const rlimit usual{1024, 1024};
  ASSERT_EQ(prlimit(tree.servicePid(), RLIMIT_NOFILE, &usual, nullptr), 0);
  ASSERT_TRUE(tree.mount());
  // Every name listed, and 5,000 of them looked up and held by the kernel at once: far more
  // than the service could hold descriptors for.
  expectScript(tree,
               "test \"$(ls -f huge | wc -l)\" = 100002\n"
               "test \"$(ls -f huge | grep entry- | head -5000 | (cd huge && xargs stat -c %s) | grep -c '^0$')\" = 5000\n");
  finish(tree);
}

TEST_F(MountDiskTest, AfterRunningOutOfDescriptorsTheServiceGetsBackWhatTheKernelLetGo) {
#ifdef VELMORA_UNDEFINED_SANITIZER
  GTEST_SKIP() << "UBSan's checks open a pipe, which fails at the descriptor limit and aborts the service";
#endif
  MountedService tree;
  makeEntries(tree.root() + "/big", 3000);
  ASSERT_TRUE(tree.start());
  // A few descriptors above what the service holds now: connections are still taken, but
  // directories and files cannot be opened.
  const std::string descriptors = "/proc/" + std::to_string(tree.servicePid()) + "/fd";
  rlim_t held = 0;
  if (DIR* open = opendir(descriptors.c_str())) {
    while (readdir(open)) ++held;
    closedir(open);
  }
  const rlimit starved{held + 1, 1024};
  ASSERT_EQ(prlimit(tree.servicePid(), RLIMIT_NOFILE, &starved, nullptr), 0);
  auto episode = runShell("ls -l big > /dev/null && cat big/entry-1 big/entry-2 && ls -l big | wc -l", tree.mountpoint());
  EXPECT_NE(episode.status, 0) << "the service never ran out: " << episode.output;

  const rlimit usual{1024, 1024};
  ASSERT_EQ(prlimit(tree.servicePid(), RLIMIT_NOFILE, &usual, nullptr), 0) << strerror(errno);
  expectScript(tree, "test \"$(ls -l big | grep -c '^-')\" = 3000\n");
  // Once the kernel forgets its names, the service holds nothing for the mount.
  nlohmann::json report;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    dropKernelCaches();
    report = tree.currentReport();
    if (settled(report)) break;
    usleep(200000);
  }
  EXPECT_TRUE(settled(report));
  finish(tree);
}

TEST_F(MountDiskTest, FreeSpaceFollowsWhatIsWritten) {
  MountedService tree;
  ASSERT_TRUE(tree.start());
  struct statvfs before {};
  ASSERT_EQ(statvfs(tree.mountpoint().c_str(), &before), 0);
  ASSERT_EQ(runShell("head -c 67108864 /dev/urandom > filler && sync filler", tree.mountpoint()).status, 0);
  // The mount asks the service at most about once a second.
  sleep(2);
  struct statvfs mounted {}, served {};
  ASSERT_EQ(statvfs(tree.mountpoint().c_str(), &mounted), 0);
  ASSERT_EQ(statvfs(tree.root().c_str(), &served), 0);
  const double beforeBytes = static_cast<double>(before.f_bavail) * static_cast<double>(before.f_frsize);
  const double mountedBytes = static_cast<double>(mounted.f_bavail) * static_cast<double>(mounted.f_frsize);
  const double servedBytes = static_cast<double>(served.f_bavail) * static_cast<double>(served.f_frsize);
  // Other tests may write beside this one: the figures must agree with the served disk
  // now, and have moved by about what was written.
  EXPECT_NEAR(mountedBytes, servedBytes, 16.0 * 1048576);
  EXPECT_GT(beforeBytes - mountedBytes, 32.0 * 1048576);
  finish(tree);
}

}  // namespace
}  // namespace velmora::fuse
