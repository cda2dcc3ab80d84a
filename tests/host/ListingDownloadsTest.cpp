// ListingDownloads: the host hears of a listing's download before it starts and after it
// ended, whether it succeeded or not, so a badge never stays on "downloading".
#include "host/ListingDownloads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/FakeContentSource.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

TEST(ListingDownloadsTest, TheHostHearsOfEveryListingDownloadBeforeAndAfterItFailedOrNot) {
  velmora::testing::TemporaryDirectory folder;
  testing::FakeContentSource store(folder.path());
  store.add("a1", "one");
  std::vector<std::pair<std::string, bool>> events;
  size_t fetchesWhenStarted = 0;
  ListingDownloads listings(store, [&](const std::string& id, bool downloading) {
    if (downloading) fetchesWhenStarted = store.fetches().size();
    events.emplace_back(id, downloading);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

  listings.fetch("o/n", {"a1"}, deadline);
  EXPECT_EQ(fetchesWhenStarted, 0u);  // told before the store was asked
  EXPECT_EQ(listings.heldSize("o/n", "a1"), 3u);

  store.failAll(true);
  EXPECT_THROW(listings.fetch("o/m", {"a1"}, deadline), ContentUnavailable);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, bool>>{{"o/n", true}, {"o/n", false}, {"o/m", true}, {"o/m", false}}));
}

}  // namespace
}  // namespace velmora::host
