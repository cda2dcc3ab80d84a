// FinderSync with fake platform pieces: badge images, badge requests and re-badging,
// menus, and the action trail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <thread>

#include <nlohmann/json.hpp>

#include "finder/FinderSync.h"
#include "tests/finder/FinderFakes.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

using nlohmann::json;
using testing::FakeFinderController;
using testing::FakeNotificationCenter;
using testing::FakeWorkspace;
using testing::RecordingDrawingContext;

// Runs FinderSync against fakes for the controller, the workspace and the notification centre,
// with a real status file in a temporary directory. A test writes the file, lets FinderSync read
// it by constructing it, posting the change notification or calling statusChanged(), and then
// inspects what reached the fakes. Writing the file alone does not alter badges or menus, while a
// repository action looks at the file afresh. Reading the recorded badge calls or log lines also
// empties them, so tests drain them before the step they want to observe.
json repository(const std::string& id, const std::string& state, json extra = json::object()) {
  json r = {{"id", id}, {"state", state}, {"pinned", false}};
  // Members of extra replace those already set, so {"pinned", true} overrides the false above.
  r.update(extra);
  return r;
}

// Action and status are the two members the tests always need for an operation; counts come in
// through extra and may be left out.
json running(const std::string& action, json extra = json::object()) {
  json op = {{"action", action}, {"status", "running"}};
  op.update(extra);
  return op;
}

// FinderSync is built by make() and not by the fixture, because a test must first be able to write
// the status file, swap the symbol source or install the read hook. The fakes are shared pointers,
// so the test keeps access to them after handing them over.
class FinderSyncTest : public ::testing::Test {
 protected:
  FinderSyncTest() {
    mountRoot_ = dir_.file("m");
    appURL_ = URL::fileURL(dir_.file("Velmora.app"), true);
    std::filesystem::create_directories(dir_.file("Velmora.app/Contents/PlugIns/VelmoraFinder.appex/Contents"));
    // Registered by default, since actions are refused when the workspace does not know the
    // enclosing application. Tests of that refusal empty this list.
    workspace_->registered = {appURL_};
  }

  // Renamed into place, as the host application writes it: a reader sees the old file or
  // the new one, whole.
  void writeStatus(json repositories) {
    json document = {{"mountRoot", mountRoot_}, {"virtualRoot", dir_.file("v")}, {"repositories", repositories}};
    // The temporary name lies beside the target, so the rename stays within one file system and
    // can replace the file in one step. The name is fixed, so two threads must not call this at
    // once.
    const std::string written = statusPath_ + ".new";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it. A
    // named stream could still hold unwritten bytes when the file is renamed, and a reader would
    // find it cut short.
    std::ofstream(written, std::ios::trunc) << document.dump();
    std::filesystem::rename(written, statusPath_);
  }

  // The defaults describe a correctly installed extension. Passing nullopt leaves
  // CFBundleIdentifier out of the bundle's information altogether, and extensionPath is relative
  // to the temporary directory.
  std::unique_ptr<FinderSync> make(std::optional<std::string> bundleIdentifier = "com.corvantix.velmora.finder",
                                   std::string extensionPath = "Velmora.app/Contents/PlugIns/VelmoraFinder.appex") {
    FinderSyncEnvironment environment;
    environment.controller = controller_;
    environment.workspace = workspace_;
    environment.notificationCenter = centre_;
    json info = json::object();
    if (bundleIdentifier) info["CFBundleIdentifier"] = *bundleIdentifier;
    environment.mainBundle = Bundle(URL::fileURL(dir_.file(extensionPath), true), info);
    environment.statusFileURL = URL::fileURL(statusPath_);
    environment.systemSymbol = systemSymbol_;
    // The hook is looked up at each call and skipped when empty, because calling an empty
    // std::function throws. The lambda holds a pointer to the fixture, which outlives the
    // FinderSync objects since those are local to the test bodies.
    environment.afterStatusReadForTest = [this] {
      if (afterStatusRead_) afterStatusRead_();
    };
    return std::make_unique<FinderSync>(environment);
  }

  // The directory flag matters in comparisons: a folder URL ends in a slash, so the folder
  // "m/a/one/" and the path "m/a/one" are different values in the expectations.
  URL in(const std::string& relative, bool directory = false) const {
    return URL::fileURL(dir_.file(relative), directory);
  }

  // An empty list is passed on as no selection at all, not as a selection of zero items. The
  // target stands for the folder whose background was clicked and is therefore built as a
  // directory.
  void select(std::vector<std::string> relatives, std::optional<std::string> target = std::nullopt) {
    std::vector<URL> urls;
    for (const auto& r : relatives) urls.push_back(in(r));
    controller_->selected = urls.empty() ? std::nullopt : std::optional(urls);
    controller_->target = target ? std::optional(in(*target, true)) : std::nullopt;
  }

