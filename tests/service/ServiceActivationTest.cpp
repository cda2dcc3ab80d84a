// What a socket-activated velmora-service relies on, in process: the socket's id of a
// folder, the kept token and when it is trusted, the takeover of a socket someone else
// listens on (left listening at stop) and the document published before the first start.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fskit/bridge/FSBridgeClient.h"
#include "service/ServiceHost.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/Shell.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& contents, mode_t mode) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << contents;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string documentToken(const std::string& resource) {
  return nlohmann::json::parse(readFile(resource + "/connection.json")).at("token").get<std::string>();
}

int listeningSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Folders {
  TemporaryDirectory directory;
  Folders() {
    for (const char* name : {"root", "res", "c"}) EXPECT_EQ(::mkdir(directory.file(name).c_str(), 0700), 0);
  }
  service::ServiceOptions options(bool keepToken) const {
    service::ServiceOptions options;
    options.root = directory.file("root");
    options.resource = directory.file("res");
    options.container = directory.file("c");
    options.keepToken = keepToken;
    return options;
  }
  std::string tokenFile() const { return directory.file("res/token"); }
};

// Starts and stops a service with these options; the token it served with.
std::string servedToken(const service::ServiceOptions& options) {
  service::ServiceHost host(options);
  host.start();
  const std::string token = documentToken(options.resource);
  host.stop();
  return token;
}

TEST(ServiceActivationTest, SocketIdIsTheFoldersOwnWhateverItIsCalled) {
  Folders folders;
  const std::string root = folders.directory.file("root");
  ASSERT_EQ(::symlink(root.c_str(), folders.directory.file("link").c_str()), 0);
  const std::string id = service::ServiceHost::socketId(root);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  EXPECT_EQ(service::ServiceHost::socketId(folders.directory.file("link")), id);
  EXPECT_EQ(service::ServiceHost::socketId(root + "/./"), id);
  EXPECT_NE(service::ServiceHost::socketId(folders.directory.file("res")), id);
  EXPECT_THROW(service::ServiceHost::socketId(folders.directory.file("missing")), std::runtime_error);
}

