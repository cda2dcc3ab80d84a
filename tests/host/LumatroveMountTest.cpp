// lumatrove end to end: HostDaemon mounting its catalogue with velmora-mount, against bare
// repositories served by `git daemon` (and over file://), looked at and changed with the
// ordinary tools through the mount; what crossed the wire counted from the remote's log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusSnapshot.h"
#include "host/CatalogueMount.h"
#include "host/HostDaemon.h"
#include "tests/support/FileContents.h"
#include "tests/support/Shell.h"
#include "tests/support/GitRemote.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::GitRemote;

const std::string kMacOS = std::string(VELMORA_BINARY_DIR) + "/Velmora.app/Contents/MacOS";
constexpr auto kContentWait = 5s;


struct Ran {
  int status = -1;
  std::string output;  // standard output and error together
};

// A program (found on PATH) with its arguments, killed after `bound`, from `directory`.
Ran run(const std::vector<std::string>& argv, const std::string& directory = {}, std::chrono::seconds bound = 60s) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> all = {"timeout", "-k", "5", std::to_string(bound.count())};
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> pointers;
  for (auto& argument : all) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    ::dup2(pipe[1], STDERR_FILENO);
    if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
    ::execvp("timeout", pointers.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    ran.output.append(buffer, static_cast<size_t>(count));
  }
  ::close(pipe[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child) ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

using velmora::testing::incompressibleBytes;
using velmora::testing::readFile;

// A read through the mount: the bytes, or the errno it failed with.
struct Read {
  std::string bytes;
  int error = 0;
};
Read readThrough(const std::string& path) {
  Read result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, errno};
  char buffer[65536];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (count < 0) {
      result.error = errno;
      break;
    }
    result.bytes.append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  return result;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The host's environment (HOME and the XDG folders in a temporary folder, restored
// afterwards), its options, and the host itself, mounted.
class LumatroveMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmora::testing::fuseAvailable()) GTEST_SKIP() << "/dev/fuse cannot be opened: no FUSE mount here";
    ASSERT_TRUE(std::filesystem::exists(kMacOS + "/velmora-mount")) << "build the velmora-mount target first";
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      const std::string path = folder_.file(std::string("env/") + name);
      std::filesystem::create_directories(path);
      ::chmod(path.c_str(), 0700);
      ::setenv(name, path.c_str(), 1);
    }
    options_ = HostOptions::fromEnvironment();
    options_.mountProgram = kMacOS + "/velmora-mount";
    options_.contentWait = kContentWait;
  }
  void TearDown() override {
    if (daemon_) daemon_->stop();
    daemon_.reset();
    if (!options_.mountRoot.empty() && CatalogueMount::isMounted(options_.mountRoot)) {
      run({"fusermount3", "-u", "-z", options_.mountRoot}, {}, 20s);
    }
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void startHost() {
    daemon_ = std::make_unique<HostDaemon>(options_);
    daemon_->start();
    ASSERT_TRUE(CatalogueMount::isMounted(options_.mountRoot));
  }
  void stopHost() {
    daemon_->stop();
    daemon_.reset();
  }

  ControlAnswer send(std::string command, std::optional<std::string> id = {}, std::optional<std::string> url = {}) {
    ControlRequest request;
    request.command = std::move(command);
    request.id = std::move(id);
    request.url = std::move(url);
    return daemon_->handle(request);
  }

  std::optional<FinderRepositoryStatus> status(const std::string& id) const {
    const auto decoded = FinderStatusSnapshot::decode(readFile(options_.statusFile));
    if (!decoded || !FinderStatusCache::isValid(*decoded)) return std::nullopt;
    for (const auto& repository : decoded->repositories) {
      if (repository.id == id) return repository;
    }
    return std::nullopt;
  }
  bool kept(const std::string& id) {
    return eventually([&] {
      const auto now = status(id);
      return now && now->pinned && !now->isWorking();
    });
  }

  std::string at(const std::string& id, const std::string& path = {}) const {
    return options_.mountRoot + "/" + id + (path.empty() ? "" : "/" + path);
  }

  testing::TemporaryDirectory folder_;
  HostOptions options_;
  std::unique_ptr<HostDaemon> daemon_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const std::string kId = "owner/project";

std::vector<GitRemote::File> projectFiles() {
  return {{"README.md", "hello\n"},
          {"src/data.bin", incompressibleBytes(300000, 1)},
          {"src/more.bin", incompressibleBytes(200000, 2)},
          {"src/small.txt", "small\n"},
          {"src/tool.sh", "#!/bin/sh\necho tool\n", GitRemote::executable},
          {"docs/a.txt", std::string(3000, 'a')},
          {"docs/deep/b.txt", "b\n"},
          {"latest", "docs/a.txt", GitRemote::link}};
}

// The file blobs of `files` as the remote names them.
std::set<std::string> blobsOf(const GitRemote& remote, const std::vector<GitRemote::File>& files) {
  std::set<std::string> blobs;
  for (const auto& file : files) {
    if (file.kind != GitRemote::link) blobs.insert(remote.objectId(kId, file.path));
  }
  return blobs;
}

std::set<std::string> wantedBlobs(const GitRemote& remote, const std::set<std::string>& blobs) {
  std::set<std::string> wanted;
  for (const auto& oid : remote.wantedObjects()) {
    if (blobs.count(oid)) wanted.insert(oid);
  }
  return wanted;
}

TEST_F(LumatroveMountTest, ListingsShowEverythingWithoutContentsAndReadsDownloadEachBlobOnceInBatches) {
  GitRemote remote;
  const auto files = projectFiles();
  remote.create(kId, files);
  remote.startDaemon();
  ASSERT_NO_FATAL_FAILURE(startHost());
  const auto blobs = blobsOf(remote, files);
  remote.clearLog();
  const auto added = send("add", {}, remote.gitURL(kId));
  ASSERT_TRUE(added.ok) << added.message;

  // Names, modes, links and sizes, with no content downloaded.
  const Ran listing = run({"ls", "-lR", options_.mountRoot});
  EXPECT_EQ(listing.status, 0) << listing.output;
  for (const char* line : {"-rw-r--r-- 1 ", "-rwxr-xr-x 1 ", "latest -> docs/a.txt", " 300000 ", " 200000 ",
                                  " 3000 ", "small.txt\n", "deep\n"}) {
    EXPECT_NE(listing.output.find(line), std::string::npos) << line << "\n" << listing.output;
  }
  const Ran large = run({"find", at(kId), "-mindepth", "1", "-size", "+1k", "-printf", "%P %s\n"});
  EXPECT_EQ(large.status, 0) << large.output;
  std::vector<std::string> found;
  for (std::istringstream lines(large.output); std::getline(lines, found.emplace_back());) {
  }
  found.pop_back();
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"docs 4096", "docs/a.txt 3000", "docs/deep 4096", "src 4096",
                                             "src/data.bin 300000", "src/more.bin 200000"}))
      << large.output;
  std::string expectedStat;
  std::vector<std::string> statArguments = {"stat", "-c", "%n %s %a %F"};
  for (const auto& file : files) {
    statArguments.push_back(at(kId, file.path));
    const size_t size = file.contents.size();
    const char* mode = file.kind == GitRemote::link ? "777" : file.kind == GitRemote::executable ? "755" : "644";
    const char* type = file.kind == GitRemote::link ? "symbolic link" : "regular file";
    expectedStat += at(kId, file.path) + " " + std::to_string(size) + " " + mode + " " + type + "\n";
  }
  EXPECT_EQ(run(statArguments).output, expectedStat);
  EXPECT_EQ(run({"readlink", at(kId, "latest")}).output, "docs/a.txt\n");
  EXPECT_TRUE(wantedBlobs(remote, blobs).empty());
  EXPECT_EQ(status(kId)->downloadedBytes, 0);

  // Several files read at once: every byte the blob's, fetched in few pack runs.
  remote.clearLog();
  std::vector<GitRemote::File> regular;
  for (const auto& file : files) {
    if (file.kind != GitRemote::link) regular.push_back(file);
  }
  std::vector<Read> reads(regular.size());
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < regular.size(); ++i) {
      readers.emplace_back([&, i] { reads[i] = readThrough(at(kId, regular[i].path)); });
    }
  }
  for (size_t i = 0; i < regular.size(); ++i) {
    EXPECT_EQ(reads[i].error, 0) << regular[i].path;
    EXPECT_TRUE(reads[i].bytes == regular[i].contents) << regular[i].path << ": " << reads[i].bytes.size() << " bytes";
  }
  EXPECT_EQ(wantedBlobs(remote, blobs), blobs);
  // Read-ahead may add a batch of its own; one pack run per file would be seven.
  EXPECT_LE(remote.packsSent(), 3u);
  const auto wanted = remote.wantedObjects();
  for (const auto& oid : blobs) EXPECT_EQ(std::count(wanted.begin(), wanted.end(), oid), 1) << oid;

  // Read again (also with cmp, a program of its own): nothing more from the remote.
  remote.clearLog();
  const std::string copy = folder_.file("data.bin");
  std::ofstream(copy, std::ios::binary) << regular[1].contents;
  EXPECT_EQ(run({"cmp", copy, at(kId, "src/data.bin")}).status, 0);
  EXPECT_TRUE(readThrough(at(kId, "README.md")).bytes == "hello\n");
  EXPECT_EQ(remote.packsStarted(), 0u);
  // The status file says what is held once its next write is out.
  EXPECT_TRUE(eventually([&] { return status(kId)->downloadedBytes >= 500000; }, 10s)) << status(kId)->downloadedBytes;
}