  // Flattens a menu to text so that one comparison covers order, separators and enabled state. No
  // menu gives an empty list, while a menu without items would still give its title.
  static std::vector<std::string> lines(const std::optional<Menu>& menu) {
    std::vector<std::string> out;
    if (!menu) return out;
    out.push_back(menu->title());
    for (const auto& item : menu->items()) {
      out.push_back(item.isSeparator ? "---" : (item.enabled ? "[on] " : "[off] ") + item.title);
    }
    return out;
  }

  // Must stay the first member. Members are initialised in the order of declaration and
  // statusPath_ already uses it; being destroyed last, it also keeps the directory in place while
  // the other members go.
  testing::TemporaryDirectory dir_;
  std::string mountRoot_;
  std::string statusPath_ = dir_.file("finder-status.json");
  URL appURL_;
  std::shared_ptr<FakeFinderController> controller_ = std::make_shared<FakeFinderController>();
  std::shared_ptr<FakeWorkspace> workspace_ = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeNotificationCenter> centre_ = std::make_shared<FakeNotificationCenter>();
  // Handed to the environment when make() runs, so a replacement has to be assigned before that.
  std::function<std::optional<Image>(const std::string&, const std::string&)> systemSymbol_ = &Image::systemSymbol;
  std::function<void()> afterStatusRead_;  // set before a FinderSync is made
};

TEST_F(FinderSyncTest, InstallsTheBadgeTableAtConstruction) {
  auto sync = make();
  struct Expected {
    const char* identifier;
    const char* label;
    const char* symbol;
    Color color;
  } table[] = {
      {"virtual", "Available on demand", "cloud", Color::systemGray()},
      {"ready", "Available on demand", "checkmark.circle.fill", Color::systemBlue()},
      {"local", "Local checkout", "checkmark.circle.fill", Color::systemGreen()},
      {"pinned", "Kept downloaded", "checkmark.circle.fill", Color::systemGreen()},
      {"downloading", "Downloading repository", "arrow.down.circle.fill", Color::systemBlue()},
      {"error", "Lumatrove needs attention", "exclamationmark.circle.fill", Color::systemOrange()},
  };
  // Six fixed badges plus eleven progress rings, for steps 0 to 10, make 17.
  ASSERT_EQ(controller_->images.size(), 17u);
  for (const auto& e : table) {
    SCOPED_TRACE(e.identifier);
    const auto& badge = controller_->images.at(e.identifier);
    EXPECT_EQ(badge.label, e.label);
    EXPECT_EQ(badge.image.symbolName(), e.symbol);
    EXPECT_EQ(badge.image.accessibilityDescription(), e.label);
    // A template image is tinted by the system, which would discard the palette colour that tells
    // the badges apart.
    EXPECT_FALSE(badge.image.isTemplate());
    EXPECT_EQ(badge.image.symbolConfiguration().pointSize, 18);
    EXPECT_EQ(badge.image.symbolConfiguration().weight, FontWeight::semibold);
    EXPECT_EQ(badge.image.symbolConfiguration().palette, std::vector<Color>{e.color});
  }
  // Step 7 reads "Downloading: 70%". Step 10 does not read 100%, because once the files are in,
  // the remaining work is the checkout; the label matches the stage text for a complete "keep"
  // operation.
  for (int step = 0; step <= 10; ++step) {
    SCOPED_TRACE(step);
    const auto& badge = controller_->images.at("downloading-" + std::to_string(step));
    EXPECT_EQ(badge.label, step == 10 ? "Creating local checkout" : "Downloading: " + std::to_string(step * 10) + "%");
    EXPECT_EQ(badge.image.size(), (Size{24, 24}));
    EXPECT_FALSE(badge.image.isFlipped());
  }
}

// The rings are drawn on demand, so the test replays each image into a recording context and
// compares the operations in order: faint full track first, then the arc over it, then the arrow.
TEST_F(FinderSyncTest, ProgressRingsDrawTrackArcAndArrow) {
  auto sync = make();
  auto draw = [&](int step) {
    RecordingDrawingContext context;
    EXPECT_TRUE(controller_->images.at("downloading-" + std::to_string(step)).image.drawContents(context));
    return context.operations;
  };
  // The oval is centred in the 24 by 24 image. Its edge runs from 2 to 22, and the line of width 2
  // reaches one point further each way, leaving a margin of one point, so the ring is not clipped.
  const std::string track = "stroke oval(2,2,20,20) w2 a0.2";
  const std::string arrow = "image arrow.down in 7,6,10,12";
  EXPECT_EQ(draw(0), (std::vector<std::string>{track, arrow}));
  // The arc starts at the top, 90 degrees, and runs clockwise by 36 degrees a step: 90 - 7 * 36 =
  // -162. At step 10 it closes the circle at 90 - 360 = -270. Step 0 has no arc at all.
  EXPECT_EQ(draw(7), (std::vector<std::string>{track, "stroke arc(90->-162 cw) w2 a1", arrow}));
  EXPECT_EQ(draw(10), (std::vector<std::string>{track, "stroke arc(90->-270 cw) w2 a1", arrow}));
}

