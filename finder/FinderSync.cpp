/*
 * Turns each read of the status file into an index that badge requests, re-badging and the menu
 * share through a shared_ptr. reloadStatus reads without a lock, swaps the index in under `lock`,
 * then makes its controller calls still holding `publishing_`. Badge requests and the menu copy
 * the pointer under `lock` and work on that copy, so a reload cannot free records they are using.
 * A chosen menu action does not rely on the shared index: it reads the file and resolves the
 * selection again before handing a URL to the containing application. `lock` is not recursive, so
 * code holding it must not call reloadStatus.
 */
#include "finder/FinderSync.h"

#include <unordered_map>

namespace velmora {

namespace {

// The first `count` characters (Unicode scalars) of UTF-8 text.
std::string prefixCharacters(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only the others count, and the cut falls
    // just before a character's first byte. For "aéb" (61 C3 A9 62) and a count of 2, A9 is passed
    // over and 62 at index 3 finds seen == 2, which returns the three bytes of "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Steps are tenths: 3 gives "Downloading: 30%". Step 10 names the checkout phase instead of
// showing 100%.
std::string stepLabel(int step) {
  return step == 10 ? "Creating local checkout" : "Downloading: " + std::to_string(step * 10) + "%";
}

}  // namespace

const std::vector<FinderBadge>& FinderSync::badges() {
  // Built by the first call and kept for the life of the process; the language makes concurrent
  // first calls wait for that one initialisation.
  static const std::vector<FinderBadge> table = [] {
    std::vector<FinderBadge> out = {
        {"virtual", "Available on demand", "cloud", Color::systemGray()},
        {"ready", "Available on demand", "checkmark.circle.fill", Color::systemBlue()},
        {"local", "Local checkout", "checkmark.circle.fill", Color::systemGreen()},
        {"pinned", "Kept downloaded", "checkmark.circle.fill", Color::systemGreen()},
        {"downloading", "Downloading repository", "arrow.down.circle.fill", Color::systemBlue()},
        {"error", "Lumatrove needs attention", "exclamationmark.circle.fill", Color::systemOrange()},
    };
    // installBadgeImages builds the same identifiers and labels for the rings it draws, so the two
    // loops must change together.
    for (int step = 0; step <= 10; ++step) {
      out.push_back({"downloading-" + std::to_string(step), stepLabel(step), "", Color::systemBlue()});
    }
    return out;
  }();
  return table;
}

// `cache` takes its path from environment_, not from the moved-from parameter, which works only
// because environment_ is declared before it in the class.
FinderSync::FinderSync(FinderSyncEnvironment environment)
    : environment_(std::move(environment)),
      cache(environment_.statusFileURL ? *environment_.statusFileURL : FinderStatusCache::defaultFileURL()),
      actionLogger("com.corvantix.velmora.finder", "actions") {
  badgeTracking.maximumTrackedURLs = kMaximumTrackedURLs;
  // The images are registered before the first reload and before the observer, so that no
  // identifier sent from here precedes its image.
  installBadgeImages();
  if (environment_.reloadAtConstruction) reloadStatus();
  if (environment_.notificationCenter) {
    // The handler holds a bare pointer to this object, so the token must be kept for the
    // destructor to unregister it.
    observerToken_ = environment_.notificationCenter->addObserver(
        kStatusChangedNotification, [this] { statusChanged(); },
        NotificationSuspensionBehavior::deliverImmediately);
  }
}

FinderSync::~FinderSync() {
  if (environment_.notificationCenter) environment_.notificationCenter->removeObserver(observerToken_);
}

void FinderSync::installBadgeImages() {
  auto& controller = *environment_.controller;
  for (const auto& badge : badges()) {
    if (badge.symbolName.empty()) continue;
    auto symbol = environment_.systemSymbol(badge.symbolName, badge.label);
    if (!symbol) continue;  // the platform lacks the symbol: no image for this badge
    SymbolConfiguration configuration{18, FontWeight::semibold, {badge.color}};
    Image image = symbol->withSymbolConfiguration(configuration).value_or(*symbol);
    // A template image is drawn from its shape alone, which would lose the badge's colour.
    image.setTemplate(false);
    controller.setBadgeImage(image, badge.label, badge.identifier);
  }
  for (int step = 0; step <= 10; ++step) {
    double fraction = step / 10.0;
    auto systemSymbol = environment_.systemSymbol;
    // The drawing handler captures copies and not `this`, so the image does not depend on this
    // object's lifetime.
    Image ring({24, 24}, /*flipped=*/false, [step, fraction, systemSymbol](DrawingContext& context, Rect) {
      BezierPath track = BezierPath::oval({2, 2, 20, 20});
      track.lineWidth = 2;
      context.stroke(track, Color::systemBlue().withAlpha(0.2));
      if (step > 0) {
        BezierPath arc;
        // The arc starts at 90 degrees, the top, and runs clockwise along the track's own radius.
        // Step 3 ends at 90 - 108 = -18; step 10 ends at -270, a full turn. Step 0 would start and
        // end at 90, so it is left out above.
        arc.appendArc({12, 12}, 10, 90, 90 - 360 * fraction, /*clockwise=*/true);
        arc.lineWidth = 2;
        context.stroke(arc, Color::systemBlue());
      }
      if (auto arrow = systemSymbol("arrow.down", "")) {
        auto configured = arrow->withSymbolConfiguration({0, FontWeight::regular, {Color::systemBlue()}});
        context.drawImage(configured.value_or(*arrow), {7, 6, 10, 12});
      }
      return true;
    });
    controller.setBadgeImage(ring, stepLabel(step), "downloading-" + std::to_string(step));
  }
}

void FinderSync::reloadStatus() {
  // Numbered before the read: a reload that began earlier never replaces what a later one
  // installed (two reloads may overlap, for example the notification's and Finder's).
  const std::uint64_t sequence = reloadsStarted_.fetch_add(1) + 1;
  FinderStatusCache::ReadFailure failure{};
  std::shared_ptr<const FinderStatusIndex> fresh;
  if (auto read = cache.read(&failure)) fresh = makeIndex(std::move(*read));
  if (environment_.afterStatusReadForTest) environment_.afterStatusReadForTest();

  // Installing and telling Finder go together, so that Finder hears of snapshots in the
  // order they were installed.
  std::lock_guard publishing(publishing_);
  std::shared_ptr<const FinderStatusIndex> previous;  // released after the lock, not under it
  FinderBadgeTracking tracking;
  {
    // The snapshot, its number, the failure and the copy of the tracking change hands in one
    // critical section; requestBadgeIdentifier relies on that. If reload 2 has installed first,
    // reload 1 finds 1 < 2 and leaves everything alone, its own failure included. A failed read
    // that is not outdated does replace the snapshot with nothing.
    std::lock_guard guard(lock);
    if (sequence < installedSequence_) return;  // a reload that began later has installed its snapshot
    installedSequence_ = sequence;
    previous = std::exchange(snapshot, fresh);
    lastReadFailure_ = fresh ? std::nullopt : std::optional(failure);
    if (fresh) tracking = badgeTracking;
  }
  // The re-badge set depends only on the tracking as it was under the lock; working it out
  // over every repository happens outside, so badge requests are not held up meanwhile.
  std::vector<URL> rebadge;
  if (fresh) rebadge = tracking.urlsToRebadge(fresh->snapshot());

  auto& controller = *environment_.controller;
  // After a failed read, or with a snapshot that has no roots, Finder is given an empty set of
  // directories to watch.
  if (!fresh || !fresh->roots()) {
    // Badges already set stay as they are.
    controller.setDirectoryURLs({});
    return;
  }
  // `previous` is what the last reload to get here installed, with directories_ as its
  // directories when it had roots.
  if (!previous || !previous->roots() ||
      !FinderStatusCache::sameObservedDirectories(previous->snapshot(), fresh->snapshot())) {
    directories_ = FinderStatusCache::observedDirectoryURLs(fresh->snapshot());
  }
  controller.setDirectoryURLs(directories_);
  // Each URL is resolved against the new snapshot. One that no longer belongs to a repository
  // still gets a call, unlike in requestBadgeIdentifier, which sends nothing for it.
  for (const auto& url : rebadge) {
    const FinderRepositoryStatus* repository = nullptr;
    if (auto id = fresh->repositoryID(url)) repository = fresh->repository(*id);
    controller.setBadgeIdentifier(repository ? repository->badgeIdentifier() : "", url);
  }
}

// The deleter owns a copy of the cache object instead of pointing at this one, so an index may be
// let go after the FinderSync is gone.
std::shared_ptr<const FinderStatusIndex> FinderSync::makeIndex(FinderStatusSnapshot snapshot) const {
  // Whoever lets go of the index last gives its records back to the cache, whose next read
  // decodes into their storage instead of faulting in a fresh block.
  return std::shared_ptr<const FinderStatusIndex>(new FinderStatusIndex(std::move(snapshot)),
                                                  [cache = cache](FinderStatusIndex* index) {
                                                    // The records are moved out before the delete, which
                                                    // then destroys only what is left of the index.
                                                    cache.reuse(std::move(*index).takeRecords());
                                                    delete index;
                                                  });
}

void FinderSync::statusChanged() { reloadStatus(); }

std::optional<FinderStatusCache::ReadFailure> FinderSync::lastReadFailure() const {
  std::lock_guard guard(lock);
  return lastReadFailure_;
}

void FinderSync::beginObservingDirectory(const URL& url) {
  {
    // The inner scope releases `lock` before reloadStatus takes it again. A URL that is not a file
    // URL is not recorded, but the reload still runs.
    std::lock_guard guard(lock);
    if (url.isFileURL()) badgeTracking.observedDirectories.insert(url.standardized());
  }
  reloadStatus();
}

void FinderSync::beginObservingDirectories(const std::vector<URL>& urls) {
  {
    std::lock_guard guard(lock);
    for (const auto& url : urls) {
      if (url.isFileURL()) badgeTracking.observedDirectories.insert(url.standardized());
    }
  }
  reloadStatus();
}

void FinderSync::endObservingDirectory(const URL& url) {
  std::lock_guard guard(lock);
  badgeTracking.endObserving(url);
}

void FinderSync::requestBadgeIdentifier(const URL& url) {
  {
    // The request is recorded before the snapshot is read. A reload that copied the tracking too
    // early to include this URL installed its snapshot in the same critical section, so the read
    // below sees that one or a newer one.
    std::lock_guard guard(lock);
    badgeTracking.recordBadgeRequest(url);
  }
  std::shared_ptr<const FinderStatusIndex> current;
  {
    std::lock_guard guard(lock);
    current = snapshot;
  }
  // With no snapshot yet there is no answer now, but the URL stays recorded for the reloads to
  // come.
  if (!current) return;
  auto id = current->repositoryID(url);
  if (!id) return;
  const FinderRepositoryStatus* repository = current->repository(*id);
  if (!repository) return;
  environment_.controller->setBadgeIdentifier(repository->badgeIdentifier(), url);
}

// The selection is asked of the controller at each call, so an action works on what is selected
// when it runs, not when its menu was built. No selection counts as an empty one.
std::optional<std::string> FinderSync::selectedRepository(const FinderStatusIndex& index) const {
  auto selected = environment_.controller->selectedItemURLs().value_or(std::vector<URL>{});
  return index.selectedRepositoryID(selected, environment_.controller->targetedURL());
}

std::optional<Menu> FinderSync::menu(MenuKind) {
  std::shared_ptr<const FinderStatusIndex> current;
  {
    std::lock_guard guard(lock);
    current = snapshot;
  }
  // `current` must live as long as `repository`, which points into it.
  if (!current) return std::nullopt;
  auto id = selectedRepository(*current);
  if (!id) return std::nullopt;
  const FinderRepositoryStatus* repository = current->repository(*id);
  if (!repository) return std::nullopt;

  Menu menu("Lumatrove");
  bool busy = repository->isWorking();
  const auto& operation = repository->operation;
  // Work in progress takes precedence over an error, and a working repository without an operation
  // record shows plain "Working".
  if (busy) {
    menu.addItem(MenuItem::disabled(operation ? operation->stageDescription() : "Working"));
    if (operation) {
      if (auto progress = operation->progressDescription()) menu.addItem(MenuItem::disabled(*progress));
    }
    menu.addItem(MenuItem::separator());
  } else if (repository->hasError()) {
    menu.addItem(MenuItem::disabled("Could not finish. Open Lumatrove for details."));
    menu.addItem(MenuItem::separator());
  }

  // Items carry only the method to call, not the repository or its id. What is enabled here
  // reflects the snapshot; performRepositoryAction decides again from a fresh read.
  auto actionItem = [this](std::string title, std::string actionName, bool enabled, void (FinderSync::*method)()) {
    MenuItem item;
    item.title = std::move(title);
    item.enabled = enabled;
    item.actionName = std::move(actionName);
    item.action = [this, method] { (this->*method)(); };
    return item;
  };
  menu.addItem(actionItem("Keep Downloaded", "keepDownloaded:", !repository->pinned && !busy, &FinderSync::keepDownloaded));
  menu.addItem(actionItem("Free Up Space", "freeUpSpace:", repository->canFreeStorage(), &FinderSync::freeUpSpace));
  if (repository->isAdopted()) menu.addItem(MenuItem::disabled("Original checkout retained"));
  menu.addItem(MenuItem::separator());
  menu.addItem(actionItem("Refresh Repository", "refreshRepository:", !busy, &FinderSync::refreshRepository));
  return menu;
}

void FinderSync::keepDownloaded() { performRepositoryAction(ActionRoute::Action::keep); }
void FinderSync::freeUpSpace() { performRepositoryAction(ActionRoute::Action::free); }
void FinderSync::refreshRepository() { performRepositoryAction(ActionRoute::Action::refresh); }

void FinderSync::performRepositoryAction(ActionRoute::Action action) {
  actionLogger.debug("Repository action callback entered.");
  FinderStatusCache::ReadFailure failure{};
  auto fresh = cache.read(&failure);
  {
    // Only the failure is stored: the snapshot read for an action is used here and not installed,
    // so badges and menus keep the last reload's.
    std::lock_guard guard(lock);
    lastReadFailure_ = fresh ? std::nullopt : std::optional(failure);
  }
  if (!fresh) {
    actionLogger.debug("Repository action rejected: cache unavailable.");
    return;
  }
  const auto current = makeIndex(std::move(*fresh));
  auto id = selectedRepository(*current);
  const FinderRepositoryStatus* repository = id ? current->repository(*id) : nullptr;
  // Each later test runs only while `allowed` holds, so `repository` and `*id` are used only when
  // both exist. The id is validated last, before it goes into the action's URL.
  bool allowed = repository != nullptr && !repository->isWorking();
  if (allowed && action == ActionRoute::Action::keep) allowed = !repository->pinned;
  if (allowed && action == ActionRoute::Action::free) allowed = repository->canFreeStorage();
  if (allowed) allowed = ActionRoute::isValidRepositoryID(*id);
  if (!allowed) {
    actionLogger.debug("Repository action rejected: action context unavailable.");
    return;
  }

  // Without a bundle or a workspace `application` stays empty, and the action is rejected below
  // like one whose application was not found.
  std::optional<URL> application;
  if (environment_.mainBundle && environment_.workspace) {
    application = ActionRoute::registeredContainingApplicationURL(
        environment_.mainBundle->bundleURL(), environment_.mainBundle->bundleIdentifier(),
        environment_.workspace->urlsForApplications(ActionRoute::kHostApplicationBundleIdentifier));
  }
  if (!application) {
    actionLogger.debug("Repository action rejected: enclosing app identity unavailable.");
    return;
  }

  WorkspaceOpenConfiguration configuration;
  // The application is opened without coming to the front, and another running copy may not stand
  // in for the one at the resolved URL.
  configuration.activates = false;
  configuration.allowsRunningApplicationSubstitution = false;
  actionLogger.debug("Repository action dispatch starting.");
  Logger logger = actionLogger;  // the completion may outlive this object
  environment_.workspace->open({ActionRoute{*id, action}.url()}, *application, configuration,
                               [logger](const std::optional<WorkspaceError>& error) {
                                 if (!error) {
                                   logger.debug("Repository action dispatch completed.");
                                   return;
                                 }
                                 // The error's domain is cut to 128 characters, which bounds the
                                 // logged line without splitting a multi-byte character.
                                 logger.error(Logger::render(
                                     "Repository action dispatch failed: domain=%{public}s, code=%{public}ld.",
                                     prefixCharacters(error->domain, 128), error->code));
                               });
}

}  // namespace velmora
