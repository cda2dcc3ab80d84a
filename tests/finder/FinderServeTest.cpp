// velmora-finder serve over its real socket: sessions of the line protocol as a file
// manager's extension speaks it, several clients at once, clients that stop reading or
// send what they must not, peers of other users, and how the service finds its socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/finder/FinderServeSupport.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

using testing::LineClient;
using testing::ServeProcess;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What each badge says in words, sent once after the greeting: the texts a file manager's
// column shows next to the emblem.
const std::vector<std::string> kLabelLines = {
    "label\tvirtual\tAvailable on demand",      "label\tready\tAvailable on demand",
    "label\tlocal\tLocal checkout",             "label\tpinned\tKept downloaded",
    "label\tdownloading\tDownloading repository", "label\terror\tLumatrove needs attention",
    "label\tdownloading-0\tDownloading: 0%",     "label\tdownloading-1\tDownloading: 10%",
    "label\tdownloading-2\tDownloading: 20%",    "label\tdownloading-3\tDownloading: 30%",
    "label\tdownloading-4\tDownloading: 40%",    "label\tdownloading-5\tDownloading: 50%",
    "label\tdownloading-6\tDownloading: 60%",    "label\tdownloading-7\tDownloading: 70%",
    "label\tdownloading-8\tDownloading: 80%",    "label\tdownloading-9\tDownloading: 90%",
    "label\tdownloading-10\tCreating local checkout",
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(testing::kFinderBinary)) << "build velmora-finder first";
    for (const char* d : {"m/alice/tools/src", "m/bob/web", "v/carol/docs", "home", "data"}) {
      std::filesystem::create_directories(dir_.file(d));
    }
    writeStatus("ready", "ready", true);
    ASSERT_EQ(testing::runToEnd({testing::kFinderApp + "/Contents/MacOS/velmora-register"}, environment()), 0);
  }

  // The service stops cleanly; under a sanitizer, a report makes this fail too.
  void TearDown() override {
    if (server_) {
      auto status = server_->stop();
      EXPECT_EQ(status, std::optional<int>(0)) << slurp(dir_.file("serve.log"));
    }
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + dir_.file("home"), "XDG_DATA_HOME=" + dir_.file("data"),
            "VELMORA_ACTION_LOG=" + dir_.file("actions.log"), "PATH=/usr/bin:/bin"};
  }

  // Replaced in one rename, as the host application writes it.
  void writeStatus(const std::string& alice, const std::string& bob, bool carolPinned) {
    std::ofstream(dir_.file("tmp.json"), std::ios::trunc)
        << R"({"mountRoot": ")" << dir_.file("m") << R"(", "virtualRoot": ")" << dir_.file("v")
        << R"(", "repositories": [)"
        << R"({"id": "alice/tools", "state": ")" << alice << R"(", "pinned": false},)"
        << R"({"id": "bob/web", "state": ")" << bob << R"(", "pinned": false},)"
        << R"({"id": "carol/docs", "state": "available", "pinned": )" << (carolPinned ? "true" : "false") << "}]}";
    std::filesystem::rename(dir_.file("tmp.json"), dir_.file("status.json"));
  }

  void startServer() {
    server_ = std::make_unique<ServeProcess>(
        std::vector<std::string>{"--status", dir_.file("status.json"), "serve", "--socket", socketPath()}, environment(),
        dir_.file("serve.log"));
    ASSERT_TRUE(server_->waitUntilListening(socketPath())) << slurp(dir_.file("serve.log"));
  }

  std::string socketPath() const { return dir_.file("s.sock"); }

  // "$" stands for the temporary directory.
  std::string expand(std::string text) const {
    for (std::size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, dir_.path());
    return text;
  }

  // The next line must be `expected`.
  void expectLine(LineClient& client, const std::string& expected) {
    auto line = client.readLine();
    ASSERT_TRUE(line) << "no line, expected: " << expected << "\nservice log:\n" << slurp(dir_.file("serve.log"));
    EXPECT_EQ(*line, expected);
  }

  void expectLines(LineClient& client, const std::vector<std::string>& expected) {
    for (const auto& line : expected) ASSERT_NO_FATAL_FAILURE(expectLine(client, expand(line)));
  }

  // Observations begin and end on the service's worker, in order with actions: once an
  // action's answer is back, every observation asked before it has taken effect.
  void waitForWorker(LineClient& client) {
    ASSERT_TRUE(client.sendLine("action\tsync:\t/"));
    expectLine(client, "done\tsync:\t/\trefused\tthe item is in no repository that takes actions");
  }

  // The greeting and the directory set of this fixture's status file.
  void greet(LineClient& client) {
    ASSERT_TRUE(client.connected());
    std::vector<std::string> expected = {"VELMORA-FINDER 1"};
    expected.insert(expected.end(), kLabelLines.begin(), kLabelLines.end());
    expected.insert(expected.end(), {"directories\t2", "directory\t" + dir_.file("m"), "directory\t" + dir_.file("v")});
    EXPECT_EQ(client.greet(), expected);
  }

  testing::TemporaryDirectory dir_;
  std::unique_ptr<ServeProcess> server_;
};