// A missing symbol costs only what depends on it. Without "cloud" the "virtual" badge is not
// registered, which leaves 16 of 17; without "arrow.down" the rings stay registered and are drawn
// with no arrow.
TEST_F(FinderSyncTest, SkipsBadgesWhoseSymbolIsMissing) {
  systemSymbol_ = [](const std::string& name, const std::string& description) -> std::optional<Image> {
    if (name == "cloud" || name == "arrow.down") return std::nullopt;
    return Image::systemSymbol(name, description);
  };
  auto sync = make();
  EXPECT_FALSE(controller_->images.contains("virtual"));
  EXPECT_EQ(controller_->images.size(), 16u);
  RecordingDrawingContext context;
  EXPECT_TRUE(controller_->images.at("downloading-5").image.drawContents(context));
  EXPECT_EQ(context.operations.size(), 2u);  // track and arc, no arrow
}

// The inner scope ends the object's life before the last check. Its destructor has to withdraw the
// observer, or a later notification would call into a destroyed object.
TEST_F(FinderSyncTest, ObservesTheStatusNotificationForItsLifetime) {
  {
    auto sync = make();
    ASSERT_EQ(centre_->observerCount(), 1u);
    EXPECT_EQ(centre_->observers.begin()->second.first, "tools.corvantix.velmora.statusChanged");
    // Delivery is requested even while the receiving process is suspended, so changes are not held
    // back until it becomes active.
    EXPECT_EQ(centre_->behaviors, std::vector{NotificationSuspensionBehavior::deliverImmediately});
  }
  EXPECT_EQ(centre_->observerCount(), 0u);
}

// A path is matched by its place below the mount root or the virtual root: the first two
// components name the repository and the rest is ignored, so "m/a/dl/y/z" belongs to "a/dl". Its 3
// of 10 files give "downloading-3".
TEST_F(FinderSyncTest, AnswersBadgeRequestsFromTheSnapshot) {
  writeStatus({repository("a/ready", "ready"), repository("a/pin", "available", {{"pinned", true}}),
               repository("a/dl", "ready", {{"operation", running("keep", {{"completedBlobs", 3}, {"totalBlobs", 10}})}})});
  // The file is written first because construction already reads it; no notification is needed for
  // the first snapshot.
  auto sync = make();
  controller_->takeBadgeCalls();
  // Answered even outside every observed directory.
  for (auto [path, badge] : std::vector<std::pair<std::string, std::string>>{
           {"m/a/ready/x", "ready"}, {"m/a/pin", "pinned"}, {"m/a/dl/y/z", "downloading-3"}, {"v/a/ready", "ready"}}) {
    SCOPED_TRACE(path);
    sync->requestBadgeIdentifier(in(path));
    auto calls = controller_->takeBadgeCalls();
    ASSERT_EQ(calls.size(), 1u);
    // The badge is set on exactly the URL that was asked about, not on the folder of its
    // repository.
    EXPECT_EQ(calls[0], std::make_pair(dir_.file(path), badge));
  }
  // An owner folder, an unknown repository and a path outside both roots get no call at all, which
  // differs from setting an empty badge.
  for (const char* path : {"m/a", "m/a/none/x", "elsewhere"}) {
    SCOPED_TRACE(path);
    sync->requestBadgeIdentifier(in(path));
    EXPECT_TRUE(controller_->takeBadgeCalls().empty());
  }
}

