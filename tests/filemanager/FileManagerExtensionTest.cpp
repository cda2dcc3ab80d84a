// The file-manager extension loaded as Nautilus, Nemo and Caja load it, against a running
// `velmora-finder serve` over a temporary status file: badges arrive as emblems and follow
// status changes, the list-view column says each badge in words, the menu is the extension's menu, a chosen item reaches the application's
// URL handler (a refused one is logged with its reason), the extension finds the service again after it restarts, clears the badges
// of a service that stays away, and keeps an idle connection.
//
// A module stays loaded for the life of the process, as in the file manager; a test that
// starts the service anew finds the extension reconnecting to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/filemanager/harness/FileManagerHarness.h"
#include "tests/support/FinderStatusFixture.h"
#include "tests/support/ScriptedFinderPeer.h"
#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace velmora {
namespace {

const std::string kApp = std::string(VELMORA_BINARY_DIR) + "/Velmora.app";
const std::string kFinder = kApp + "/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder";

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string modulePath(HarnessKind kind) {
  return std::string(VELMORA_BINARY_DIR) + "/filemanager/libvelmora-" + harness_kind_name(kind) + ".so";
}

struct Owned {
  GObject* object;
  explicit Owned(GObject* o) : object(o) {}
  ~Owned() { g_object_unref(object); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

std::string takeString(char* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

class FileManagerExtensionTest : public ::testing::TestWithParam<HarnessKind> {
 protected:
  void SetUp() override {
    if (!harness_kind_available(GetParam()) || !std::filesystem::exists(modulePath(GetParam()))) {
      GTEST_SKIP() << harness_kind_name(GetParam()) << "'s extension library is not installed";
    }
    ASSERT_TRUE(std::filesystem::exists(kFinder)) << "build the velmora-finder target first";
    // A misuse of the file manager's API (a GLib critical) fails the test at once.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    for (const char* d : {"m/alice/tools/src", "m/bob/web", "v/carol/docs", "co/dave", "elsewhere/x"}) {
      std::filesystem::create_directories(dir_.file(d));
    }
    writeStatus("ready");
    // The module reads its socket once, when it is initialized: one place for the process.
    static testing::TemporaryDirectory runDirectory;
    socket_ = runDirectory.file("finder.sock");
    setenv("VELMORA_FINDER_SOCKET", socket_.c_str(), 1);
  }

  void TearDown() override { stopService(); }

  void writeStatus(const std::string& aliceState) { testing::writeFinderStatus(dir_, aliceState); }

  std::vector<std::string> environment() const {
    return {"HOME=" + dir_.file("home"), "XDG_DATA_HOME=" + dir_.file("data"),
            "VELMORA_ACTION_LOG=" + dir_.file("actions.log"),
            "PATH=/usr/bin:/bin"};
  }

  pid_t spawn(std::vector<std::string> arguments, const std::string& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int status = posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return status == 0 ? pid : -1;
  }

  // Runs a program to its end and gives its standard output.
  std::string run(const std::vector<std::string>& arguments) {
    pid_t pid = spawn(arguments, dir_.file("run.out"));
    EXPECT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return slurp(dir_.file("run.out"));
  }

  void startService() {
    service_ = spawn({kFinder, "--status", dir_.file("status.json"), "serve", "--socket", socket_},
                     dir_.file("serve.out"));
    ASSERT_GT(service_, 0);
  }

  void stopService() {
    if (service_ <= 0) return;
    kill(service_, SIGTERM);
    int status = 0;
    waitpid(service_, &status, 0);
    service_ = -1;
    std::filesystem::remove(socket_);
  }

  HarnessModule* load() {
    GError* error = nullptr;
    HarnessModule* module = harness_module_load(GetParam(), modulePath(GetParam()).c_str(), &error);
    EXPECT_NE(module, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    return module;
  }

  // Runs the main loop until the file's emblems are `expected` (bounded).
  static bool waitForEmblems(GObject* file, const std::string& expected, unsigned timeoutMs = 20000) {
    struct Wait {
      GObject* file;
      const std::string* expected;
    } wait{file, &expected};
    return harness_run_until(
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          return takeString(harness_file_emblems(w->file)) == *w->expected;
        },
        &wait, timeoutMs);
  }

  static std::string column(GObject* file) { return takeString(harness_file_attribute(file, "velmora_lumatrove")); }

  // Runs the main loop until the menu for the file is offered, and gives its text.
  static std::string waitForMenu(HarnessModule* module, GObject* file) {
    GList selection = {file, nullptr, nullptr};
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((text = takeString(harness_menu_text(module, &selection, nullptr))).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      harness_run_for(20);
    }
    return text;
  }

  // velmora-finder's menu for the path, as this file manager can show it: Nautilus and Caja
  // have no separators in extension menus.
  std::string expectedMenu(const std::string& path) {
    std::string menu = run({kFinder, "--status", dir_.file("status.json"), "menu", path});
    if (GetParam() == HARNESS_NEMO) return menu;
    std::string shown;
    std::size_t at = 0;
    for (std::size_t end; (end = menu.find('\n', at)) != std::string::npos; at = end + 1) {
      std::string line = menu.substr(at, end - at + 1);
      if (line != "---\n") shown += line;
    }
    return shown;
  }

  testing::TemporaryDirectory dir_;
  std::string socket_;
  pid_t service_ = -1;
};

TEST_P(FileManagerExtensionTest, BadgesArriveAndFollowTheStatus) {
  startService();
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  Owned alice(harness_file_new(module, dir_.file("m/alice/tools").c_str(), TRUE));
  Owned bob(harness_file_new(module, dir_.file("m/bob/web").c_str(), TRUE));
  Owned carol(harness_file_new(module, dir_.file("v/carol/docs").c_str(), TRUE));
  Owned source(harness_file_new(module, dir_.file("m/alice/tools/src").c_str(), TRUE));
  Owned dave(harness_file_new(module, dir_.file("co/dave").c_str(), TRUE));
  Owned outside(harness_file_new(module, dir_.file("elsewhere/x").c_str(), TRUE));
  for (GObject* file : {alice.object, bob.object, carol.object, source.object, dave.object, outside.object}) {
    harness_file_draw(file);
  }
  // Nothing is known at the first drawing; each badge arrives with a redrawing.
  EXPECT_TRUE(waitForEmblems(alice.object, "emblem-velmora-ready"));
  EXPECT_TRUE(waitForEmblems(bob.object, "emblem-velmora-downloading-2"));
  EXPECT_TRUE(waitForEmblems(carol.object, "emblem-velmora-pinned"));
  EXPECT_TRUE(waitForEmblems(source.object, "emblem-velmora-ready"));
  EXPECT_TRUE(waitForEmblems(dave.object, "emblem-velmora-local"));
  EXPECT_GE(harness_file_draws(alice.object), 2u);
  // Outside the watched directories nothing is asked and nothing drawn again.
  harness_run_for(200);
  EXPECT_EQ(takeString(harness_file_emblems(outside.object)), "");
  EXPECT_EQ(harness_file_draws(outside.object), 1u);

  // A status change re-badges what is on screen without the file manager asking.
  writeStatus("failed");
  EXPECT_TRUE(waitForEmblems(alice.object, "emblem-velmora-error"));
  EXPECT_TRUE(waitForEmblems(source.object, "emblem-velmora-error"));
  EXPECT_EQ(takeString(harness_file_emblems(bob.object)), "emblem-velmora-downloading-2");
}

// The column is listed again after the file manager dropped the references it was given,
// and never goes with them: Nemo's column, finalized, frees memory GLib's slice allocator
// still uses, and the process crashes later, elsewhere.
TEST_P(FileManagerExtensionTest, ListsTheLumatroveColumn) {
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  for (int listing = 0; listing < 2; ++listing) {
    SCOPED_TRACE(listing);
    EXPECT_EQ(takeString(harness_column_text(module)),
              "VelmoraExtension::lumatrove|velmora_lumatrove|Lumatrove|Repository state\n");
  }
  EXPECT_EQ(harness_columns_finalized(module), 0u);
}

// The column holds the badge's label, the words its emblem stands for, and follows the badge
// when the status changes; a folder without a badge has an empty cell.
TEST_P(FileManagerExtensionTest, TheColumnSaysTheBadgeInWords) {
  startService();
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  Owned alice(harness_file_new(module, dir_.file("m/alice/tools").c_str(), TRUE));
  Owned bob(harness_file_new(module, dir_.file("m/bob/web").c_str(), TRUE));
  Owned carol(harness_file_new(module, dir_.file("v/carol/docs").c_str(), TRUE));
  Owned dave(harness_file_new(module, dir_.file("co/dave").c_str(), TRUE));
  Owned owner(harness_file_new(module, dir_.file("m/alice").c_str(), TRUE));  // watched, no repository
  Owned outside(harness_file_new(module, dir_.file("elsewhere/x").c_str(), TRUE));
  for (GObject* file : {alice.object, bob.object, carol.object, dave.object, owner.object, outside.object}) {
    harness_file_draw(file);
  }
  struct Case {
    GObject* file;
    const char* emblem;
    const char* words;
  };
  for (const Case& c : std::vector<Case>{{bob.object, "emblem-velmora-downloading-2", "Downloading: 20%"},
                                         {carol.object, "emblem-velmora-pinned", "Kept downloaded"},
                                         {dave.object, "emblem-velmora-local", "Local checkout"},
                                         {alice.object, "emblem-velmora-ready", "Available on demand"}}) {
    SCOPED_TRACE(c.emblem);
    ASSERT_TRUE(waitForEmblems(c.file, c.emblem));
    EXPECT_EQ(column(c.file), c.words);
  }
  harness_run_for(200);
  EXPECT_EQ(column(owner.object), "");
  EXPECT_EQ(column(outside.object), "");

  // Alice's state changes: the pushed badge draws the folder again, and its cell with it.
  struct Change {
    const char* state;
    const char* emblem;
    const char* words;
  };
  for (const Change& c : std::vector<Change>{{"failed", "emblem-velmora-error", "Lumatrove needs attention"},
                                             {"preparing", "emblem-velmora-downloading", "Downloading repository"},
                                             {"remote", "emblem-velmora-virtual", "Available on demand"}}) {
    SCOPED_TRACE(c.state);
    writeStatus(c.state);
    ASSERT_TRUE(waitForEmblems(alice.object, c.emblem));
    EXPECT_EQ(column(alice.object), c.words);
  }
}

TEST_P(FileManagerExtensionTest, MenusAreTheExtensionsMenus) {
  startService();
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  for (const char* path : {"m/alice/tools", "m/bob/web", "v/carol/docs", "co/dave"}) {
    SCOPED_TRACE(path);
    Owned folder(harness_file_new(module, dir_.file(path).c_str(), TRUE));
    harness_file_draw(folder.object);  // folders ask their menu before any right click
    std::string expected = expectedMenu(dir_.file(path));
    ASSERT_NE(expected, "");
    EXPECT_EQ(waitForMenu(module, folder.object), expected);
  }
  // A file inside a repository: the first right click asks, a later one shows the menu.
  Owned file(harness_file_new(module, dir_.file("m/alice/tools/src").c_str(), FALSE));
  harness_file_draw(file.object);
  EXPECT_EQ(waitForMenu(module, file.object), expectedMenu(dir_.file("m/alice/tools/src")));
  // The background of a repository folder offers the folder's menu.
  Owned folder(harness_file_new(module, dir_.file("m/alice/tools").c_str(), TRUE));
  std::string background;
  for (int i = 0; i < 500 && background.empty(); ++i) {
    background = takeString(harness_menu_text(module, nullptr, folder.object));
    harness_run_for(20);
  }
  EXPECT_EQ(background, expectedMenu(dir_.file("m/alice/tools")));
  // Two items selected, or a folder outside the watched ones: no menu.
  Owned bob(harness_file_new(module, dir_.file("m/bob/web").c_str(), TRUE));
  GList second = {bob.object, nullptr, nullptr};
  GList both = {folder.object, &second, nullptr};
  second.prev = &both;
  EXPECT_EQ(takeString(harness_menu_text(module, &both, nullptr)), "");
  Owned outside(harness_file_new(module, dir_.file("elsewhere/x").c_str(), TRUE));
  harness_file_draw(outside.object);
  harness_run_for(200);
  GList alone = {outside.object, nullptr, nullptr};
  EXPECT_EQ(takeString(harness_menu_text(module, &alone, nullptr)), "");
}

TEST_P(FileManagerExtensionTest, ChosenItemReachesTheApplication) {
  ASSERT_NE(run({kApp + "/Contents/MacOS/velmora-register"}), "");
  startService();
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  Owned alice(harness_file_new(module, dir_.file("m/alice/tools").c_str(), TRUE));
  Owned bob(harness_file_new(module, dir_.file("m/bob/web").c_str(), TRUE));
  harness_file_draw(alice.object);
  harness_file_draw(bob.object);
  ASSERT_NE(waitForMenu(module, alice.object), "");
  ASSERT_NE(waitForMenu(module, bob.object), "");

  GList busy = {bob.object, nullptr, nullptr};
  EXPECT_FALSE(harness_menu_activate(module, &busy, "Keep Downloaded")) << "a busy repository's item is off";
  GList selection = {alice.object, nullptr, nullptr};
  ASSERT_TRUE(harness_menu_activate(module, &selection, "Free Up Space"));
  const std::string log = dir_.file("actions.log");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slurp(log).empty() && std::chrono::steady_clock::now() < deadline) harness_run_for(20);
  EXPECT_EQ(slurp(log), "velmora://action?repo=alice/tools&action=free\n");
}

// Without the application registered the extension refuses the action; the file manager's
// log says why, in the words `velmora-finder action` uses for the same refusal.
TEST_P(FileManagerExtensionTest, ARefusedActionIsLoggedWithItsReason) {
  const std::string folder = dir_.file("m/alice/tools");
  run({kFinder, "--status", dir_.file("status.json"), "action", "free", folder});
  const std::string printed = slurp(dir_.file("run.out.err"));
  const std::string prefix = "velmora-finder: the action was refused: ";
  const auto at = printed.find(prefix);
  ASSERT_NE(at, std::string::npos) << printed;
  const std::string reason = printed.substr(at + prefix.size(), printed.find('\n', at) - at - prefix.size());

  std::vector<std::string> messages;
  const guint handler = g_log_set_handler(
      "velmora-finder", G_LOG_LEVEL_MESSAGE,
      [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back(message);
      },
      &messages);
  startService();
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  Owned alice(harness_file_new(module, folder.c_str(), TRUE));
  harness_file_draw(alice.object);
  ASSERT_NE(waitForMenu(module, alice.object), "");
  GList selection = {alice.object, nullptr, nullptr};
  ASSERT_TRUE(harness_menu_activate(module, &selection, "Free Up Space"));
  harness_run_until([](gpointer data) -> gboolean { return !static_cast<std::vector<std::string>*>(data)->empty(); },
                    &messages, 20000);
  g_log_remove_handler("velmora-finder", handler);
  EXPECT_EQ(messages, std::vector<std::string>{"Velmora did not take freeUpSpace: on " + folder + ": " + reason});
  EXPECT_EQ(slurp(dir_.file("actions.log")), "");
}

TEST_P(FileManagerExtensionTest, FindsTheServiceAgainAfterItRestarts) {
  // The file manager starts before the service: the extension keeps trying.
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  Owned alice(harness_file_new(module, dir_.file("m/alice/tools").c_str(), TRUE));
  harness_file_draw(alice.object);
  harness_run_for(300);
  EXPECT_EQ(takeString(harness_file_emblems(alice.object)), "");
  startService();
  EXPECT_TRUE(waitForEmblems(alice.object, "emblem-velmora-ready"));

  // A restart of the service: the badge stays, then follows the new status.
  stopService();
  writeStatus("failed");
  harness_run_for(200);
  EXPECT_EQ(takeString(harness_file_emblems(alice.object)), "emblem-velmora-ready") << "kept while restarting";
  startService();
  EXPECT_TRUE(waitForEmblems(alice.object, "emblem-velmora-error"));

  // The service stays away: after a few seconds the badge says nothing any more and goes;
  // when the service comes back, what is on screen is asked again and re-badged without the
  // file manager drawing it anew.
  stopService();
  writeStatus("ready");
  EXPECT_TRUE(waitForEmblems(alice.object, "", 15000)) << "a stale badge stays";
  EXPECT_EQ(column(alice.object), "") << "the words of a badge that went stay";
  startService();
  EXPECT_TRUE(waitForEmblems(alice.object, "emblem-velmora-ready"));
}

// A link with nothing to say stays up: 30 s without a line, then still the one connection,
// and the badge asked once.
TEST_P(FileManagerExtensionTest, AnIdleConnectionStaysUp) {
  const std::string folder = dir_.file("m/alice/tools");
  testing::ScriptedFinderPeer peer(socket_, dir_.file("m"), folder, {"badge\t" + folder + "\tready\n"});
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  Owned alice(harness_file_new(module, folder.c_str(), TRUE));
  harness_file_draw(alice.object);
  ASSERT_TRUE(waitForEmblems(alice.object, "emblem-velmora-ready"));
  harness_run_for(30000);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.asked(), 1);
  EXPECT_EQ(takeString(harness_file_emblems(alice.object)), "emblem-velmora-ready");
}

// A service of the test's own, which misbehaves the first two times the folder's badge is
// asked: an overlong line, then a malformed menu count. The extension drops each such
// connection, comes back, asks again, and draws the badge the third answer gives. (Modules
// of other tests in the same process may connect too; they are served and left idle.)
TEST_P(FileManagerExtensionTest, OutlivesAMisbehavingService) {
  const std::string folder = dir_.file("m/alice/tools");
  testing::ScriptedFinderPeer peer(socket_, dir_.file("m"), folder,
                                   {"badge\t" + folder + "\t" + std::string(9000, 'x'),
                                    "menu\t" + folder + "\tLumatrove\tmany\n", "badge\t" + folder + "\tready\n"});
  HarnessModule* module = load();
  ASSERT_NE(module, nullptr);
  Owned alice(harness_file_new(module, folder.c_str(), TRUE));
  harness_file_draw(alice.object);
  EXPECT_TRUE(waitForEmblems(alice.object, "emblem-velmora-ready", 30000));
  EXPECT_EQ(peer.asked(), 3);
}

INSTANTIATE_TEST_SUITE_P(FileManagers, FileManagerExtensionTest,
                         ::testing::Values(HARNESS_NAUTILUS, HARNESS_NEMO, HARNESS_CAJA),
                         [](const ::testing::TestParamInfo<HarnessKind>& info) {
                           return std::string(harness_kind_name(info.param));
                         });

}  // namespace
}  // namespace velmora