// Menus of this fixture, by the states written.
const std::vector<std::string> kAliceReadyMenu = {
    "menu\t$/m/alice/tools\tLumatrove\t4", "item\ton\tkeepDownloaded:\tKeep Downloaded",
    "item\ton\tfreeUpSpace:\tFree Up Space", "item\tseparator\t\t", "item\ton\trefreshRepository:\tRefresh Repository"};
const std::vector<std::string> kAliceFailedMenu = {
    "menu\t$/m/alice/tools\tLumatrove\t4", "item\ton\tkeepDownloaded:\tKeep Downloaded",
    "item\toff\tfreeUpSpace:\tFree Up Space", "item\tseparator\t\t", "item\ton\trefreshRepository:\tRefresh Repository"};
const std::vector<std::string> kCarolPinnedMenu = {
    "menu\t$/v/carol/docs\tLumatrove\t4", "item\toff\tkeepDownloaded:\tKeep Downloaded",
    "item\ton\tfreeUpSpace:\tFree Up Space", "item\tseparator\t\t", "item\ton\trefreshRepository:\tRefresh Repository"};
const std::vector<std::string> kCarolUnpinnedMenu = {
    "menu\t$/v/carol/docs\tLumatrove\t4", "item\ton\tkeepDownloaded:\tKeep Downloaded",
    "item\ton\tfreeUpSpace:\tFree Up Space", "item\tseparator\t\t", "item\ton\trefreshRepository:\tRefresh Repository"};

// A session is a list of steps: "> line" is sent, "< line" must be the next line pushed,
// "= alice bob carol" rewrites the status file (the two states, then whether carol is
// pinned), "@menu" expands to a menu's lines. "$" is the temporary directory.
struct Session {
  std::string name;
  std::vector<std::string> steps;
  std::string actionsLog;  // what the URL handler recorded by the end
};