// Follows one object through several snapshots, so each step depends on the ones before it. Calls
// are drained after each set-up step, and the remaining ones are those made by the status change.
TEST_F(FinderSyncTest, StatusChangesRebadgeObservedURLsAndRepositoryFolders) {
  writeStatus({repository("a/one", "ready"), repository("a/two", "ready")});
  auto sync = make();
  sync->beginObservingDirectory(in("m/a", true));
  // The controller receives the roots from the snapshot, not the directory Finder has begun to
  // observe. The two sets are separate: one says where badges may appear, the other what has to be
  // refreshed.
  EXPECT_EQ(controller_->directories, (std::set<URL>{in("m", true), in("v", true)}));
  // Asking for a badge below an observed directory also records the URL, which is why it is badged
  // again after the next change.
  sync->requestBadgeIdentifier(in("m/a/one/file"));
  sync->requestBadgeIdentifier(in("elsewhere/file"));  // not observed: never re-badged
  controller_->takeBadgeCalls();

  writeStatus({repository("a/one", "failed")});  // a/two vanished
  centre_->post("tools.corvantix.velmora.statusChanged");
  auto calls = controller_->takeBadgeCalls();
  // Sorted because the order in which URLs are badged again is not part of the expectation.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{
                       {dir_.file("m/a/one/"), "error"}, {dir_.file("m/a/one/file"), "error"}}));

  // a/two's folder is re-badged only while it is a repository; its tracked request is gone
  // too. Bring it back and ask for it, then remove it again.
  writeStatus({repository("a/one", "ready"), repository("a/two", "ready")});
  centre_->post("tools.corvantix.velmora.statusChanged");
  sync->requestBadgeIdentifier(in("m/a/two/f"));
  controller_->takeBadgeCalls();
  writeStatus({repository("a/one", "ready")});
  centre_->post("tools.corvantix.velmora.statusChanged");
  calls = controller_->takeBadgeCalls();
  std::sort(calls.begin(), calls.end());
  // The file in a/two was asked about while its repository existed, so it now gets an empty
  // identifier, which takes the old badge off. The folder of a/two gets no call, since folders are
  // taken from the repositories of the new snapshot.
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{dir_.file("m/a/one/"), "ready"},
                                                                    {dir_.file("m/a/one/file"), "ready"},
                                                                    {dir_.file("m/a/two/f"), ""}}));

  // The file goes away: no directories, badges left alone, requests answered with nothing.
  std::filesystem::remove(statusPath_);
  centre_->post("tools.corvantix.velmora.statusChanged");
  EXPECT_TRUE(controller_->directories.empty());
  EXPECT_TRUE(controller_->takeBadgeCalls().empty());
  sync->requestBadgeIdentifier(in("m/a/one/file"));
  EXPECT_TRUE(controller_->takeBadgeCalls().empty());

  // After endObserving nothing in that directory is re-badged but the repository folders
  // of directories still observed.
  writeStatus({repository("a/one", "ready")});
  // Ended before the notification, so a readable snapshot is installed while nothing is observed,
  // and even the folder of a/one is left alone.
  sync->endObservingDirectory(in("m/a", true));
  centre_->post("tools.corvantix.velmora.statusChanged");
  EXPECT_TRUE(controller_->takeBadgeCalls().empty());
}

// Finder is given the directories of each snapshot installed, whether a change moved
// checkouts, only changed states, or followed a file that could not be read.
TEST_F(FinderSyncTest, EachStatusChangeGivesTheDirectoriesOfItsSnapshot) {
  // Builds a repository with a materialized checkout, whose path becomes a directory of its own
  // next to the roots.
  auto checkout = [&](const std::string& id, const std::string& state, const std::string& path) {
    return repository(id, state, {{"localKind", "materialized"}, {"localPath", dir_.file(path)}});
  };
  struct Step {
    const char* name;
    std::optional<json> repositories;  // nothing: no status file
    std::set<std::string> directories;
  };
  // The virtual root is passed on only while some repository has no checkout: with both checked
  // out, "v/" is missing from the expected set. A change of state to "hydrating" keeps the
  // checkout's directory. The step with no file expects an empty set, and the one after it shows
  // that a failed read does not prevent recovery.
  const std::vector<Step> steps = {
      {"a checkout", json{repository("a/one", "ready"), checkout("a/two", "ready", "co/two")}, {"m/", "v/", "co/two/"}},
      {"states only", json{repository("a/one", "failed"), checkout("a/two", "hydrating", "co/two")}, {"m/", "v/", "co/two/"}},
      {"checkout moved", json{repository("a/one", "failed"), checkout("a/two", "ready", "co/moved")}, {"m/", "v/", "co/moved/"}},
      {"checkout gone", json{repository("a/one", "failed"), repository("a/two", "ready")}, {"m/", "v/"}},
      {"all checked out", json{checkout("a/one", "ready", "co/one"), checkout("a/two", "ready", "co/two")}, {"m/", "co/one/", "co/two/"}},
      {"no file", std::nullopt, {}},
      {"back again", json{checkout("a/one", "ready", "co/one"), checkout("a/two", "ready", "co/two")}, {"m/", "co/one/", "co/two/"}},
  };
  auto sync = make();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.repositories) {
      writeStatus(*step.repositories);
    } else {
      std::filesystem::remove(statusPath_);
    }
    // Counted as well as compared, because the "states only" step leaves the set unchanged and the
    // contents alone could not show that the controller was updated again.
    const int updates = controller_->directoryUpdates;
    centre_->post("tools.corvantix.velmora.statusChanged");
    EXPECT_EQ(controller_->directoryUpdates, updates + 1);
    std::set<std::string> directories;
    // Compared as raw paths, so a directory URL that lost its trailing slash would count as a
    // mismatch.
    for (const auto& url : controller_->directories) directories.insert(url.rawPath());
    std::set<std::string> expected;
    for (const auto& relative : step.directories) expected.insert(dir_.file(relative));
    EXPECT_EQ(directories, expected);
  }
}