// A kept token is used again only from a private regular file of this user holding a
// token; any other is replaced by a fresh one, written 0600, never followed.
TEST(ServiceActivationTest, KeptTokenIsReusedOnlyWhenPrivateAndWellFormed) {
  Folders folders;
  const auto options = folders.options(/*keepToken=*/true);
  const std::string first = servedToken(options);
  struct stat st {};
  ASSERT_EQ(::lstat(folders.tokenFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(servedToken(options), first) << "a second start with the same resource keeps the token";

  const std::string planted(64, 'a');
  const std::string elsewhere = folders.directory.file("planted");
  struct Spoiler {
    const char* what;
    std::function<void()> apply;
  };
  std::vector<Spoiler> spoilers = {
      {"readable by others", [&] { writeFile(folders.tokenFile(), planted + "\n", 0644); }},
      {"writable by the group", [&] { writeFile(folders.tokenFile(), planted + "\n", 0620); }},
      {"not a token", [&] { writeFile(folders.tokenFile(), "0123abcd\n", 0600); }},
      {"upper-case digits", [&] { writeFile(folders.tokenFile(), std::string(64, 'A') + "\n", 0600); }},
      {"a link to a private token", [&] {
         writeFile(elsewhere, planted + "\n", 0600);
         ::unlink(folders.tokenFile().c_str());
         ASSERT_EQ(::symlink(elsewhere.c_str(), folders.tokenFile().c_str()), 0);
       }},
  };
  if (::getuid() == 0) {
    spoilers.push_back({"another user's", [&] {
                          writeFile(folders.tokenFile(), planted + "\n", 0600);
                          ASSERT_EQ(::chown(folders.tokenFile().c_str(), 65534, 65534), 0);
                        }});
  }
  for (const auto& spoiler : spoilers) {
    SCOPED_TRACE(spoiler.what);
    spoiler.apply();
    const std::string token = servedToken(options);
    EXPECT_NE(token, planted);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    ASSERT_EQ(::lstat(folders.tokenFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0600);
    EXPECT_EQ(readFile(folders.tokenFile()), token + "\n") << "the fresh token is kept";
  }
  EXPECT_EQ(readFile(elsewhere), planted + "\n") << "the link's target was written through";

  // Without keeping, every start draws a fresh token and keeps none.
  Folders plain;
  const auto fresh = plain.options(/*keepToken=*/false);
  EXPECT_NE(servedToken(fresh), servedToken(fresh));
  EXPECT_NE(::access(plain.tokenFile().c_str(), F_OK), 0);
}

// A socket listened on elsewhere (as systemd does) is served, checked to be the folder's,
// and still listening after the service stopped, with connection.json left in place; the
// next service on it keeps the token. The document can be published before any service ran.
TEST(ServiceActivationTest, TakesOverTheFoldersSocketAndLeavesItListening) {
  Folders folders;
  auto options = folders.options(/*keepToken=*/true);
  const std::string path = folders.directory.file("c/b" + service::ServiceHost::socketId(options.root));
  const int listening = listeningSocket(path);
  ASSERT_GE(listening, 0);

  auto publish = options;
  publish.publishOnly = true;
  service::ServiceHost(publish).start();
  const auto published = nlohmann::json::parse(readFile(options.resource + "/connection.json"));
  EXPECT_EQ(published.at("socket"), path);
  const std::string token = published.at("token");

  // Old enough to be probed as possibly stale: a connection made to find out would start
  // the service of a socket systemd listens on.
  const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  {
    service::ServiceHost::removeStaleSockets(options.container.value());
    pollfd queue{listening, POLLIN, 0};
    EXPECT_EQ(::poll(&queue, 1, 0), 0) << "looking for stale sockets connected to a listening one";
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The host takes over (and closes) its descriptor, as a started service does with fd 3.
    options.listenFd = ::dup(listening);
    service::ServiceHost host(options);
    host.start();
    EXPECT_EQ(host.socketPath(), path);
    EXPECT_EQ(documentToken(options.resource), token);
    FSBridgeClient client(FSBridgeConfiguration(path, token));
    const auto root = client.request(inodeRequest("getattr", 1), FSBridgeClient::kMaximumMetadataResponse, 30);
    ASSERT_TRUE(root.node);
    EXPECT_EQ(root.node->inode, 1u);
    EXPECT_TRUE(host.stop());
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << "the activated socket is left to its owner";
    EXPECT_EQ(::lstat((options.resource + "/connection.json").c_str(), &st), 0);
  }
  // Still listening: a client that connects now waits in the queue for the next service.
  const int client = connectTo(path);
  EXPECT_GE(client, 0) << std::strerror(errno);
  if (client >= 0) ::close(client);
  ::close(listening);
}

// A reload of a socket-activated service: a new process takes over (--replace) from the one
// the socket's owner started (systemd-socket-activate plays systemd), serves, and when it
// stops in its turn leaves the socket to its owner, removing only its hand-over channel.
TEST(ServiceActivationTest, ASuccessorOfAnActivatedServiceLeavesTheSocketToItsOwner) {
  TemporaryDirectory folder;
  const auto ran = runShell(R"(set -eu
service=')" VELMORA_BINARY_DIR R"(/service/velmora-service'
mkdir root res c && chmod 0700 c
id=$("$service" --socket-id root)
until_true() { for _ in $(seq 300); do if eval "$1"; then return 0; fi; sleep 0.05; done; echo "never: $1"; exit 1; }
systemd-socket-activate -l "$PWD/c/b$id" "$service" --root root --resource res --container "$PWD/c" > first.log 2>&1 &
owner=$!
until_true '[ -S "c/b$id" ]'
# The first connection starts the service, as systemd would.
python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.close()' "c/b$id"
until_true 'grep -q ^ready first.log'
"$service" --root root --resource res --container "$PWD/c" --replace > second.log 2>&1 &
successor=$!
until_true 'grep -q ^ready second.log'
wait "$owner"
kill -TERM "$successor"
wait "$successor"
[ -S "c/b$id" ] || { echo "the successor removed the activated socket"; exit 1; }
[ ! -e "c/h$id" ] || { echo "the successor left its hand-over channel"; exit 1; }
echo handed over and left
)", folder.path(), std::chrono::seconds(60));
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "handed over and left\n");
}

TEST(ServiceActivationTest, RefusesAnotherFoldersSocketAndPublishesOnlyAnExistingOne) {
  Folders folders;
  auto options = folders.options(/*keepToken=*/true);
  const int other = listeningSocket(folders.directory.file("c/b0123456789abcdef"));
  ASSERT_GE(other, 0);
  options.listenFd = other;
  try {
    service::ServiceHost(options).start();
    ADD_FAILURE() << "another folder's socket was served";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("--socket-id"), std::string::npos) << error.what();
  }
  ::close(other);
  auto publish = folders.options(/*keepToken=*/true);
  publish.publishOnly = true;
  EXPECT_THROW(service::ServiceHost(publish).start(), std::runtime_error) << "no socket of the folder exists";
  EXPECT_NE(::access((publish.resource + "/connection.json").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velmora::testing