TEST_F(LumatroveMountTest, ARemoteKilledMidDownloadFailsTheReadWithinTheBoundAndALaterKeepCompletes) {
  GitRemote remote;
  const std::string big = incompressibleBytes(4000000, 7);
  remote.create(kId, {{"big.bin", big}, {"small.txt", "small\n"}});
  remote.startDaemon();
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_TRUE(send("add", {}, remote.gitURL(kId)).ok);

  remote.throttle(100000);
  std::atomic<bool> finished{false};
  Read read;
  Clock::time_point endedAt;
  std::jthread reader([&] {
    read = readThrough(at(kId, "big.bin"));
    endedAt = Clock::now();
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return remote.packsStarted() > 0; }, 30s));
  std::this_thread::sleep_for(300ms);
  remote.killDaemon();
  const auto killedAt = Clock::now();
  ASSERT_TRUE(eventually([&] { return finished.load(); }, std::chrono::duration_cast<std::chrono::seconds>(kContentWait) + 30s));
  reader.join();
  EXPECT_EQ(read.error, EIO) << read.bytes.size() << " bytes";
  EXPECT_LE(endedAt - killedAt, kContentWait + 5s);

  // The reason, one line in the status file and whole in `status`.
  ASSERT_TRUE(eventually([&] {
    const auto now = status(kId);
    return now && now->hasError();
  }, 20s));
  EXPECT_EQ(status(kId)->error->find('\n'), std::string::npos);
  const auto described = send("status", kId);
  ASSERT_TRUE(described.ok) << described.message;
  ASSERT_TRUE(described.data.contains("lastError")) << described.data.dump();
  EXPECT_FALSE(described.data["lastError"]["details"].get<std::string>().empty());

  // The remote back: a keep completes and clears the failure; the file is whole.
  remote.throttle(0);
  remote.startDaemon();
  const auto keep = send("keep", kId);
  ASSERT_TRUE(keep.ok) << keep.message;
  ASSERT_TRUE(kept(kId));
  EXPECT_FALSE(status(kId)->hasError()) << status(kId)->error.value_or("");
  const Read again = readThrough(at(kId, "big.bin"));
  EXPECT_EQ(again.error, 0);
  EXPECT_TRUE(again.bytes == big) << again.bytes.size() << " bytes";
}

