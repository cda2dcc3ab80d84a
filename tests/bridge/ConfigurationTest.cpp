/*
 * Checks that FSBridgeConfiguration takes a well-formed socket path and token, whether given to
 * its constructor or read by load() from a JSON document, and that bad input ends in the
 * invalidConfiguration error. The constructor tests work on strings alone. The load tests put a
 * document with an exact mode into a temporary directory, then call load() with or without an
 * FSBridgeContainer. Refusals go through isInvalidConfiguration(), so a different error fails a
 * test just as no error does.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "fskit/bridge/FSBridgeConfiguration.h"
#include "fskit/bridge/FSBridgeContainer.h"
#include "fskit/bridge/FSBridgeError.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

const std::string kToken(64, 'a');
const std::string kOtherToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A normal return or a different FSBridgeError gives false; an exception of another type leaves
// the helper and fails the running test.
bool isInvalidConfiguration(const std::function<void()>& body) {
  try {
    body();
  } catch (const FSBridgeError& error) {
    return error == FSBridgeError::invalidConfiguration();
  }
  return false;
}

// The final mode is set by fchmod() after the data is written. Given to open() instead, 0644 would
// shrink to 0600 under a umask of 077, and a write may clear a set-user-ID bit that is already
// there.
void writeFile(const std::string& path, const std::string& contents, mode_t mode = 0600) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ::close(fd);
}

// Both values are spliced in without JSON escaping, so neither may contain a quote or a backslash.
std::string document(const std::string& socket, const std::string& token) {
  return R"({"version":1,"socket":")" + socket + R"(","token":")" + token + R"("})";
}

TEST(FSBridgeConfigurationTest, ConstructorRules) {
  const std::string path103 = "/" + std::string(102, 'p');
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"/tmp/s", kToken},
      {path103, kOtherToken},
  };
  for (const auto& [path, token] : accepted) {
    SCOPED_TRACE(path);
    FSBridgeConfiguration configuration(path, token);
    EXPECT_EQ(configuration.socketPath(), path);
    EXPECT_EQ(configuration.token(), token);
  }

  // Both variants keep the 64-byte length and change one character: index 10 goes from 'a' to 'A',
  // index 63 from 'f' to 'g'. A length check alone would let them through.
  std::string upper = kOtherToken;
  upper[10] = 'A';
  std::string nonHex = kOtherToken;
  nonHex[63] = 'g';
  // Each row pairs one bad value with a good one. The explicit length 8 keeps the NUL and the 'b'
  // after it, which a plain C string conversion would drop. The multi-byte token is 48 letters
  // plus eight two-byte characters: 64 bytes but 56 characters.
  const std::vector<std::tuple<const char*, std::string, std::string>> refused = {
      {"104-byte path", "/" + std::string(103, 'p'), kToken},
      {"relative path", "tmp/s", kToken},
      {"empty path", "", kToken},
      {"NUL in path", std::string("/tmp/a\0b", 8), kToken},
      {"63-character token", "/tmp/s", std::string(63, 'a')},
      {"65-character token", "/tmp/s", std::string(65, 'a')},
      {"upper-case hex digit", "/tmp/s", upper},
      {"non-hex character", "/tmp/s", nonHex},
      {"multi-byte characters totalling 64 bytes", "/tmp/s", std::string(32, 'a') + std::string(16, 'a') +
                                                                  "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& [label, path, token] : refused) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(isInvalidConfiguration([&] { FSBridgeConfiguration(path, token); }));
  }
}

TEST(FSBridgeConfigurationTest, DescriptionRedactsTheToken) {
  FSBridgeConfiguration configuration("/tmp/s", kOtherToken);
  EXPECT_EQ(configuration.debugDescription(), "FSBridgeConfiguration(socket: /tmp/s, token: REDACTED)");
}

// Supplies a directory and a fixed document name. The document does not exist until a test writes
// or links it, and load() without an argument passes no container.
class ConfigurationLoadTest : public ::testing::Test {
 protected:
  URL documentURL() const { return URL::fileURL(dir.file("connection.json")); }
  FSBridgeConfiguration load(const std::optional<FSBridgeContainer>& container = std::nullopt) const {
    return FSBridgeConfiguration::load(documentURL(), container);
  }

  testing::TemporaryDirectory dir;
};

TEST_F(ConfigurationLoadTest, ValidDocumentLoads) {
  writeFile(dir.file("connection.json"), R"({"version":1,"socket":"/run/s","token":")" + kOtherToken +
                                             R"(","comment":{"ignored":[1,2]}})");
  FSBridgeConfiguration configuration = load();
  EXPECT_EQ(configuration, FSBridgeConfiguration("/run/s", kOtherToken));
}

TEST_F(ConfigurationLoadTest, LargestDocumentLoads) {
  std::string text = document("/run/s", kToken);
  // Trailing spaces are legal JSON whitespace, so the padding changes only the size: 16384 bytes
  // load, and the one space added below makes 16385, which is refused.
  text.append(16384 - text.size(), ' ');
  writeFile(dir.file("connection.json"), text);
  EXPECT_EQ(load().socketPath(), "/run/s");

  text.push_back(' ');
  writeFile(dir.file("connection.json"), text);
  EXPECT_TRUE(isInvalidConfiguration([&] { load(); }));
}

TEST_F(ConfigurationLoadTest, RefusedDocuments) {
  struct Case {
    const char* label;
    std::string contents;
    mode_t mode;
  };
  // The first four rows hold a valid document and differ from 0600 in mode alone, so even the
  // stricter 0400 is refused. The other rows have mode 0600, which leaves their contents as the
  // reason. Version 1.0 equals 1 as a number but still does not pass.
  const std::vector<Case> cases = {
      {"readable by others", document("/run/s", kToken), 0644},
      {"owner may not write", document("/run/s", kToken), 0400},
      {"executable", document("/run/s", kToken), 0700},
      {"set-user-id bit", document("/run/s", kToken), 04600},
      {"empty file", "", 0600},
      {"version 2", R"({"version":2,"socket":"/run/s","token":")" + kToken + R"("})", 0600},
      {"version as text", R"({"version":"1","socket":"/run/s","token":")" + kToken + R"("})", 0600},
      {"version 1.0", R"({"version":1.0,"socket":"/run/s","token":")" + kToken + R"("})", 0600},
      {"missing token", R"({"version":1,"socket":"/run/s"})", 0600},
      {"missing socket", R"({"version":1,"token":")" + kToken + R"("})", 0600},
      {"missing version", R"({"socket":"/run/s","token":")" + kToken + R"("})", 0600},
      {"numeric token", R"({"version":1,"socket":"/run/s","token":1234})", 0600},
      {"null socket", R"({"version":1,"socket":null,"token":")" + kToken + R"("})", 0600},
      {"not JSON", "version=1", 0600},
      {"JSON array", "[]", 0600},
      {"trailing garbage", document("/run/s", kToken) + "x", 0600},
      {"bad token", document("/run/s", std::string(64, 'A')), 0600},
      {"relative socket path", document("run/s", kToken), 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(dir.file("connection.json").c_str());
    // The previous file is unlinked first because an ordinary user could not reopen the 0400 one
    // for writing.
    writeFile(dir.file("connection.json"), c.contents, c.mode);
    EXPECT_TRUE(isInvalidConfiguration([&] { load(); }));
  }
}

TEST_F(ConfigurationLoadTest, RefusedFiles) {
  writeFile(dir.file("real.json"), document("/run/s", kToken));
  ASSERT_EQ(::symlink(dir.file("real.json").c_str(), dir.file("connection.json").c_str()), 0);
  EXPECT_TRUE(isInvalidConfiguration([&] { load(); })) << "symbolic link";
  // The target itself is fine.
  EXPECT_NO_THROW(FSBridgeConfiguration::load(URL::fileURL(dir.file("real.json")), std::nullopt));

  EXPECT_TRUE(isInvalidConfiguration(
      [&] { FSBridgeConfiguration::load(URL::fileURL(dir.file("missing.json")), std::nullopt); }));

  ASSERT_EQ(::mkdir(dir.file("directory.json").c_str(), 0600), 0);
  EXPECT_TRUE(isInvalidConfiguration(
      [&] { FSBridgeConfiguration::load(URL::fileURL(dir.file("directory.json")), std::nullopt); }));

  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(isInvalidConfiguration(
      [&] { FSBridgeConfiguration::load(URL::fileURL(dir.file("fifo.json")), std::nullopt); }))
      << "a FIFO must be refused without blocking";

  auto web = URL::parse("https://example.com/connection.json");
  ASSERT_TRUE(web);
  EXPECT_TRUE(isInvalidConfiguration([&] { FSBridgeConfiguration::load(*web, std::nullopt); }));
}

TEST_F(ConfigurationLoadTest, DocumentOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // Root can read the file whoever owns it, so the refusal has to come from a check of the owner,
  // not from a failed open.
  writeFile(dir.file("connection.json"), document("/run/s", kToken));
  ASSERT_EQ(::chown(dir.file("connection.json").c_str(), 4242, 4242), 0);
  EXPECT_TRUE(isInvalidConfiguration([&] { load(); }));
}

// With a container, the socket named by the document is checked against it, and a
// container failure surfaces as invalidConfiguration.
TEST_F(ConfigurationLoadTest, SocketIsCheckedAgainstTheContainer) {
  const std::string containerPath = dir.file("C");
  ASSERT_EQ(::mkdir(containerPath.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(containerPath.c_str(), 0700), 0);
  const std::string group = "ABCDE12345.vq";
  FSBridgeContainer container = FSBridgeContainer::validated(
      group, nlohmann::json::array({group}), std::string("ABCDE12345"), URL::fileURL(containerPath, true));

  const std::string socketPath = containerPath + "/b0123456789abcdef";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminator; the zeroes from address{} supply it.
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The umask affects the mode bind() gives the socket file, so 0600 is set explicitly. The socket
  // never listens; being bound is enough for load() to accept it.
  ASSERT_EQ(::chmod(socketPath.c_str(), 0600), 0);

  writeFile(dir.file("connection.json"), document(socketPath, kToken));
  EXPECT_EQ(load(container).socketPath(), socketPath);
  EXPECT_EQ(load(std::nullopt).socketPath(), socketPath);

  ::unlink(dir.file("connection.json").c_str());
  // The name is well formed and differs from the bound socket in its last digit, so the absent
  // file is what causes the refusal.
  writeFile(dir.file("connection.json"), document(containerPath + "/b0123456789abcdee", kToken));
  EXPECT_TRUE(isInvalidConfiguration([&] { load(container); })) << "no such socket";
  EXPECT_NO_THROW(load(std::nullopt)) << "without a container the socket is not looked at";
  ::close(fd);
}

}  // namespace
}  // namespace velmora
