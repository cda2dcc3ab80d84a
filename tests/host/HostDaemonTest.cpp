// The host's commands, driven through HostDaemon::handle without mounting, against bare
// repositories on this machine: what each command does to the status file and the state,
// what it refuses, and that a restart downloads nothing again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusSnapshot.h"
#include "host/HostDaemon.h"
#include "tests/support/FileContents.h"
#include "tests/support/GitRemote.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using Clock = std::chrono::steady_clock;

using velmora::testing::incompressibleBytes;
using velmora::testing::readFile;

void writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

struct DaemonFixture {
  testing::TemporaryDirectory folder;
  HostOptions options;

  DaemonFixture() {
    options.dataDirectory = folder.file("data");
    options.runtimeDirectory = folder.file("run");
    options.mountRoot = folder.file("Lumatrove");
    options.statusFile = folder.file("home/Library/Application Support/Velmora/finder-status.json");
    options.mount = false;
  }

  FinderStatusSnapshot snapshot() const {
    const std::string text = readFile(options.statusFile);
    auto decoded = FinderStatusSnapshot::decode(text);
    EXPECT_TRUE(decoded && FinderStatusCache::isValid(*decoded)) << text;
    return decoded.value_or(FinderStatusSnapshot{});
  }
  std::optional<FinderRepositoryStatus> repository(const std::string& id) const {
    for (const auto& repository : snapshot().repositories) {
      if (repository.id == id) return repository;
    }
    return std::nullopt;
  }
};

ControlAnswer send(HostDaemon& daemon, std::string command, std::optional<std::string> id = {},
                   std::optional<std::string> url = {}) {
  ControlRequest request;
  request.command = std::move(command);
  request.id = std::move(id);
  request.url = std::move(url);
  return daemon.handle(request);
}