TEST_F(LumatroveMountTest, KeepFreeRefreshAndAPreparedWorkingTreeThroughTheMount) {
  GitRemote remote;
  const auto files = projectFiles();
  remote.create(kId, files);
  ASSERT_NO_FATAL_FAILURE(startHost());
  // Over file://: the prepared working tree pushes back to it.
  ASSERT_TRUE(send("add", {}, remote.fileURL(kId)).ok);
  const std::string folder = at(kId);

  // keep: pinned, then every file read with the remote's repository out of reach.
  ASSERT_TRUE(send("keep", kId).ok);
  ASSERT_TRUE(kept(kId));
  const std::string bare = remote.path(kId);
  std::filesystem::rename(bare, bare + ".away");
  for (const auto& file : files) {
    if (file.kind == GitRemote::link) continue;
    const Read read = readThrough(at(kId, file.path));
    EXPECT_EQ(read.error, 0) << file.path;
    EXPECT_TRUE(read.bytes == file.contents) << file.path;
  }
  std::filesystem::rename(bare + ".away", bare);

  // free: back to holding nothing; the folder answers at once (a shell may sit in it).
  ASSERT_TRUE(send("free", kId).ok);
  EXPECT_EQ(status(kId)->downloadedBytes, 0);
  EXPECT_FALSE(status(kId)->pinned);

  // refresh after a push: the new file through the mount.
  remote.push(kId, {{"NEWS", "something new\n"}});
  const auto refreshed = send("refresh", kId);
  ASSERT_TRUE(refreshed.ok) << refreshed.message;
  EXPECT_TRUE(readThrough(at(kId, "NEWS")).bytes == "something new\n");

  // prepare, while a process sits in the folder: it keeps listing it, and so does ls.
  const int sitting = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sitting, 0);
  const auto prepared = send("prepare", kId);
  ASSERT_TRUE(prepared.ok) << prepared.message;
  const Ran listed = run({"ls", folder});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("NEWS\n"), std::string::npos) << listed.output;
  struct stat seen {};
  EXPECT_EQ(::fstatat(sitting, "README.md", &seen, 0), 0) << std::strerror(errno);
  ::close(sitting);

  // Edit, status, commit and push, all through the mount.
  {
    std::ofstream edit(at(kId, "README.md"), std::ios::binary | std::ios::trunc);
    edit << "hello, edited\n";
  }
  EXPECT_TRUE(readThrough(at(kId, "README.md")).bytes == "hello, edited\n");
  const Ran gitStatus = run({"git", "-C", folder, "status", "--porcelain"});
  EXPECT_EQ(gitStatus.status, 0) << gitStatus.output;
  EXPECT_EQ(gitStatus.output, " M README.md\n");
  const Ran committed =
      run({"git", "-C", folder, "-c", "user.name=Tester", "-c", "user.email=tester@example.org", "commit", "-qam", "An edit"});
  EXPECT_EQ(committed.status, 0) << committed.output;
  const Ran pushed = run({"git", "-C", folder, "push", "-q"});
  EXPECT_EQ(pushed.status, 0) << pushed.output;
  EXPECT_EQ(remote.git({"--git-dir=" + bare, "log", "-1", "--format=%s", "main"}), "An edit\n");
  EXPECT_EQ(remote.git({"--git-dir=" + bare, "show", "main:README.md"}), "hello, edited\n");

  // free with an uncommitted change: refused, the change still there.
  {
    std::ofstream edit(at(kId, "docs/a.txt"), std::ios::binary | std::ios::trunc);
    edit << "uncommitted\n";
  }
  const auto refused = send("free", kId);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(readThrough(at(kId, "docs/a.txt")).bytes == "uncommitted\n");
  EXPECT_EQ(send("status", kId).data["kind"], "prepared");

  // Committed and pushed, the free goes through: virtual again, at the same folder.
  const Ran restored = run({"git", "-C", folder, "checkout", "--", "docs/a.txt"});
  ASSERT_EQ(restored.status, 0) << restored.output;
  const int stillSitting = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(stillSitting, 0);
  const auto freed = send("free", kId);
  ASSERT_TRUE(freed.ok) << freed.message;
  EXPECT_EQ(send("status", kId).data["kind"], "virtual");
  const Ran afterFree = run({"ls", folder});
  EXPECT_EQ(afterFree.status, 0) << afterFree.output;
  EXPECT_NE(afterFree.output.find("README.md\n"), std::string::npos) << afterFree.output;
  EXPECT_EQ(::fstatat(stillSitting, "README.md", &seen, 0), 0) << std::strerror(errno);
  ::close(stillSitting);
  EXPECT_TRUE(readThrough(at(kId, "README.md")).bytes == "hello, edited\n");
}