std::vector<std::string> expect(const std::vector<std::string>& lines) {
  std::vector<std::string> steps;
  for (const auto& line : lines) steps.push_back("< " + line);
  return steps;
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(ServeTest, Sessions) {
  const std::vector<std::string> greeting = join({{"> VELMORA-FINDER 1", "< VELMORA-FINDER 1"}, expect(kLabelLines),
                                                  {"< directories\t2", "< directory\t$/m", "< directory\t$/v"}});
  // Observations take effect on the service's worker, in order with actions.
  const std::vector<std::string> sync = {"> action\tsync:\t/", "< done\tsync:\t/\trefused\tthe item is in no repository that takes actions"};
  const std::vector<Session> sessions = {
      {"badges, menus and actions answer in order",
       join({greeting,
             {"> observe\t$/m", "> badge\t$/m/alice/tools", "< badge\t$/m/alice/tools\tready",
              "> badge\t$/m/alice/tools/src", "< badge\t$/m/alice/tools/src\tready",
              // Not a repository, and outside every root: one empty answer each.
              "> badge\t$/m/alice", "< badge\t$/m/alice\t", "> badge\t/elsewhere", "< badge\t/elsewhere\t",
              "> menu\t$/m/alice/tools"},
             expect(kAliceReadyMenu),
             {"> menu\t$/m/alice", "< menu\t$/m/alice\t\t0",
              "> action\tkeepDownloaded:\t$/m/alice/tools", "< done\tkeepDownloaded:\t$/m/alice/tools\tok",
              // Carol is kept downloaded already: the item is off.
              "> action\tkeepDownloaded:\t$/v/carol/docs", "< done\tkeepDownloaded:\t$/v/carol/docs\trefused\t"
              "\"Keep Downloaded\" is off for the repository in its present state",
              "> action\tnoSuchAction:\t$/m/alice/tools", "< done\tnoSuchAction:\t$/m/alice/tools\trefused\tthe item's menu has no action noSuchAction:",
              "> action\trefreshRepository:\t$/m/alice", "< done\trefreshRepository:\t$/m/alice\trefused\tthe item is in no repository that takes actions",
              "> action\tfreeUpSpace:\t$/m/bob/web", "< done\tfreeUpSpace:\t$/m/bob/web\tok"}}),
       "velmora://action?repo=alice/tools&action=keep\nvelmora://action?repo=bob/web&action=free\n"},
      {"a status change re-badges what changed and re-sends changed menus",
       join({greeting,
             {"> observe\t$/m"}, sync,
             {"> badge\t$/m/alice/tools", "< badge\t$/m/alice/tools\tready", "> badge\t$/m/bob/web",
              "< badge\t$/m/bob/web\tready", "> menu\t$/m/alice/tools"},
             expect(kAliceReadyMenu),
             // Bob's badge is the same: not sent again; the menu comes after the badges.
             {"= failed ready true", "< badge\t$/m/alice/tools\terror"}, expect(kAliceFailedMenu),
             {"> badge\t$/m/bob/web", "< badge\t$/m/bob/web\tready", "= ready ready true",
              "< badge\t$/m/alice/tools\tready"},
             expect(kAliceReadyMenu)}),
       ""},
      {"a directory given up is no longer re-badged, nor its menus re-sent",
       join({greeting,
             {"> observe\t$/m", "> observe\t$/v"}, sync,
             {"> badge\t$/m/alice/tools", "< badge\t$/m/alice/tools\tready",
              "> menu\t$/m/alice/tools"},
             expect(kAliceReadyMenu), {"> badge\t$/v/carol/docs", "< badge\t$/v/carol/docs\tpinned", "> menu\t$/v/carol/docs"},
             expect(kCarolPinnedMenu),
             // Observed twice, given up once: still shown.
             {"> observe\t$/m", "> unobserve\t$/m", "= failed ready true", "< badge\t$/m/alice/tools\terror"},
             expect(kAliceFailedMenu),
             // Given up for good: only carol's changes arrive.
             {"> unobserve\t$/m", "> unobserve\t$/nothing/observed"}, sync,
             {"= ready ready false",
              "< badge\t$/v/carol/docs\tready"},
             expect(kCarolUnpinnedMenu), {"> badge\t$/m/alice", "< badge\t$/m/alice\t"}}),
       ""},
  };
  startServer();
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.name);
    std::filesystem::remove(dir_.file("actions.log"));
    writeStatus("ready", "ready", true);
    LineClient client(socketPath());
    ASSERT_TRUE(client.connected());
    for (const auto& raw : session.steps) {
      const std::string step = expand(raw);
      SCOPED_TRACE(step);
      if (step.starts_with("> ")) {
        ASSERT_TRUE(client.sendLine(step.substr(2)));
      } else if (step.starts_with("< ")) {
        ASSERT_NO_FATAL_FAILURE(expectLine(client, step.substr(2)));
      } else if (step.starts_with("= ")) {
        std::istringstream words(step.substr(2));
        std::string alice, bob, carol;
        words >> alice >> bob >> carol;
        writeStatus(alice, bob, carol == "true");
      }
    }
    // The handler runs after `done ok`; wait (bounded) for what it records.
    // Handlers run side by side: their lines are compared in order of their text.
    auto sortedLines = [](const std::string& text) {
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sortedLines(slurp(dir_.file("actions.log"))) != sortedLines(session.actionsLog) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(sortedLines(slurp(dir_.file("actions.log"))), sortedLines(session.actionsLog));
  }
}