// Polls the status file until `done` holds for repository `id`, collecting every
// completedBlobs seen of a running keep.
bool waitForStatus(const DaemonFixture& f, const std::string& id,
                   const std::function<bool(const FinderRepositoryStatus&)>& done, std::vector<int64_t>* counts = nullptr) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (auto repository = f.repository(id)) {
      if (counts && repository->operation && repository->operation->status == "running" &&
          repository->operation->completedBlobs) {
        counts->push_back(*repository->operation->completedBlobs);
      }
      if (done(*repository)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(HostDaemonTest, CommandsCarryTheirStatesIntoTheStatusFileAndARestartDownloadsNothing) {
  DaemonFixture f;
  testing::GitRemote remote;
  const std::string id = "owner/project";
  remote.create(id, {{"README.md", "hello\n"},
                     {"src/data.bin", incompressibleBytes(300000)},
                     {"src/more.bin", incompressibleBytes(200000)},
                     {"src/tool.sh", "#!/bin/sh\necho tool\n", testing::GitRemote::executable},
                     {"docs/a.txt", "a\n"},
                     {"docs/b.txt", "b\n"},
                     {"link", "README.md", testing::GitRemote::link}});
  remote.create("owner/other", {{"one.txt", "one\n"}, {"two.bin", incompressibleBytes(50000)}});
  remote.startDaemon();
  int64_t keptBytes = 0;
  std::string refusal;
  {
    HostDaemon daemon(f.options);
    daemon.start();

    // add: visible when answered, nothing downloaded.
    const auto added = send(daemon, "add", {}, remote.gitURL(id));
    ASSERT_TRUE(added.ok) << added.message;
    EXPECT_FALSE(send(daemon, "add", {}, remote.gitURL(id)).ok);  // the same id twice
    const auto listed = send(daemon, "list");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.data["repositories"].size(), 1u);
    EXPECT_EQ(listed.data["repositories"][0]["id"], id);
    auto status = f.repository(id);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "available");
    EXPECT_EQ(status->downloadedBytes, 0);
    EXPECT_FALSE(status->pinned);

    // keep: runs in the background, slowly enough to be watched; a second keep is
    // refused while it runs and after.
    remote.throttle(400000);
    const auto kept = send(daemon, "keep", id);
    ASSERT_TRUE(kept.ok) << kept.message;
    const auto again = send(daemon, "keep", id);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.message.find("busy"), std::string::npos) << again.message;
    std::vector<int64_t> counts;
    ASSERT_TRUE(waitForStatus(f, id, [](const auto& r) { return r.pinned && !r.isWorking(); }, &counts));
    remote.throttle(0);
    EXPECT_FALSE(counts.empty());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    status = f.repository(id);
    EXPECT_EQ(status->state, "ready");
    EXPECT_EQ(status->badgeIdentifier(), "pinned");
    ASSERT_TRUE(status->operation);
    EXPECT_EQ(status->operation->action, "keep");
    EXPECT_EQ(status->operation->status, "done");
    EXPECT_EQ(status->operation->totalBlobs, 6);
    EXPECT_EQ(status->operation->completedBlobs, status->operation->totalBlobs);
    EXPECT_GE(status->downloadedBytes, 500000);
    const auto keptAgain = send(daemon, "keep", id);
    EXPECT_FALSE(keptAgain.ok);
    EXPECT_NE(keptAgain.message.find("already"), std::string::npos) << keptAgain.message;

    // free: a kept repository is unpinned and holds nothing.
    const auto freed = send(daemon, "free", id);
    ASSERT_TRUE(freed.ok) << freed.message;
    status = f.repository(id);
    EXPECT_EQ(status->downloadedBytes, 0);
    EXPECT_FALSE(status->pinned);
    EXPECT_EQ(status->state, "available");

    // refresh: the new tip is served.
    const std::string newTip = remote.push(id, {{"NEWS", "something new\n"}});
    const auto refreshed = send(daemon, "refresh", id);
    ASSERT_TRUE(refreshed.ok) << refreshed.message;
    EXPECT_NE(refreshed.message.find(newTip.substr(0, 12)), std::string::npos) << refreshed.message;
    EXPECT_EQ(f.repository(id)->operation->action, "refresh");

    // prepare: a working tree, materialized at the catalogue folder.
    const auto prepared = send(daemon, "prepare", id);
    ASSERT_TRUE(prepared.ok) << prepared.message;
    status = f.repository(id);
    EXPECT_EQ(status->localKind, "materialized");
    EXPECT_EQ(status->localPath, f.options.mountRoot + "/" + id);
    EXPECT_EQ(status->badgeIdentifier(), "local");
    const auto described = send(daemon, "status", id);
    ASSERT_TRUE(described.ok);
    EXPECT_EQ(described.data["kind"], "prepared");

    // free of a working tree with a local change: refused, the change kept.
    const std::string changed = f.options.dataDirectory + "/repositories/" + id + "/README.md";
    ASSERT_TRUE(std::filesystem::exists(changed));
    writeFile(changed, "my local edit\n");
    const auto refusedFree = send(daemon, "free", id);
    EXPECT_FALSE(refusedFree.ok);
    EXPECT_FALSE(refusedFree.message.empty());
    EXPECT_EQ(readFile(changed), "my local edit\n");
    EXPECT_EQ(send(daemon, "status", id).data["kind"], "prepared");
    // The file managers learn why from the status file: a refused free needs attention.
    status = f.repository(id);
    EXPECT_EQ(status->badgeIdentifier(), "error");
    EXPECT_EQ(status->localKind, "materialized");
    refusal = status->error.value_or("");
    EXPECT_FALSE(refusal.empty());

    // A second repository, kept, to be served again after the restart.
    ASSERT_TRUE(send(daemon, "add", {}, remote.gitURL("owner/other")).ok);
    ASSERT_TRUE(send(daemon, "keep", "owner/other").ok);
    ASSERT_TRUE(waitForStatus(f, "owner/other", [](const auto& r) { return r.pinned && !r.isWorking(); }));
    keptBytes = f.repository("owner/other")->downloadedBytes;
    EXPECT_GT(keptBytes, 50000);
    EXPECT_TRUE(send(daemon, "stop").ok);
    daemon.waitForStop();
    daemon.stop();
  }

  // Restart: everything is served from what is held; the remote sends nothing.
  remote.clearLog();
  HostDaemon daemon(f.options);
  daemon.start();
  EXPECT_EQ(remote.packsStarted(), 0u);
  const auto other = f.repository("owner/other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->pinned);
  EXPECT_EQ(other->downloadedBytes, keptBytes);
  EXPECT_FALSE(other->hasError()) << other->error.value_or("");
  const auto project = f.repository(id);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->localKind, "materialized");
  // Its refused free is still what it reports; the restart added no error of its own.
  EXPECT_EQ(project->error.value_or(""), refusal);

  // A remote that is gone shows on the next refresh: one line in the file, whole in status.
  remote.stopDaemon();
  const auto refreshed = send(daemon, "refresh", "owner/other");
  EXPECT_FALSE(refreshed.ok);
  const auto failed = f.repository("owner/other");
  EXPECT_EQ(failed->badgeIdentifier(), "error");
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->find('\n'), std::string::npos);
  const auto described = send(daemon, "status", "owner/other");
  EXPECT_FALSE(described.data["lastError"]["details"].get<std::string>().empty());

  // remove: a working tree with local work stays; a virtual one goes with all it held.
  EXPECT_FALSE(send(daemon, "remove", id).ok);
  EXPECT_TRUE(std::filesystem::exists(f.options.dataDirectory + "/repositories/" + id + "/README.md"));
  const auto removed = send(daemon, "remove", "owner/other");
  ASSERT_TRUE(removed.ok) << removed.message;
  EXPECT_FALSE(std::filesystem::exists(f.options.dataDirectory + "/repositories/owner/other"));
  EXPECT_FALSE(std::filesystem::exists(f.options.dataDirectory + "/contents/owner/other"));
  EXPECT_FALSE(f.repository("owner/other"));
  EXPECT_EQ(send(daemon, "list").data["repositories"].size(), 1u);
  daemon.stop();
}

