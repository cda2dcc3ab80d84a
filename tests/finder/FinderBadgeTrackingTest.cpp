// Badge tracking: the bound on requested URLs and pruning when observation ends.
#include <gtest/gtest.h>

#include "finder/FinderBadgeTracking.h"

namespace velmora {
namespace {

URL dir(const std::string& path) { return URL::fileURL(path, true); }

TEST(FinderBadgeTrackingTest, BoundsRequestedURLs) {
  FinderBadgeTracking tracking;
  tracking.maximumTrackedURLs = 10'000;
  for (int i = 0; i < 10'000; ++i) tracking.recordBadgeRequest(URL::fileURL("/m/f" + std::to_string(i)));
  ASSERT_EQ(tracking.requestedURLs.size(), 10'000u);
  auto before = tracking.requestedURLs;

  tracking.recordBadgeRequest(URL::fileURL("/m/f17"));  // already tracked: nothing evicted
  tracking.recordBadgeRequest(URL::fileURL("/m/x/../f18"));  // the same once standardized
  EXPECT_EQ(tracking.requestedURLs, before);

  tracking.recordBadgeRequest(URL::fileURL("/m/new"));  // the 10,001st evicts one
  EXPECT_EQ(tracking.requestedURLs.size(), 10'000u);
  EXPECT_TRUE(tracking.requestedURLs.contains(URL::fileURL("/m/new")));
  std::size_t kept = 0;
  for (const auto& url : before) kept += tracking.requestedURLs.contains(url);
  EXPECT_EQ(kept, 9'999u);

  tracking.recordBadgeRequest(*URL::parse("https://example.com/m/f1"));  // not a file URL
  EXPECT_EQ(tracking.requestedURLs.size(), 10'000u);
}

TEST(FinderBadgeTrackingTest, EndingObservationPrunesOnlyUncoveredURLs) {
  FinderBadgeTracking tracking;
  tracking.maximumTrackedURLs = 100;
  tracking.observedDirectories = {dir("/m/a"), dir("/m/a/b/c"), dir("/v")};
  for (const char* path : {"/m/a/x", "/m/a/b/c/y", "/m/a/b/z", "/v/q", "/other/r", "/m/ab"}) {
    tracking.recordBadgeRequest(URL::fileURL(path));
  }
  EXPECT_TRUE(tracking.isObserved(URL::fileURL("/m/a")));
  EXPECT_FALSE(tracking.isObserved(URL::fileURL("/m/ab")));  // components, not text

  tracking.endObserving(URL::fileURL("/m/a/./", true));
  std::set<std::string> remaining;
  for (const auto& url : tracking.requestedURLs) remaining.insert(url.path());
  EXPECT_EQ(remaining, (std::set<std::string>{"/m/a/b/c/y", "/v/q"}));
}

TEST(FinderBadgeTrackingTest, RebadgesObservedRequestsAndRepositoryFolders) {
  FinderBadgeTracking tracking;
  tracking.maximumTrackedURLs = 100;
  tracking.observedDirectories = {dir("/m/o")};
  tracking.recordBadgeRequest(URL::fileURL("/m/o/r/file"));
  tracking.recordBadgeRequest(URL::fileURL("/elsewhere/file"));  // answered once, never re-badged
  FinderRepositoryStatus inside;
  inside.id = "o/r";
  inside.state = "ready";
  FinderRepositoryStatus outside = inside;
  outside.id = "p/s";
  FinderStatusSnapshot snapshot{"/m", {inside, outside}, "/v"};
  std::set<std::string> paths;
  for (const auto& url : tracking.urlsToRebadge(snapshot)) paths.insert(url.rawPath());
  EXPECT_EQ(paths, (std::set<std::string>{"/m/o/r/", "/m/o/r/file"}));
}

}  // namespace
}  // namespace velmora