// An observation lasts while any client shows the directory, and ends with the last one,
// also when that one simply disconnects.
TEST_F(ServeTest, ObservationsAreCountedAcrossClients) {
  startServer();
  LineClient a(socketPath());
  LineClient b(socketPath());
  greet(a);
  greet(b);
  ASSERT_TRUE(a.sendLine(expand("observe\t$/m")) && a.sendLine(expand("badge\t$/m/alice/tools")));
  expectLine(a, expand("badge\t$/m/alice/tools\tready"));
  ASSERT_TRUE(b.sendLine(expand("observe\t$/m")) && b.sendLine(expand("badge\t$/m/bob/web")));
  expectLine(b, expand("badge\t$/m/bob/web\tready"));
  ASSERT_TRUE(b.sendLine(expand("menu\t$/m/alice/tools")));
  expectLines(b, kAliceReadyMenu);
  waitForWorker(a);

  // Each client hears of the paths it asked about, and only those; B's menu comes after
  // every badge of the change.
  writeStatus("failed", "failed", true);
  expectLine(a, expand("badge\t$/m/alice/tools\terror"));
  expectLine(b, expand("badge\t$/m/bob/web\terror"));
  expectLines(b, kAliceFailedMenu);

  // A gives the directory up; B still shows it, so its paths are still re-badged, but A
  // hears nothing more of alice.
  ASSERT_TRUE(a.sendLine(expand("unobserve\t$/m")));
  waitForWorker(a);
  writeStatus("ready", "ready", true);
  expectLine(b, expand("badge\t$/m/bob/web\tready"));
  expectLines(b, kAliceReadyMenu);
  ASSERT_TRUE(a.sendLine(expand("badge\t$/m/alice")));
  expectLine(a, expand("badge\t$/m/alice\t"));

  // B goes away without a word: nobody shows the directory any more.
  ::shutdown(b.fd(), SHUT_RDWR);
  LineClient c(socketPath());
  greet(c);
  ASSERT_TRUE(c.sendLine(expand("badge\t$/m/bob/web")));
  expectLine(c, expand("badge\t$/m/bob/web\tready"));
  ASSERT_TRUE(c.sendLine(expand("observe\t$/v")) && c.sendLine(expand("badge\t$/v/carol/docs")));
  expectLine(c, expand("badge\t$/v/carol/docs\tpinned"));
  waitForWorker(c);
  writeStatus("failed", "failed", false);
  // Carol's re-badge arrives; bob's does not, as $/m is no longer observed.
  expectLine(c, expand("badge\t$/v/carol/docs\tready"));
  ASSERT_TRUE(c.sendLine(expand("badge\t$/m/alice")));
  expectLine(c, expand("badge\t$/m/alice\t"));
}

// A client that sends requests and never reads fills only its own queue: the others are
// answered meanwhile, and it is dropped once its unread output passes the bound.
TEST_F(ServeTest, AClientThatStopsReadingIsDroppedWithoutDelayingOthers) {
  startServer();
  LineClient stuck(socketPath());
  LineClient other(socketPath());
  greet(stuck);
  greet(other);
  ASSERT_TRUE(stuck.sendLine(expand("observe\t$/m")));
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += expand("badge\t$/m/alice/tools/file-" + std::to_string(i) + "\n");
  ASSERT_TRUE(stuck.send(flood));
  // The stuck client's answers wait in its socket and its queue; the other is answered.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(other.sendLine(expand("badge\t$/m/bob/web")));
    expectLine(other, expand("badge\t$/m/bob/web\tready"));
  }
  // Much more than socket buffers and the 64 KiB bound hold: the service gives up on it
  // (its writes then fail, which is what the stuck client sees).
  for (int batch = 0; batch < 100 && stuck.send(flood); ++batch) {
  }
  ASSERT_TRUE(other.sendLine(expand("menu\t$/m/alice")));
  expectLine(other, expand("menu\t$/m/alice\t\t0"));
  EXPECT_TRUE(stuck.waitForClose()) << "the stuck client was not dropped";
  ASSERT_TRUE(other.sendLine(expand("badge\t$/m/alice/tools")));
  expectLine(other, expand("badge\t$/m/alice/tools\tready"));
}

