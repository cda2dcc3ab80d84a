/*
 * Checks small platform helpers one by one: log formatting and capture, errno conversion, URL
 * handling, UUID form and the group container path. Most tests run a table of inputs through one
 * function and compare the results. The log sink and the environment belong to the whole process,
 * so the tests that replace them put the earlier values back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <set>

#include "platform/AppGroupContainer.h"
#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
#include "platform/URL.h"
#include "platform/UUID.h"

namespace velmora {
namespace {

// The table passes the same two arguments to each format, so a format with one placeholder also
// shows that a surplus argument is ignored. "%%" prints a percent sign and uses up no argument.
TEST(LoggerTest, RendersPlaceholdersInOrder) {
  struct Case {
    const char* format;
    std::string expected;
  } cases[] = {
      {"Pending handle cleanup failed with error %{public}ld", "Pending handle cleanup failed with error 5"},
      {"operation=socket errno=%{public}d", "operation=socket errno=5"},
      {"read-only=%{bool,public}d name=%{public}s", "read-only=5 name=abc"},
      {"100%% done %d", "100% done 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Logger::render(c.format, 5, "abc"), c.expected);
  }
  // The bool placeholder prints the number it is given: 5 stays 5 in the table, while true and
  // false become 1 and 0.
  EXPECT_EQ(Logger::render("flag=%{bool,public}d", true), "flag=1");
  EXPECT_EQ(Logger::render("flag=%{bool,public}d", false), "flag=0");
  // A placeholder without an argument renders as nothing, which leaves two spaces after "missing".
  EXPECT_EQ(Logger::render("missing %d and %s"), "missing  and ");
}

TEST(LoggerTest, CapturingSinkRecordsSubsystemCategoryAndLevel) {
  auto sink = std::make_shared<CapturingLogSink>();
  auto previous = Logger::setSink(sink);
  Logger log("com.corvantix.velmora", "FSKitVolume");
  log.error("boom");
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the capturing sink installed for later tests.
  Logger::setSink(previous);
  // Logged after the restore, so it must not reach `sink`; the count of 1 below depends on that.
  log.error("not captured");
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].subsystem, "com.corvantix.velmora");
  EXPECT_EQ(records[0].category, "FSKitVolume");
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].message, "boom");
}

// Each pair must convert in both directions, so no two rows may share a number on either side.
// ENODATA pairs with ENOATTR, the error for a missing extended attribute.
TEST(DarwinErrnoTest, ConvertsBothWays) {
  struct Case {
    int linuxErrno;
    int darwinErrno;
  } cases[] = {
      {0, 0},
      {ENOENT, darwin::kENOENT},
      {ENOTEMPTY, darwin::kENOTEMPTY},  // 39 on Linux, 66 natively
      {EAGAIN, darwin::kEAGAIN},
      {ENOTCONN, darwin::kENOTCONN},
      {ETIMEDOUT, darwin::kETIMEDOUT},
      {ENAMETOOLONG, darwin::kENAMETOOLONG},
      {ESTALE, darwin::kESTALE},
      {EOPNOTSUPP, darwin::kENOTSUP},
      {ENODATA, darwin::kENOATTR},
      {EINPROGRESS, darwin::kEINPROGRESS},
      {EOVERFLOW, darwin::kEOVERFLOW},
      {ELOOP, darwin::kELOOP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linuxErrno);
    EXPECT_EQ(darwin::fromLinux(c.linuxErrno), c.darwinErrno);
    EXPECT_EQ(darwin::toLinux(c.darwinErrno), c.linuxErrno);
  }
  EXPECT_EQ(darwin::fromLinux(EHWPOISON), darwin::kEIO);  // no native equivalent
  // An unknown number becomes EIO in this direction as well, so these two conversions do not
  // round-trip.
  EXPECT_EQ(darwin::toLinux(9999), EIO);
}

// Only the text of the path is worked on, so none of these paths need to exist. A final ".."
// leaves a slash, as "/a/b/.." gives "/a/", and ".." at the root stays there.
TEST(URLTest, StandardizesLexically) {
  struct Case {
    const char* path;
    const char* standardized;
  } cases[] = {
      {"/a/b/../c", "/a/c"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a/"},
      {"/..", "/"},
      {"/a//b", "/a/b"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(URL::fileURL(c.path).standardized().rawPath(), c.standardized);
  }
}

TEST(URLTest, ParsesComponentsAndQueryItems) {
  auto url = URL::parse("velmora://action?repo=abc%20d&action=keep#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "velmora");
  EXPECT_EQ(url->host(), "action");
  EXPECT_EQ(url->fragment(), "frag");
  auto items = url->queryItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (URLQueryItem{"repo", "abc d"}));
  EXPECT_EQ(items[1], (URLQueryItem{"action", "keep"}));

  auto file = URL::parse("file://user:pw@host:8080/A%20B/c.app/");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->isFileURL());
  EXPECT_EQ(file->user(), "user");
  EXPECT_EQ(file->password(), "pw");
  EXPECT_EQ(file->port(), 8080);
  // path() decodes "%20" and drops the final slash, while the raw path in the test above keeps it.
  EXPECT_EQ(file->path(), "/A B/c.app");
  EXPECT_EQ(file->pathExtension(), "app");
  EXPECT_EQ(file->pathComponents(), (std::vector<std::string>{"/", "A B", "c.app"}));

  EXPECT_FALSE(URL::parse("no scheme here"));
  // "%zz" is not a valid escape, and the whole URL is refused for it.
  EXPECT_FALSE(URL::parse("file:///bad%zz"));

  // The "&" inside the value has to become "%26", or reading the URL back would split "a&b" into
  // two items.
  auto built = URL::make("velmora", "action", "", {{"repo", "a&b"}, {"action", "free"}});
  EXPECT_EQ(built.absoluteString(), "velmora://action?repo=a%26b&action=free");
  EXPECT_EQ(built.queryItems()[0].value, "a&b");
}

TEST(UUIDTest, RandomVersionFourUpperCase) {
  std::set<std::string> seen;
  // The fixed 4 is the version digit, and [89AB] covers the values the variant bits allow.
  // Lower-case hex does not match.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 100; ++i) {
    auto text = UUID::random().uuidString();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AppGroupContainerTest, PrefersRuntimeDirectoryThenHome) {
  const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
  const char* oldHome = std::getenv("HOME");
  // Copied into strings, because the setenv and unsetenv calls below may invalidate the pointers
  // getenv returned.
  std::string savedRuntime = oldRuntime ? oldRuntime : "";
  std::string savedHome = oldHome ? oldHome : "";

  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(AppGroupContainer::containerURL("ABCDE12345.vq")->path(), "/run/user/1000/velmora/ABCDE12345.vq");
  unsetenv("XDG_RUNTIME_DIR");
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(AppGroupContainer::containerURL("ABCDE12345.vq")->path(),
            "/home/me/.local/state/velmora/groups/ABCDE12345.vq");
  // HOME is still set here, so it is the name "../x" that is refused, not a missing base
  // directory.
  EXPECT_FALSE(AppGroupContainer::containerURL("../x"));

  // XDG_RUNTIME_DIR was unset above, so nothing is left to do if it was absent at the start. HOME
  // was set, so it needs the unsetenv branch.
  if (oldRuntime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}

}  // namespace
}  // namespace velmora
