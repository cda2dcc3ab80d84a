// ReadAhead: what a read takes along, for tools that read a tree file after file.
#include "host/ReadAhead.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora::host {
namespace {

RepositoryEntry file(const std::string& path, uint64_t size = 1000) {
  return RepositoryEntry{path, 0100644, "oid:" + path, size, ""};
}

// Folders "a" .. of `perFolder` files each, listed out of order.
std::vector<RepositoryEntry> tree(int folders, int perFolder) {
  std::vector<RepositoryEntry> entries;
  for (int f = folders - 1; f >= 0; --f) {
    entries.push_back({std::string(1, static_cast<char>('a' + f)), 040000, "tree", std::nullopt, ""});
    for (int i = perFolder - 1; i >= 0; --i) {
      entries.push_back(file(std::string(1, static_cast<char>('a' + f)) + "/" + std::to_string(100 + i)));
    }
  }
  return entries;
}

TEST(ReadAheadTest, AFirstMissTakesTheFilesAfterItInItsFolderOnly) {
  ReadAhead readAhead;
  readAhead.setEntries(tree(2, 5));
  const auto none = [](const std::string&) { return false; };
  EXPECT_EQ(readAhead.miss("oid:a/102", none).along,
            (std::vector<std::string>{"oid:a/102", "oid:a/103", "oid:a/104"}));
  // A read elsewhere starts again; held files are not asked for; unknown blobs go alone.
  const auto held = [](const std::string& oid) { return oid == "oid:b/101"; };
  EXPECT_EQ(readAhead.miss("oid:b/100", held).along, (std::vector<std::string>{"oid:b/100", "oid:b/102", "oid:b/103", "oid:b/104"}));
  EXPECT_EQ(readAhead.miss("oid:elsewhere", none).along, (std::vector<std::string>{"oid:elsewhere"}));
}

// grep -r over many folders: every file is read once, in listing order. Each window is
// asked for before the reader gets to it, and the windows grow, so the downloads are few.
TEST(ReadAheadTest, ReadingATreeInOrderCostsFewGrowingWindows) {
  ReadAhead readAhead;
  const auto entries = tree(20, 100);
  readAhead.setEntries(entries);
  std::set<std::string> held;
  const auto isHeld = [&](const std::string& oid) { return held.contains(oid); };
  std::vector<size_t> windows;
  size_t waits = 0;
  for (char f = 'a'; f < 'a' + 20; ++f) {
    for (int i = 0; i < 100; ++i) {
      const std::string oid = "oid:" + std::string(1, f) + "/" + std::to_string(100 + i);
      std::vector<std::vector<std::string>> asked;
      if (held.contains(oid)) {
        asked.push_back(readAhead.hit(oid, isHeld));
      } else {
        ++waits;
        const ReadAhead::Miss miss = readAhead.miss(oid, isHeld);
        asked = {miss.along, miss.ahead};
      }
      for (const auto& window : asked) {
        if (window.empty()) continue;
        windows.push_back(window.size());
        held.insert(window.begin(), window.end());
      }
    }
  }
  EXPECT_EQ(held.size(), 2000u);
  EXPECT_EQ(waits, 1u);  // only the very first read waited
  EXPECT_LE(windows.size(), 12u);
  for (size_t i = 1; i < windows.size() - 1; ++i) EXPECT_GE(windows[i], windows[i - 1]);
}

TEST(ReadAheadTest, WindowsStopAtTheirByteBound) {
  ReadAhead readAhead;
  std::vector<RepositoryEntry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back(file("big/" + std::to_string(i), 3ull << 20));
  readAhead.setEntries(entries);
  const auto none = [](const std::string&) { return false; };
  // 4 MiB first: the read's own 3 MiB file, and not the next.
  EXPECT_EQ(readAhead.miss("oid:big/0", none).along, (std::vector<std::string>{"oid:big/0"}));
}

}  // namespace
}  // namespace velmora::host
