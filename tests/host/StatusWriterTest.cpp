// The status file as the file managers' side reads it: decoded with its own decoder and
// validation, the badges each state gives, and the bound on how often progress is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusSnapshot.h"
#include "host/StatusWriter.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using velmora::testing::readFile;

FinderStatusSnapshot decodeFile(const std::string& path) {
  auto snapshot = FinderStatusSnapshot::decode(readFile(path));
  EXPECT_TRUE(snapshot.has_value()) << readFile(path);
  if (!snapshot) return {};
  EXPECT_TRUE(FinderStatusCache::isValid(*snapshot)) << readFile(path);
  return *snapshot;
}

OperationStatus operation(std::string action, std::string status) {
  OperationStatus value;
  value.action = std::move(action);
  value.status = std::move(status);
  return value;
}

OperationStatus keepRunning(int64_t completed, int64_t total) {
  return OperationStatus{"keep", "running", completed, total, completed * 100, total * 100, std::nullopt};
}

TEST(StatusWriterTest, EveryStateDecodesAndGivesItsBadge) {
  struct Case {
    RepositoryStatus repository;
    std::string badge;
    bool canFree;
  };
  const std::vector<Case> cases = {
      // "available" is one of the readers' ready words: a virtual repository carries the
      // "ready" badge, as a partly downloaded one does.
      {{"o/virtual", "available", false, {}, {}, {}, 0, {}}, "ready", true},
      {{"o/partly", "ready", false, {}, {}, {}, 4096, {}}, "ready", true},
      {{"o/starting", "downloading", false, {}, {}, {}, 0, keepRunning(0, 10)}, "downloading-0", false},
      {{"o/halfway", "downloading", false, {}, {}, {}, 500, keepRunning(7, 10)}, "downloading-7", false},
      {{"o/almost", "downloading", false, {}, {}, {}, 500, keepRunning(19, 20)}, "downloading-9", false},
      {{"o/all", "downloading", false, {}, {}, {}, 500, keepRunning(10, 10)}, "downloading-10", false},
      {{"o/preparing", "preparing", false, {}, {}, {}, 0, operation("prepare", "running")}, "downloading", false},
      {{"o/kept", "ready", true, {}, {}, {}, 9000, OperationStatus{"keep", "done", 3, 3, 9000, 9000, std::nullopt}}, "pinned", true},
      // A failed download on a kept repository shows the failure, not the pin; the text
      // is one line however many git wrote.
      {{"o/failed", "ready", true, std::string("fetch failed\nfatal: remote hung up\n"), {}, {}, 0,
        OperationStatus{"keep", "failed", {}, {}, {}, {}, std::string("fetch failed")}},
       "error",
       true},
      {{"o/local", "ready", false, {}, std::string("/m/o/local"), std::string("materialized"), 0, {}}, "local", true},
  };
  testing::TemporaryDirectory folder;
  const std::string path = folder.file("Library/Application Support/Velmora/finder-status.json");
  StatusDocument document{"/m", {}};
  for (const Case& c : cases) document.repositories.push_back(c.repository);
  {
    StatusWriter writer(path);
    writer.update(document, StatusWriter::Change::state);
    EXPECT_EQ(writer.writes(), 1u);
  }
  const FinderStatusSnapshot snapshot = decodeFile(path);
  EXPECT_EQ(snapshot.mountRoot, "/m");
  ASSERT_EQ(snapshot.repositories.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const FinderRepositoryStatus& decoded = snapshot.repositories[i];
    SCOPED_TRACE(cases[i].repository.id);
    EXPECT_EQ(decoded.id, cases[i].repository.id);
    EXPECT_EQ(decoded.badgeIdentifier(), cases[i].badge);
    EXPECT_EQ(decoded.canFreeStorage(), cases[i].canFree);
    EXPECT_EQ(decoded.downloadedBytes, cases[i].repository.downloadedBytes);
    if (decoded.error) {
      EXPECT_EQ(decoded.error->find('\n'), std::string::npos);
    }
  }
  EXPECT_EQ(*snapshot.repositories[8].error, "fetch failed fatal: remote hung up");
}

// Progress and state changes mixed, as while a keep runs beside other repositories' actions.
TEST(StatusWriterTest, WritesAreAtMostFourASecondAndTheLatestWithinHalfASecond) {
  testing::TemporaryDirectory folder;
  const std::string path = folder.file("status/finder-status.json");
  StatusWriter writer(path);
  StatusDocument document{"/m", {{"o/n", "downloading", false, {}, {}, {}, 0, keepRunning(0, 1000)}}};
  writer.update(document, StatusWriter::Change::state);

  const auto started = std::chrono::steady_clock::now();
  int64_t completed = 0;
  int64_t lastSeen = -1;
  auto lastChange = started;
  std::chrono::milliseconds longestStale{0};
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1500)) {
    document.repositories[0].operation = keepRunning(++completed, 1000);
    writer.update(document, completed % 20 == 0 ? StatusWriter::Change::state : StatusWriter::Change::progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto seen = decodeFile(path).repositories.at(0).operation->completedBlobs.value_or(-1);
    const auto now = std::chrono::steady_clock::now();
    if (seen != lastSeen) {
      EXPECT_GT(seen, lastSeen);
      lastSeen = seen;
      lastChange = now;
    }
    longestStale = std::max(longestStale, std::chrono::duration_cast<std::chrono::milliseconds>(now - lastChange));
  }
  const uint64_t writes = writer.writes();
  // 1.5 s of updates: one write at most every 260 ms, plus the first state write.
  EXPECT_LE(writes, 1u + 6u);
  EXPECT_GE(writes, 1u + 4u);
  EXPECT_LE(longestStale, std::chrono::milliseconds(500));
  // The last counts reach the file without another update.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(decodeFile(path).repositories.at(0).operation->completedBlobs, completed);
}

}  // namespace
}  // namespace velmora::host
