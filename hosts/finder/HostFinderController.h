// HostFinderController: velmora-finder's stand-in for Finder's side of the Finder Sync
// interface. It remembers what the extension told it (watched directories, the badge of
// each URL, the badge images and labels) and answers the selection and target the
// command line gave. An optional listener sees every badge as it is set.
//
// Thread safety: all members are safe from any thread (the notification centre's thread
// re-badges while the main thread waits).
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "platform/finder/FinderSyncController.h"

namespace velmora {

class HostFinderController final : public FinderSyncController {
 public:
  using BadgeListener = std::function<void(const URL& url, const std::string& identifier)>;

  void setDirectoryURLs(const std::set<URL>& urls) override;
  std::set<URL> directoryURLs() const override;
  void setBadgeIdentifier(const std::string& identifier, const URL& url) override;
  void setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) override;
  std::optional<std::vector<URL>> selectedItemURLs() const override;
  std::optional<URL> targetedURL() const override;

  void setSelection(std::vector<URL> selected, std::optional<URL> target);
  void setBadgeListener(BadgeListener listener);

  // The badge last set for the URL (compared standardized); nothing when none was set.
  std::optional<std::string> badgeIdentifier(const URL& url) const;
  void forgetBadge(const URL& url);
  std::optional<std::string> label(const std::string& identifier) const;
  std::optional<Image> image(const std::string& identifier) const;

 private:
  mutable std::mutex mutex_;
  std::set<URL> directoryURLs_;                     // guarded by mutex_
  std::map<std::string, std::string> badges_;      // standardized path -> identifier; guarded by mutex_
  std::map<std::string, std::pair<Image, std::string>> images_;  // identifier -> image, label; guarded
  std::vector<URL> selected_;                       // guarded by mutex_
  std::optional<URL> target_;                       // guarded by mutex_
  BadgeListener listener_;                          // guarded by mutex_
};

}  // namespace velmora
