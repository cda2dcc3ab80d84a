// FinderSync: the Finder extension's principal object. Finder creates one; it reads the
// status file, tells Finder which directories to watch, answers badge requests from the
// last snapshot, re-badges what Finder asked about when the host application announces a
// status change, offers the repository menu and dispatches the chosen action to the
// containing application.
//
// The platform pieces it talks to (Finder's controller, the workspace, the notification
// centre, the main bundle) come in a FinderSyncEnvironment, so the Linux host and tests
// can supply their own.
//
// Thread safety: Finder calls in on any threads. `lock` guards `snapshot` and
// `badgeTracking` only; the file read, repository resolution and every controller,
// workspace and logger call happen outside it. Reloads may overlap: each is numbered
// before it reads, and one that began earlier than the installed snapshot's discards
// what it read. Menu items call back into this object,
// so a menu must not be used after its FinderSync is gone.
//
//   FinderSyncEnvironment environment{controller, workspace, centre, Bundle::main()};
//   FinderSync sync(environment);
//   sync.beginObservingDirectory(URL::fileURL("/m/", true));
//   sync.requestBadgeIdentifier(URL::fileURL("/m/owner/name", true));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "finder/ActionRoute.h"
#include "finder/FinderBadgeTracking.h"
#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusIndex.h"
#include "platform/Bundle.h"
#include "platform/Logger.h"
#include "platform/finder/DistributedNotificationCenter.h"
#include "platform/finder/FinderSyncController.h"
#include "platform/finder/Workspace.h"

namespace velmora {

struct FinderSyncEnvironment {
  std::shared_ptr<FinderSyncController> controller;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<DistributedNotificationCenter> notificationCenter;
  std::optional<Bundle> mainBundle;  // the extension's own bundle
  // The status file; nothing means FinderStatusCache::defaultFileURL().
  std::optional<URL> statusFileURL;
  // The platform's named symbols; replaceable to show what happens when one is missing.
  std::function<std::optional<Image>(const std::string& name, const std::string& description)> systemSymbol =
      &Image::systemSymbol;
  // Whether construction reads the status file, as Finder's extension does. A one-shot
  // host that reads it anyway right after (an action) or observes its directories first
  // (beginObservingDirectories) turns this off so that it reads the file once.
  bool reloadAtConstruction = true;
  // Called by each reload between reading the status file and installing what it read, so
  // that tests can hold a reload there while another one runs.
  std::function<void()> afterStatusReadForTest;
};

struct FinderBadge {
  std::string identifier;
  std::string label;
  std::string symbolName;  // empty for the drawn progress rings
  Color color;
};

class FinderSync final : public FinderSyncExtension {
 public:
  static constexpr const char* kStatusChangedNotification = "tools.corvantix.velmora.statusChanged";
  static constexpr std::size_t kMaximumTrackedURLs = 10'000;

  explicit FinderSync(FinderSyncEnvironment environment);
  ~FinderSync() override;
  FinderSync(const FinderSync&) = delete;
  FinderSync& operator=(const FinderSync&) = delete;

  // The badge table: six symbol badges, then the eleven progress rings.
  static const std::vector<FinderBadge>& badges();

  void beginObservingDirectory(const URL& url) override;
  // Several directories at once, with one reload after them all.
  void beginObservingDirectories(const std::vector<URL>& urls);
  void endObservingDirectory(const URL& url) override;
  void requestBadgeIdentifier(const URL& url) override;
  std::optional<Menu> menu(MenuKind kind) override;

  // The status-changed notification's handler.
  void statusChanged();

  std::optional<std::string> selectedRepository(const FinderStatusIndex& snapshot) const;

  // Menu item actions.
  void keepDownloaded();
  void freeUpSpace();
  void refreshRepository();
  void performRepositoryAction(ActionRoute::Action action);

  // Why the last read of the status file (a reload's or an action's) gave nothing; nothing
  // when it gave a snapshot. For the command line, which tells a person why.
  std::optional<FinderStatusCache::ReadFailure> lastReadFailure() const;

 private:
  void reloadStatus();
  // The index of a snapshot read through `cache`, which gets its records back for reuse.
  std::shared_ptr<const FinderStatusIndex> makeIndex(FinderStatusSnapshot snapshot) const;
  void installBadgeImages();

  const FinderSyncEnvironment environment_;

  FinderStatusCache cache;
  const Logger actionLogger;
  // Taken by a reload around installing its snapshot and the controller calls that follow,
  // before `lock` (which it takes inside).
  std::mutex publishing_;
  // The directories last given to Finder (for the snapshot installed), given again by
  // reloads that leave roots and checkouts as they were. Guarded by publishing_.
  std::set<URL> directories_;
  std::atomic<std::uint64_t> reloadsStarted_{0};
  mutable std::mutex lock;
  // State below is guarded by `lock`.
  std::shared_ptr<const FinderStatusIndex> snapshot;  // nothing until a read succeeds
  FinderBadgeTracking badgeTracking;
  std::uint64_t installedSequence_ = 0;  // the number of the reload that installed `snapshot`
  std::optional<FinderStatusCache::ReadFailure> lastReadFailure_;

  DistributedNotificationCenter::Token observerToken_ = 0;
};

}  // namespace velmora