// Two reloads overlap: the one that read the file first installs last. The snapshot read
// later must stay, and the older one must not re-badge anything.
TEST_F(FinderSyncTest, AnOlderReadNeverReplacesANewerSnapshot) {
  writeStatus({repository("a/one", "ready")});
  // Taken with exchange, so exactly one reload is held after it is set; the second reload finds it
  // false and passes straight through.
  std::atomic<bool> holdNextReload{false};
  // Two one-way signals: haveRead tells the test that the older reload has its data, and
  // mayInstall lets that reload go on. The waits are limited to 60 seconds, so a lost signal does
  // not block for good.
  std::binary_semaphore haveRead(0);
  std::binary_semaphore mayInstall(0);
  afterStatusRead_ = [&] {
    if (!holdNextReload.exchange(false)) return;
    haveRead.release();
    (void)mayInstall.try_acquire_for(std::chrono::seconds(60));
  };
  auto sync = make();
  sync->beginObservingDirectory(in("m/a", true));
  controller_->takeBadgeCalls();

  // Set only after make(), because the read during construction runs on this thread and would
  // otherwise stop in the hook with nobody to release it.
  holdNextReload = true;
  std::thread older([&] { centre_->post("tools.corvantix.velmora.statusChanged"); });  // reads "ready"
  // Writing the new file before this signal could let the older reload pick up "failed" too, and
  // the two reads would no longer differ.
  ASSERT_TRUE(haveRead.try_acquire_for(std::chrono::seconds(60)));
  writeStatus({repository("a/one", "failed")});
  centre_->post("tools.corvantix.velmora.statusChanged");  // reads "failed" and installs it
  // The newer snapshot takes effect while the older reload is still paused in the hook. The hook
  // therefore has to run without holding a lock that another reload needs.
  EXPECT_EQ(controller_->takeBadgeCalls(),
            (std::vector<std::pair<std::string, std::string>>{{dir_.file("m/a/one/"), "error"}}));
  mayInstall.release();
  older.join();

  EXPECT_TRUE(controller_->takeBadgeCalls().empty());
  // Badging nothing is not proof enough, as the old snapshot could have been stored quietly. A
  // fresh request shows which one is in use: "error" comes from the newer file, "ready" would come
  // from the older.
  sync->requestBadgeIdentifier(in("m/a/one"));
  EXPECT_EQ(controller_->takeBadgeCalls(),
            (std::vector<std::pair<std::string, std::string>>{{dir_.file("m/a/one"), "error"}}));
}

