/*
 * Exercises FSBridgeContainer in three stages: validated() on a group, signed groups, team and
 * directory URL passed in directly; validateSocket() on paths tried against an accepted container;
 * and resolve(), which gathers the same inputs from a bundle, its signature file and the
 * environment. Refusals must be the unavailable failure, which isUnavailable() checks. The
 * fixtures build real directories, sockets and links in a temporary directory and set modes with
 * chmod(), because the rules depend on exact permission bits.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fskit/bridge/FSBridgeContainer.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

const std::string kTeam = "ABCDE12345";
const std::string kGroup = kTeam + ".vq";

// A normal return or a different Failure gives false; an exception of another type passes through
// and fails the running test.
bool isUnavailable(const std::function<void()>& body) {
  try {
    body();
  } catch (const FSBridgeContainer::Failure& failure) {
    return failure == FSBridgeContainer::Failure::unavailable();
  }
  return false;
}

// rfind() with position 0 can match only at the start of the name, so this is a prefix test. A
// directory that cannot be opened gives an empty list, the same as one without matches.
std::vector<std::string> probeFiles(const std::string& directory) {
  std::vector<std::string> found;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return found;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind(".vq-access-", 0) == 0) found.push_back(name);
  }
  ::closedir(dir);
  return found;
}

// Creates a single level, so the parent must already exist and the path itself must not.
void makeDirectory(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // not subject to the umask
}

// A bound Unix socket at a path, with given permissions; closed and removed at the end.
class BoundSocket {
 public:
  // Success is recorded in bound_ for the test to assert, since gtest's ASSERT macros cannot be
  // used in a constructor. Copying stops one byte short of the field, so a zero byte still ends
  // the path. An overlong path would be bound under its shortened name, and chmod() on the full
  // name would then fail and leave bound_ false.
  BoundSocket(const std::string& path, mode_t mode) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::chmod(path.c_str(), mode) == 0;
  }
  // Closing the descriptor does not remove the file that bind() created, so it is unlinked as
  // well.
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Holds a directory C with mode 0700, which validContainer() combines with a matching group,
// signed list and team. Tests spoil one of these inputs, or the directory itself, and expect a
// refusal.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { makeDirectory(containerPath(), 0700); }

  std::string containerPath() const { return dir.file("C"); }
  FSBridgeContainer validContainer() const {
    return FSBridgeContainer::validated(kGroup, nlohmann::json::array({kGroup}), kTeam,
                                        URL::fileURL(containerPath(), true));
  }

  testing::TemporaryDirectory dir;
};

TEST_F(ContainerTest, ValidContainerIsAcceptedAndLeavesNoProbe) {
  FSBridgeContainer container = validContainer();
  EXPECT_EQ(container.groupIdentifier(), kGroup);
  EXPECT_EQ(container.directory().path(), containerPath());
  EXPECT_EQ(probeFiles(containerPath()), std::vector<std::string>{});

  // The signed list may hold other groups too.
  EXPECT_NO_THROW(FSBridgeContainer::validated(kGroup, nlohmann::json::array({"OTHER.vq", kGroup}), kTeam,
                                               URL::fileURL(containerPath())));
}

TEST_F(ContainerTest, IdentifierAndSignatureRules) {
  struct Case {
    const char* label;
    std::optional<std::string> group;
    std::optional<nlohmann::json> signedGroups;
    std::optional<std::string> team;
    bool accepted;
  };
  auto signedAs = [](const std::string& g) { return std::optional<nlohmann::json>(nlohmann::json::array({g})); };
  // An accepted group is ten capitals or digits followed by ".vq", 13 bytes in all. Rows with a
  // malformed group repeat it in the signed list and use a matching team, so a mismatch cannot be
  // the reason. From "no group" on, one input is absent or wrong instead: a bare string does not
  // count as a list, and the 7 spoils a list that does contain the group.
  const std::vector<Case> cases = {
      {"digits only", "0123456789.vq", signedAs("0123456789.vq"), "0123456789", true},
      {"letters only", "ABCDEFGHIJ.vq", signedAs("ABCDEFGHIJ.vq"), "ABCDEFGHIJ", true},
      {"lower-case letter", "ABCDe12345.vq", signedAs("ABCDe12345.vq"), "ABCDe12345", false},
      {"other suffix", "ABCDE12345.vx", signedAs("ABCDE12345.vx"), kTeam, false},
      {"12 bytes", "ABCDE1234.vq", signedAs("ABCDE1234.vq"), "ABCDE1234", false},
      {"14 bytes", "ABCDE123456.vq", signedAs("ABCDE123456.vq"), "ABCDE123456", false},
      {"punctuation", "ABCDE-2345.vq", signedAs("ABCDE-2345.vq"), "ABCDE-2345", false},
      {"no group", std::nullopt, signedAs(kGroup), kTeam, false},
      {"no team", kGroup, signedAs(kGroup), std::nullopt, false},
      {"other team", kGroup, signedAs(kGroup), "ZZZZZ12345", false},
      {"no signed groups", kGroup, std::nullopt, kTeam, false},
      {"signed groups not a list", kGroup, nlohmann::json(kGroup), kTeam, false},
      {"signed list with a non-string", kGroup, nlohmann::json::array({kGroup, 7}), kTeam, false},
      {"signed list without the group", kGroup, signedAs("ZZZZZ12345.vq"), kTeam, false},
      {"empty signed list", kGroup, nlohmann::json::array(), kTeam, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto attempt = [&] {
      FSBridgeContainer::validated(c.group, c.signedGroups, c.team, URL::fileURL(containerPath(), true));
    };
    if (c.accepted) {
      EXPECT_NO_THROW(attempt());
    } else {
      EXPECT_TRUE(isUnavailable(attempt));
    }
  }
}

TEST_F(ContainerTest, DirectoryRules) {
  makeDirectory(dir.file("open"), 0755);
  makeDirectory(dir.file("group"), 0770);
  // 01700 has the right owner, group and other bits, so the sticky bit alone must be enough for a
  // refusal.
  makeDirectory(dir.file("sticky"), 01700);
  ASSERT_EQ(::symlink(containerPath().c_str(), dir.file("link").c_str()), 0);
  // The temporary stream is closed at the end of this statement. The 0700 set next matches a valid
  // container, which leaves the file type as the reason for refusal.
  std::ofstream(dir.file("plain")).put('x');
  ASSERT_EQ(::chmod(dir.file("plain").c_str(), 0700), 0);

  struct Case {
    const char* label;
    std::optional<URL> url;
  };
  // The link, dot, dot-dot and doubled-separator rows all reach the valid directory C on disk.
  // They are refused for how the path gets there, so a check of the final directory alone would
  // miss them.
  const std::vector<Case> cases = {
      {"absent", std::nullopt},
      {"not a file URL", URL::parse("https://example.com" + containerPath())},
      {"missing", URL::fileURL(dir.file("missing"), true)},
      {"permissions 0755", URL::fileURL(dir.file("open"), true)},
      {"permissions 0770", URL::fileURL(dir.file("group"), true)},
      {"sticky bit", URL::fileURL(dir.file("sticky"), true)},
      {"through a symbolic link", URL::fileURL(dir.file("link"), true)},
      {"dot component", URL::fileURL(dir.path() + "/./C", true)},
      {"dot-dot component", URL::fileURL(dir.path() + "/C/../C", true)},
      {"doubled separator", URL::fileURL(dir.path() + "//C", true)},
      {"regular file", URL::fileURL(dir.file("plain"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_TRUE(isUnavailable([&] { FSBridgeContainer::validated(kGroup, nlohmann::json::array({kGroup}), kTeam, c.url); }));
  }
}

// The container path needs room for "/" and a 17-byte socket name within 103 bytes.
TEST_F(ContainerTest, PathLengthLimit) {
  std::string path = dir.path();
  // Each pass adds two bytes, so a short start ends at 80 or 81. From 81, the last components get
  // 85 - 81 - 1 = 3 and 86 - 81 - 1 = 4 letters. The full socket paths would then be 85 + 1 + 17 =
  // 103 and 104 bytes. The starting path may be at most 83 bytes, or no room is left for a name.
  while (path.size() < 80) {
    path += "/d";
    makeDirectory(path, 0700);
  }
  const std::string fits = path + "/" + std::string(85 - path.size() - 1, 'x');
  const std::string tooLong = path + "/" + std::string(86 - path.size() - 1, 'y');
  ASSERT_EQ(fits.size(), 85u);
  ASSERT_EQ(tooLong.size(), 86u);
  makeDirectory(fits, 0700);
  makeDirectory(tooLong, 0700);
  auto attempt = [&](const std::string& p) {
    return [&, p] { FSBridgeContainer::validated(kGroup, nlohmann::json::array({kGroup}), kTeam, URL::fileURL(p, true)); };
  };
  EXPECT_NO_THROW(attempt(fits)());
  EXPECT_TRUE(isUnavailable(attempt(tooLong)));
}

TEST_F(ContainerTest, DirectoryOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
  // The mode stays 0700 and root can enter the directory whoever owns it, so the owner is what
  // causes the refusal.
  ASSERT_EQ(::chown(containerPath().c_str(), 4242, 4242), 0);
  EXPECT_TRUE(isUnavailable([&] { validContainer(); }));
}

TEST_F(ContainerTest, SocketRules) {
  FSBridgeContainer container = validContainer();
  const std::string c = containerPath();
  makeDirectory(c + "/sub", 0700);
  makeDirectory(dir.file("C2"), 0700);

  // An accepted name is 'b' plus 16 lower-case hex digits. The nested, upper, prefixed, longer and
  // sibling sockets are real and have mode 0600, so their name or place must cause the refusal;
  // open has a good name but mode 0660. The objects have to live until the checks are done,
  // because their destructors remove the files.
  BoundSocket good(c + "/b0123456789abcdef", 0600);
  BoundSocket open(c + "/b1111111111111111", 0660);
  BoundSocket nested(c + "/sub/b0123456789abcdef", 0600);
  BoundSocket upper(c + "/b0123456789ABCDEF", 0600);
  BoundSocket prefixed(c + "/x0123456789abcdef", 0600);
  BoundSocket longer(c + "/b0123456789abcdef0", 0600);
  // The path of C is a textual prefix of the path of C2, so a comparison that ignored the
  // separator would put this socket inside the container.
  BoundSocket sibling(dir.file("C2/b0123456789abcdef"), 0600);
  ASSERT_TRUE(good.bound() && open.bound() && nested.bound() && upper.bound() && prefixed.bound() &&
              longer.bound() && sibling.bound());
  // Both this file and the link below carry well-formed names, and the link even leads to the good
  // socket, so a check that follows links would accept it.
  std::ofstream(c + "/b2222222222222222").put('x');
  ASSERT_EQ(::chmod((c + "/b2222222222222222").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((c + "/b0123456789abcdef").c_str(), (c + "/b3333333333333333").c_str()), 0);

  EXPECT_NO_THROW(container.validateSocket(c + "/b0123456789abcdef"));
  // The NUL row has 16 ordinary bytes plus the NUL, so its name has the right length of 17, while
  // a C call would see just the first 16. The last row leaves an empty name after the separator.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"upper-case digits", c + "/b0123456789ABCDEF"},
      {"wrong first letter", c + "/x0123456789abcdef"},
      {"subdirectory", c + "/sub/b0123456789abcdef"},
      {"18-byte name", c + "/b0123456789abcdef0"},
      {"name prefix of a sibling directory", dir.file("C2/b0123456789abcdef")},
      {"no socket there", c + "/b4444444444444444"},
      {"regular file", c + "/b2222222222222222"},
      {"symbolic link to the socket", c + "/b3333333333333333"},
      {"permissions 0660", c + "/b1111111111111111"},
      {"NUL inside", c + "/b0123456789abcde" + std::string(1, '\0')},
      {"relative", "b0123456789abcdef"},
      {"the container itself", c + "/"},
  };
  for (const auto& [label, path] : refused) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(isUnavailable([&] { container.validateSocket(path); }));
  }

  if (::geteuid() == 0) {
    // This step comes last because it changes the good socket accepted above.
    ASSERT_EQ(::lchown((c + "/b0123456789abcdef").c_str(), 4242, 4242), 0);
    EXPECT_TRUE(isUnavailable([&] { container.validateSocket(c + "/b0123456789abcdef"); })) << "other owner";
  }
}

TEST(FSBridgeContainerFailureTest, DescriptionAndEquality) {
  auto failure = FSBridgeContainer::Failure::unavailable();
  EXPECT_EQ(failure.errorDescription(),
            "The Lumatrove private filesystem connection is unavailable. Reinstall the complete signed app.");
  EXPECT_STREQ(failure.what(), failure.errorDescription().c_str());
  // Two separately made values must compare equal, since isUnavailable() relies on that.
  EXPECT_EQ(failure, FSBridgeContainer::Failure::unavailable());
}

// resolve() reads the group from the bundle, the signature beside it and the container
// location from the environment.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is saved before it is replaced. An empty savedRuntime_ means the variable was
    // not set, so TearDown() removes it again instead of leaving an empty string.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = runtime;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // Parents come first because makeDirectory() creates one level at a time. The container sits
    // in a velmora directory below the runtime directory and is named after the group.
    makeDirectory(dir.file("velmora"), 0700);
    makeDirectory(dir.file("velmora/" + kGroup), 0700);
    makeDirectory(dir.file("X.appex"), 0755);
    makeDirectory(dir.file("X.appex/Contents"), 0755);
  }
  void TearDown() override {
    if (savedRuntime_) {
      ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Has to run before resolve() so that the signature is on disk. A later call truncates and
  // rewrites the file, which gives each table row its own signature, and chmod() fixes the mode at
  // 0644 whatever the umask is.
  void sign(const nlohmann::json& signature) {
    std::ofstream(dir.file("X.appex/Contents/Signature.json")) << signature.dump();
    ASSERT_EQ(::chmod(dir.file("X.appex/Contents/Signature.json").c_str(), 0644), 0);
  }
  // The info values are handed over in memory, while the signature comes from the file that sign()
  // wrote.
  Bundle bundle(const nlohmann::json& info) const { return Bundle(URL::fileURL(dir.file("X.appex"), true), info); }

  testing::TemporaryDirectory dir;
  std::optional<std::string> savedRuntime_;
};

TEST_F(ResolveTest, SignedBundleResolvesToItsContainer) {
  sign({{"team_identifier", kTeam}, {"entitlements", {{"com.apple.security.application-groups", {kGroup}}}}});
  FSBridgeContainer container = FSBridgeContainer::resolve(bundle({{"VelmoraAppGroupIdentifier", kGroup}}));
  EXPECT_EQ(container.groupIdentifier(), kGroup);
  EXPECT_EQ(container.directory().path(), dir.file("velmora/" + kGroup));
}

TEST_F(ResolveTest, RefusedBundles) {
  const nlohmann::json goodSignature = {{"team_identifier", kTeam},
                                        {"entitlements", {{"com.apple.security.application-groups", {kGroup}}}}};
  struct Case {
    const char* label;
    nlohmann::json info;
    nlohmann::json signature;
  };
  // Most rows remove or contradict one link between the bundle's group, the signed groups and the
  // team. In the last row all three agree on ZZZZZ12345, but SetUp() made a container directory
  // for kGroup alone, so the absent directory is the reason.
  const std::vector<Case> cases = {
      {"no group in the bundle", nlohmann::json::object(), goodSignature},
      {"group not a string", {{"VelmoraAppGroupIdentifier", 5}}, goodSignature},
      {"group not signed", {{"VelmoraAppGroupIdentifier", kGroup}},
       {{"team_identifier", kTeam}, {"entitlements", {{"com.apple.security.application-groups", {"X"}}}}}},
      {"no team", {{"VelmoraAppGroupIdentifier", kGroup}},
       {{"entitlements", {{"com.apple.security.application-groups", {kGroup}}}}}},
      {"signed by another team", {{"VelmoraAppGroupIdentifier", kGroup}},
       {{"team_identifier", "ZZZZZ12345"}, {"entitlements", {{"com.apple.security.application-groups", {kGroup}}}}}},
      {"group without a container", {{"VelmoraAppGroupIdentifier", "ZZZZZ12345.vq"}},
       {{"team_identifier", "ZZZZZ12345"},
        {"entitlements", {{"com.apple.security.application-groups", {"ZZZZZ12345.vq"}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sign(c.signature);
    EXPECT_TRUE(isUnavailable([&] { FSBridgeContainer::resolve(bundle(c.info)); }));
  }
}

}  // namespace
}  // namespace velmora