// Each refused line gets one error line, then the connection is closed; the service and
// its other clients go on.
TEST_F(ServeTest, RefusesMalformedLinesAndGoesOn) {
  struct Case {
    bool greetFirst;
    std::string sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {false, "badge\t$/m/alice/tools\n", "expected the greeting \"VELMORA-FINDER 1\" first"},
      {false, "VELMORA-FINDER 2\n", "unsupported protocol version 2; this service speaks 1"},
      {true, "VELMORA-FINDER 1\n", "greeting sent twice"},
      {true, "frobnicate\t/x\n", "unknown verb: frobnicate"},
      {true, "badge\tm/alice\n", "not an absolute path without control characters: m/alice"},
      {true, "badge\t$/m/a\x1b[2Jb\n", "not an absolute path without control characters: $/m/a [2Jb"},
      {true, "observe\n", "observe takes 1 field(s), got 0"},
      {true, "action\tkeepDownloaded:\n", "action takes 2 field(s), got 1"},
      // Too long: refused as soon as the bound is passed, newline or not.
      {true, "badge\t/" + std::string(9000, 'a'), "line too long (at most 8192 bytes)"},
      {false, std::string(9000, 'a') + "\n", "line too long (at most 8192 bytes)"},
  };
  startServer();
  LineClient bystander(socketPath());
  greet(bystander);
  ASSERT_TRUE(bystander.sendLine(expand("observe\t$/m")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 40));
    LineClient client(socketPath());
    if (c.greetFirst) greet(client);
    ASSERT_TRUE(client.send(expand(c.sent)));
    expectLine(client, "error\t" + expand(c.error));
    EXPECT_FALSE(client.readLine());
    EXPECT_TRUE(client.waitForClose());
  }
  ASSERT_TRUE(bystander.sendLine(expand("badge\t$/m/alice/tools")));
  expectLine(bystander, expand("badge\t$/m/alice/tools\tready"));
}