// Status changes on two threads while a writer renames new files into place, with badge
// requests and menus on two more (the sanitizer builds watch for races and leaks). Once
// all is quiet, one more change installs the last file written.
TEST_F(FinderSyncTest, ReloadsBadgeRequestsAndMenusRunTogether) {
  writeStatus({repository("a/one", "ready"), repository("a/two", "ready")});
  auto sync = make();
  sync->beginObservingDirectory(in("m/a", true));
  // Fixed before any thread starts; none of the threads changes the selection.
  select({"m/a/one/x"});
  std::atomic<bool> writing{true};
  std::atomic<int> menus{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // The state of a/one flips with each version, so consecutive files always differ, and the pin
    // on a/two changes in a cycle of three. Together the combinations repeat every six files.
    for (int version = 0; version < 100; ++version) {
      writeStatus({repository("a/one", version % 2 ? "failed" : "ready"),
                   repository("a/two", "ready", {{"pinned", version % 3 == 0}})});
    }
    // The last file differs from all earlier ones: a/one is "hydrating" and a/two is gone. The
    // checks after the join can then tell whether this file or a stale one is installed.
    writeStatus({repository("a/one", "hydrating")});
    // Cleared after the final write, so the other loops keep going for as long as files are being
    // replaced.
    writing = false;
  });
  // The step is copied into the thread because the parameter ends when this call returns, while
  // the flag is captured by reference so that its change is seen. The do-while loop runs the step
  // at least once, even if the writer finishes before the thread starts.
  auto whileWriting = [&](std::function<void()> step) {
    threads.emplace_back([&writing, step] {
      do {
        step();
      } while (writing);
    });
  };
  whileWriting([&] { centre_->post("tools.corvantix.velmora.statusChanged"); });
  // Reloads directly, in competition with the thread that reloads by notification, so that two
  // installs can overlap.
  whileWriting([&] { sync->statusChanged(); });
  whileWriting([&] {
    sync->requestBadgeIdentifier(in("m/a/one/x"));
    sync->requestBadgeIdentifier(in("m/a/two"));
  });
  whileWriting([&] {
    if (sync->menu(MenuKind::contextualMenuForItems)) ++menus;
  });
  // Joined before the final notification; a reload still under way could otherwise add badge calls
  // of its own to the ones checked below.
  for (auto& thread : threads) thread.join();

  centre_->post("tools.corvantix.velmora.statusChanged");
  controller_->takeBadgeCalls();
  sync->requestBadgeIdentifier(in("m/a/one/x"));
  sync->requestBadgeIdentifier(in("m/a/two"));
  // One call for two requests: a/one is working without known counts and gets the plain
  // "downloading", while a/two is no longer in the snapshot and is not answered.
  EXPECT_EQ(controller_->takeBadgeCalls(),
            (std::vector<std::pair<std::string, std::string>>{{dir_.file("m/a/one/x"), "downloading"}}));
  EXPECT_EQ(lines(sync->menu(MenuKind::contextualMenuForItems)),
            (std::vector<std::string>{"Lumatrove", "[off] Working", "---", "[off] Keep Downloaded", "[off] Free Up Space",
                                      "---", "[off] Refresh Repository"}));
  // Shows that the menu thread really obtained menus during the run, and did not merely receive
  // none each time.
  EXPECT_GT(menus.load(), 0);
}

// Keeping is disabled by a pin or by work in progress, freeing follows canFreeStorage(), and
// refreshing is disabled by work alone. Explanatory lines are disabled items, so they cannot be
// clicked. The error text is a fixed sentence: "disk full" from the status file does not appear in
// the menu.
TEST_F(FinderSyncTest, MenusShowStateAndEnableActions) {
  std::string checkout = dir_.file("co/x");
  struct Case {
    const char* name;
    json repo;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"ready",
       repository("a/r", "ready"),
       {"Lumatrove", "[on] Keep Downloaded", "[on] Free Up Space", "---", "[on] Refresh Repository"}},
      {"pinned",
       repository("a/r", "available", {{"pinned", true}}),
       {"Lumatrove", "[off] Keep Downloaded", "[on] Free Up Space", "---", "[on] Refresh Repository"}},
      {"running with progress",
       repository("a/r", "ready",
                  {{"operation", running("keep", {{"completedBlobs", 3}, {"totalBlobs", 12},
                                                  {"downloadedBytes", 1000000}, {"totalBytes", 4000000}})}}),
       {"Lumatrove", "[off] Downloading files", "[off] 3 of 12 files \u00B7 1 MB of 4 MB", "---",
        "[off] Keep Downloaded", "[off] Free Up Space", "---", "[off] Refresh Repository"}},
      {"working without operation",
       repository("a/r", "hydrating"),
       {"Lumatrove", "[off] Working", "---", "[off] Keep Downloaded", "[off] Free Up Space", "---",
        "[off] Refresh Repository"}},
      {"adopted",
       repository("a/r", "ready", {{"localKind", "adopted"}, {"localPath", checkout}}),
       {"Lumatrove", "[on] Keep Downloaded", "[off] Free Up Space", "[off] Original checkout retained", "---",
        "[on] Refresh Repository"}},
      {"error on a ready repository",
       repository("a/r", "ready", {{"error", "disk full"}}),
       {"Lumatrove", "[off] Could not finish. Open Lumatrove for details.", "---", "[on] Keep Downloaded",
        "[on] Free Up Space", "---", "[on] Refresh Repository"}},
      {"state outside the groups",
       repository("a/r", "odd"),
       {"Lumatrove", "[on] Keep Downloaded", "[off] Free Up Space", "---", "[on] Refresh Repository"}},
  };
  // A file inside the repository is selected, not its folder, so the menu also depends on finding
  // the repository from a deeper path.
  select({"m/a/r/file"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeStatus({c.repo});
    // A new object per row reads the file just written, so no snapshot carries over from the row
    // before.
    auto sync = make();
    EXPECT_EQ(lines(sync->menu(MenuKind::contextualMenuForItems)), c.expected);
  }
}