TEST(HostDaemonTest, ActionURLsAreReadStrictly) {
  DaemonFixture f;
  HostDaemon daemon(f.options);
  daemon.start();
  const std::vector<std::pair<std::string, std::string>> refusedURLs = {
      {"http://action?repo=o/n&action=keep", "must start with"},
      {"velmora://other?repo=o/n&action=keep", "must start with"},
      {"velmora://user@action?repo=o/n&action=keep", "must start with"},
      {"velmora://action/path?repo=o/n&action=keep", "must start with"},
      {"velmora://action?action=keep&repo=o/n", "first query item"},
      {"velmora://action?repo=o/n", "exactly two"},
      {"velmora://action?repo=o/n&action=keep&extra=1", "exactly two"},
      {"velmora://action?repo=o/n&action=keep#frag", "fragment"},
      {"velmora://action?repo=o%2Fn&action=keep", "percent"},
      {"velmora://action?repo=../etc&action=keep", "not a repository id"},
      {"velmora://action?repo=o/n/x&action=keep", "not a repository id"},
      {"velmora://action?repo=o/..&action=keep", "not a repository id"},
      {"velmora://action?repo=o/n&action=delete", "unknown action"},
      {"velmora://action?repo=o/n&action=keep;rm -rf ~", "space"},
      {"velmora://action?repo=o/n&action=KEEP", "unknown action"},
      {std::string("velmora://action?repo=o/n&action=keep\n"), "control"},
      {"velmora://action?repo=" + std::string(600, 'a') + "/n&action=keep", "longer than"},
      // Well formed, but nothing by that id.
      {"velmora://action?repo=o/n&action=keep", "no repository o/n"},
  };
  for (const auto& [url, why] : refusedURLs) {
    SCOPED_TRACE(url);
    const auto answer = send(daemon, "url", {}, url);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.message.find(why), std::string::npos) << answer.message;
  }
  EXPECT_TRUE(f.snapshot().repositories.empty());
  daemon.stop();
}

}  // namespace
}  // namespace velmora::host

namespace velmora::host {
namespace {

// A stop in the middle of a long keep ends it at once: the host does not wait for the
// download's deadline, and the repository shows no error for it, only an interrupted keep
// that a later start can run again.
TEST(HostDaemonTest, AStopEndsARunningKeepAtOnceAndLeavesNoError) {
  DaemonFixture f;
  testing::GitRemote remote;
  const std::string id = "owner/slow";
  remote.create(id, {{"a.bin", incompressibleBytes(400000)}, {"b.bin", incompressibleBytes(400000)}, {"c.bin", incompressibleBytes(400000)}});
  remote.startDaemon();
  {
    HostDaemon daemon(f.options);
    daemon.start();
    ASSERT_TRUE(send(daemon, "add", {}, remote.gitURL(id)).ok);
    remote.throttle(20000);  // a minute for the three files
    ASSERT_TRUE(send(daemon, "keep", id).ok);
    ASSERT_TRUE(waitForStatus(f, id, [](const FinderRepositoryStatus& status) { return status.state == "downloading"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopping = Clock::now();
    daemon.stop();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(5));
  }
  remote.throttle(0);
  HostDaemon daemon(f.options);
  daemon.start();
  const ControlAnswer status = send(daemon, "status", id);
  ASSERT_TRUE(status.ok) << status.message;
  EXPECT_EQ(status.message.find("error"), std::string::npos) << status.message;
  auto repository = f.repository(id);
  ASSERT_TRUE(repository);
  EXPECT_FALSE(repository->error) << *repository->error;
  EXPECT_FALSE(repository->pinned);
  ASSERT_TRUE(send(daemon, "keep", id).ok);
  EXPECT_TRUE(waitForStatus(f, id, [](const FinderRepositoryStatus& status) {
    return status.pinned && status.operation && status.operation->status == "done";
  }));
  daemon.stop();
}

}  // namespace
}  // namespace velmora::host