// The socket's mode keeps other users out; the service checks the peer all the same.
TEST_F(ServeTest, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  startServer();
  // Open the way to the socket, so that only the service's own check stands.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    LineClient stranger(socketPath());
    if (!stranger.connected()) ::_exit(11);
    stranger.sendLine("VELMORA-FINDER 1");
    auto line = stranger.readLine();
    if (!line || *line != "error\tpeer of another user refused") ::_exit(12);
    ::_exit(stranger.readLine() ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not change user, 11: could not connect, 12: no refusal, 13: "
                                       "not closed";
  LineClient own(socketPath());
  greet(own);
}

// Where the service listens: the default folder and modes, a socket systemd passes, a
// stale socket file replaced, a live one left alone.
TEST_F(ServeTest, FindsItsSocket) {
  const std::string status = dir_.file("status.json");
  auto log = [&] { return slurp(dir_.file("serve.log")); };

  {  // No runtime folder and no --socket: a clear refusal.
    ServeProcess serve({"--status", status, "serve"}, environment(), dir_.file("serve.log"));
    EXPECT_EQ(serve.waitForExit(), 1);
    EXPECT_NE(log().find("XDG_RUNTIME_DIR is not set"), std::string::npos) << log();
  }
  {  // The default place, private.
    std::filesystem::create_directories(dir_.file("run"));
    auto env = environment();
    env.push_back("XDG_RUNTIME_DIR=" + dir_.file("run"));
    ServeProcess serve({"--status", status, "serve"}, env, dir_.file("serve.log"));
    const std::string path = dir_.file("run/velmora/finder.sock");
    ASSERT_TRUE(serve.waitUntilListening(path)) << log();
    struct stat folder {}, socket {};
    ASSERT_EQ(::stat(dir_.file("run/velmora").c_str(), &folder), 0);
    ASSERT_EQ(::stat(path.c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));

    // A second service on the same socket leaves the first alone.
    ServeProcess second({"--status", status, "serve"}, env, dir_.file("second.log"));
    EXPECT_EQ(second.waitForExit(), 1);
    EXPECT_NE(slurp(dir_.file("second.log")).find("another velmora-finder serve holds"), std::string::npos);
    LineClient client(path);
    greet(client);
    EXPECT_EQ(serve.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file outlived its service";
  }
  {  // A stale socket file (nothing listens) is replaced.
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    startServer();
    LineClient client(socketPath());
    greet(client);
    EXPECT_EQ(server_->stop(), 0);
  }
  {  // A socket someone else listens on is never taken over.
    int live = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(live, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(live, 4), 0);
    ServeProcess serve({"--status", status, "serve", "--socket", socketPath()}, environment(), dir_.file("serve.log"));
    EXPECT_EQ(serve.waitForExit(), 1);
    EXPECT_NE(log().find("a server already answers at"), std::string::npos) << log();
    ::close(live);
    ::unlink(socketPath().c_str());
  }
  {  // Socket activation: descriptor 3, named by LISTEN_PID and LISTEN_FDS.
    const std::string path = dir_.file("activated.sock");
    int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    // The shell's own pid is the service's once it execs.
    ServeProcess serve({"-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" \"$@\"", testing::kFinderBinary, "--status",
                        status, "serve"},
                       environment(), dir_.file("serve.log"), listening, "/bin/sh");
    ::close(listening);
    LineClient client(path);
    greet(client);
    EXPECT_EQ(serve.stop(), 0) << log();
  }
}

TEST_F(ServeTest, WritesTheEmblemIcons) {
  ASSERT_EQ(testing::runToEnd({testing::kFinderBinary, "icons", dir_.file("icons")}, environment()), 0);
  std::vector<std::string> identifiers = {"virtual", "ready", "local", "pinned", "downloading", "error"};
  for (int step = 0; step <= 10; ++step) identifiers.push_back("downloading-" + std::to_string(step));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("icons"))) {
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, identifiers.size() * 5);
  for (const auto& identifier : identifiers) {
    SCOPED_TRACE(identifier);
    for (int size : {16, 24, 32, 48}) {
      const std::string folder = std::to_string(size) + "x" + std::to_string(size);
      std::ifstream png(dir_.file("icons/" + folder + "/emblems/emblem-velmora-" + identifier + ".png"), std::ios::binary);
      unsigned char header[24] = {};
      png.read(reinterpret_cast<char*>(header), sizeof header);
      ASSERT_EQ(std::string(reinterpret_cast<char*>(header) + 1, 3), "PNG") << folder;
      auto be32 = [&](int at) { return header[at] << 24 | header[at + 1] << 16 | header[at + 2] << 8 | header[at + 3]; };
      EXPECT_EQ(be32(16), size);
      EXPECT_EQ(be32(20), size);
    }
    const std::string svg = slurp(dir_.file("icons/scalable/emblems/emblem-velmora-" + identifier + ".svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 24 24\""), std::string::npos);
    EXPECT_NE(svg.find("<path"), std::string::npos) << "nothing drawn";
  }
}

// The user units as installed (the service naming this build's program) pass systemd's
// own checks.
TEST(ServeUnitsTest, PassSystemdVerification) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (!std::filesystem::exists(analyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TemporaryDirectory dir;
  std::filesystem::create_directories(dir.file("run"));
  std::filesystem::permissions(dir.file("run"), std::filesystem::perms::owner_all);
  const std::string units = std::string(VELMORA_SOURCE_DIR) + "/hosts/finder/systemd/";
  std::filesystem::copy_file(units + "velmora-finder.socket", dir.file("velmora-finder.socket"));
  std::string service = slurp(units + "velmora-finder.service.in");
  const std::string placeholder = "@VELMORA_BINDIR@";
  ASSERT_NE(service.find(placeholder), std::string::npos);
  service.replace(service.find(placeholder), placeholder.size(),
                  std::filesystem::path(testing::kFinderBinary).parent_path().string());
  std::ofstream(dir.file("velmora-finder.service")) << service;
  // Man pages may not be installed where the test runs: their check is left out. A value
  // systemd ignores is only a warning, so the output must be empty too.
  EXPECT_EQ(testing::runToEnd({analyze, "--user", "--man=no", "verify", dir.file("velmora-finder.socket"),
                               dir.file("velmora-finder.service")},
                              {"XDG_RUNTIME_DIR=" + dir.file("run"), "HOME=" + dir.path(), "PATH=/usr/bin:/bin"},
                              dir.file("verify.log")),
            0);
  EXPECT_EQ(slurp(dir.file("verify.log")), "");
}

}  // namespace
}  // namespace velmora