// A menu needs a snapshot and exactly one repository to act on. The steps start without a file and
// then supply or withhold one of these at a time.
TEST_F(FinderSyncTest, NoMenuWithoutSnapshotSelectionOrRepository) {
  auto sync = make();  // no status file yet
  select({"m/a/r/file"});
  EXPECT_FALSE(sync->menu(MenuKind::contextualMenuForItems));
  writeStatus({repository("a/r", "ready"), repository("a/s", "ready")});
  sync->statusChanged();
  EXPECT_TRUE(sync->menu(MenuKind::toolbarItemMenu));
  // Two files in different repositories make the choice ambiguous, so no menu is offered, although
  // either file alone would have one.
  select({"m/a/r/file", "m/a/s/file"});
  EXPECT_FALSE(sync->menu(MenuKind::contextualMenuForItems));
  // With nothing selected, the container's own folder decides. "m/a/s" is a repository, while
  // "m/a" is just the owner level and resolves to none.
  select({}, "m/a/s");
  EXPECT_TRUE(sync->menu(MenuKind::contextualMenuForContainer));
  select({}, "m/a");
  EXPECT_FALSE(sync->menu(MenuKind::contextualMenuForContainer));
}

TEST_F(FinderSyncTest, MenuItemsDispatchTheirActions) {
  writeStatus({repository("a/r", "ready")});
  select({"m/a/r"});
  auto sync = make();
  auto menu = sync->menu(MenuKind::contextualMenuForItems);
  ASSERT_TRUE(menu);
  std::vector<std::string> names;
  for (const auto& item : menu->items()) {
    // Separators carry no action, and calling an empty one would throw.
    if (!item.action) continue;
    names.push_back(item.actionName);
    item.action();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"keepDownloaded:", "freeUpSpace:", "refreshRepository:"}));
  ASSERT_EQ(workspace_->opens.size(), 3u);
  // The slash of the repository identifier stands unescaped in the query, and the last word is
  // what tells the three requests apart.
  EXPECT_EQ(workspace_->opens[0].urls.at(0).absoluteString(), "velmora://action?repo=a/r&action=keep");
  EXPECT_EQ(workspace_->opens[1].urls.at(0).absoluteString(), "velmora://action?repo=a/r&action=free");
  EXPECT_EQ(workspace_->opens[2].urls.at(0).absoluteString(), "velmora://action?repo=a/r&action=refresh");
  // The URL is sent to the application that encloses the extension, not to whichever one the
  // system would choose for the scheme.
  EXPECT_EQ(workspace_->opens[0].application, appURL_);
  // The application handles the request in the background, and a running copy from another
  // location may not take its place.
  EXPECT_FALSE(workspace_->opens[0].configuration.activates);
  EXPECT_FALSE(workspace_->opens[0].configuration.allowsRunningApplicationSubstitution);
  // The lookup uses the application's identifier, which is the extension's own without the
  // ".finder" ending.
  EXPECT_EQ(workspace_->queriedIdentifiers.at(0), "com.corvantix.velmora");
}

// Adds a capturing log sink to the fixture. The logger's sink is shared by the whole process, so
// the earlier one is kept and put back afterwards; otherwise later tests would go on logging into
// this fixture's sink.
class ActionTrailTest : public FinderSyncTest {
 protected:
  ActionTrailTest() { previous_ = Logger::setSink(sink_); }
  ~ActionTrailTest() override { Logger::setSink(previous_); }

  // Keeps only the lines of the "actions" category and then clears everything captured. A call
  // whose result is ignored thus marks the start of the stretch to be examined.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) {
      if (r.subsystem == "com.corvantix.velmora.finder" && r.category == "actions") {
        out.push_back(std::string(logLevelName(r.level)) + " " + r.message);
      }
    }
    sink_->clear();
    return out;
  }

  std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
  std::shared_ptr<LogSink> previous_;
};