// The host is the real program here, killed with SIGKILL in the middle of a keep.
TEST_F(LumatroveMountTest, AHostKilledMidKeepServesNothingHalfWrittenAndTheKeepCompletesWithoutRefetching) {
  ASSERT_TRUE(std::filesystem::exists(kMacOS + "/lumatrove")) << "build the lumatrove target first";
  GitRemote remote;
  std::vector<GitRemote::File> files;
  for (int i = 0; i < 14; ++i) files.push_back({"part" + std::to_string(i) + ".bin", incompressibleBytes(250000, 100 + i)});
  remote.create(kId, files);
  remote.startDaemon();
  const auto blobs = blobsOf(remote, files);

  const std::string lumatrove = kMacOS + "/lumatrove";
  const std::string log = folder_.file("serve.log");
  const pid_t serve = ::fork();
  if (serve == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execl(lumatrove.c_str(), lumatrove.c_str(), "serve", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(serve, 0);
  bool reaped = false;
  auto reap = [&] {
    if (reaped) return;
    ::kill(serve, SIGKILL);
    ::waitpid(serve, nullptr, 0);
    reaped = true;
  };
  struct Reaper {
    std::function<void()> reap;
    ~Reaper() { reap(); }
  } reaper{reap};
  ASSERT_TRUE(eventually([&] { return CatalogueMount::isMounted(options_.mountRoot); }, 30s)) << readFile(log);
  ASSERT_EQ(run({lumatrove, "add", remote.gitURL(kId)}).status, 0);
  // One read, and what it reads ahead of it, held before the keep; the keep fetches the rest.
  ASSERT_TRUE(readThrough(at(kId, "part0.bin")).bytes == files[0].contents);

  // A keep slow enough to be caught in the middle.
  remote.throttle(300000);
  const Ran keep = run({lumatrove, "keep", kId});
  ASSERT_EQ(keep.status, 0) << keep.output;
  ASSERT_TRUE(eventually([&] {
    const auto now = status(kId);
    return now && now->operation && now->operation->status == "running" &&
           now->operation->completedBlobs.value_or(0) >= 2;
  }, 60s)) << readFile(options_.statusFile) << readFile(log);
  reap();
  remote.throttle(0);
  ASSERT_FALSE(status(kId)->pinned);
  // The catalogue's velmora-mount lost its host: its mount goes.
  run({"fusermount3", "-u", "-z", options_.mountRoot}, {}, 20s);
  ASSERT_TRUE(eventually([&] { return !CatalogueMount::isMounted(options_.mountRoot); }, 20s));

  // What the dead host held, by blob.
  std::set<std::string> held;
  const std::string contents = options_.dataDirectory + "/contents/" + kId;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(contents, error)) {
    if (blobs.count(entry.path().filename().string())) held.insert(entry.path().filename().string());
  }
  EXPECT_GE(held.size(), 1u);
  EXPECT_LT(held.size(), blobs.size());

  // Started again (in-process this time): whatever is served is whole.
  remote.clearLog();
  ASSERT_NO_FATAL_FAILURE(startHost());
  for (const auto& file : files) {
    if (!held.count(remote.objectId(kId, file.path))) continue;
    const Read read = readThrough(at(kId, file.path));
    EXPECT_EQ(read.error, 0) << file.path;
    EXPECT_TRUE(read.bytes == file.contents) << file.path << ": " << read.bytes.size() << " bytes";
  }
  EXPECT_TRUE(wantedBlobs(remote, blobs).empty());

  // The keep again: it completes, fetching only what was not held.
  const auto again = send("keep", kId);
  ASSERT_TRUE(again.ok) << again.message;
  ASSERT_TRUE(kept(kId));
  std::set<std::string> missing;
  std::set_difference(blobs.begin(), blobs.end(), held.begin(), held.end(), std::inserter(missing, missing.end()));
  EXPECT_EQ(wantedBlobs(remote, blobs), missing);
  remote.stopDaemon();
  for (const auto& file : files) {
    const Read read = readThrough(at(kId, file.path));
    EXPECT_EQ(read.error, 0) << file.path;
    EXPECT_TRUE(read.bytes == file.contents) << file.path << ": " << read.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace velmora::host