// Every refusal writes the entry line and one reason, and opens nothing. The reasons follow three
// stages: a readable status file, a single repository that permits the action, and a verified
// enclosing application.
TEST_F(ActionTrailTest, RejectionsLeaveOneLineAndNoEffect) {
  const std::string entered = "debug Repository action callback entered.";
  const std::string noCache = "debug Repository action rejected: cache unavailable.";
  const std::string noContext = "debug Repository action rejected: action context unavailable.";
  const std::string noApp = "debug Repository action rejected: enclosing app identity unavailable.";
  struct Case {
    const char* name;
    std::optional<json> repositories;  // nothing: no status file
    std::vector<std::string> selection;
    ActionRoute::Action action;
    std::optional<std::string> bundleIdentifier;
    std::string extensionPath;  // empty: inside the application's PlugIns
    bool registered;
    std::string outcome;
  };
  json two = {repository("a/r", "ready"), repository("a/s", "ready")};
  const std::optional<std::string> ours = "com.corvantix.velmora.finder";
  // Each row breaks one condition and keeps the others valid, so the logged reason belongs to that
  // condition. The second stage has one message for several causes: an ambiguous selection, a pin,
  // a busy repository and missing storage all read "action context unavailable".
  std::vector<Case> cases = {
      {"no status file", std::nullopt, {"m/a/r"}, ActionRoute::Action::refresh, ours, "", true, noCache},
      {"two repositories selected", two, {"m/a/r", "m/a/s"}, ActionRoute::Action::refresh, ours, "", true, noContext},
      {"nothing resolvable", two, {"m/a"}, ActionRoute::Action::refresh, ours, "", true, noContext},
      {"keep on pinned", json{repository("a/r", "ready", {{"pinned", true}})}, {"m/a/r"}, ActionRoute::Action::keep,
       ours, "", true, noContext},
      {"refresh while busy", json{repository("a/r", "downloading")}, {"m/a/r"}, ActionRoute::Action::refresh, ours, "",
       true, noContext},
      {"free without storage", json{repository("a/r", "odd")}, {"m/a/r"}, ActionRoute::Action::free, ours, "", true,
       noContext},
      {"wrong bundle identifier", two, {"m/a/r"}, ActionRoute::Action::refresh, "com.corvantix.velmora.other", "",
       true, noApp},
      {"no bundle identifier", two, {"m/a/r"}, ActionRoute::Action::refresh, std::nullopt, "", true, noApp},
      {"extension outside PlugIns", two, {"m/a/r"}, ActionRoute::Action::refresh, ours,
       "Velmora.app/Contents/VelmoraFinder.appex", true, noApp},
      {"application not registered", two, {"m/a/r"}, ActionRoute::Action::refresh, ours, "", false, noApp},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each row, so the row without repositories does not find the file of another one.
    // Removing a file that does not exist is not an error here.
    std::filesystem::remove(statusPath_);
    if (c.repositories) writeStatus(*c.repositories);
    select(c.selection);
    workspace_->registered = c.registered ? std::vector<URL>{appURL_} : std::vector<URL>{};
    auto sync = make(c.bundleIdentifier, c.extensionPath.empty() ? "Velmora.app/Contents/PlugIns/VelmoraFinder.appex"
                                                                 : c.extensionPath);
    // Drops whatever construction may have logged, leaving just the lines of the action.
    trail();
    sync->performRepositoryAction(c.action);
    EXPECT_EQ(trail(), (std::vector<std::string>{entered, c.outcome}));
    EXPECT_TRUE(workspace_->opens.empty());
  }
}

TEST_F(ActionTrailTest, DispatchReportsCompletionOrFailure) {
  writeStatus({repository("a/r", "ready")});
  select({"m/a/r/x"});
  auto sync = make();
  trail();
  sync->performRepositoryAction(ActionRoute::Action::refresh);
  EXPECT_EQ(trail(), (std::vector<std::string>{"debug Repository action callback entered.",
                                               "debug Repository action dispatch starting.",
                                               "debug Repository action dispatch completed."}));

  // The domain is 130 characters long, two more than the log line keeps. The expected text has
  // 128, so a long domain is cut while the code after it stays readable.
  workspace_->failure = WorkspaceError{std::string(130, 'd'), 22};
  sync->performRepositoryAction(ActionRoute::Action::refresh);
  auto lines = trail();
  // Checked first because the next line indexes the third entry. There are three lines, not six,
  // since the earlier read emptied the sink.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "error Repository action dispatch failed: domain=" + std::string(128, 'd') + ", code=22.");
}

// A menu may stay open while the status changes, so an enabled item is no promise. The action
// reads the file again when it runs and decides from that.
TEST_F(ActionTrailTest, ActionsAreCheckedAgainstTheFreshFile) {
  writeStatus({repository("a/r", "ready")});
  select({"m/a/r/x"});
  auto sync = make();
  auto menu = sync->menu(MenuKind::contextualMenuForItems);
  ASSERT_TRUE(menu);
  ASSERT_TRUE(menu->items().front().enabled);  // "Keep Downloaded"
  writeStatus({repository("a/r", "ready", {{"pinned", true}})});  // changed after the menu, no notification
  trail();
  // The item was enabled when the menu was built, but the new file shows the repository as pinned,
  // so keeping it is refused even though FinderSync was never notified.
  menu->items().front().action();
  EXPECT_EQ(trail().back(), "debug Repository action rejected: action context unavailable.");
  EXPECT_TRUE(workspace_->opens.empty());
}

}  // namespace
}  // namespace velmora
