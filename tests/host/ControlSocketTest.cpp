// lumatrove's control socket: the line protocol's round trips and refusals, and the server
// against real peers (this user, another user, silent and slow ones, a second server).
#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "host/control/ControlClient.h"
#include "host/control/ControlProtocol.h"
#include "host/control/ControlServer.h"
#include "platform/Logger.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns the text of the std::invalid_argument that body throws, or an empty string when it
// returns normally. Exceptions of other types pass through and fail the test.
std::string invalidArgumentOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(ControlProtocolTest, RequestsAndAnswersSurviveTheirLine) {
  // The fields are command, id, url and as, in that order; std::nullopt stands for a field that is
  // absent, which has to come back absent and not as an empty string.
  const std::vector<ControlRequest> requests = {
      {"add", std::nullopt, "https://example.org/alice/tools.git", "alice/tools"},
      {"add", std::nullopt, "/srv/git/x.git", std::nullopt},
      {"remove", "alice/tools", std::nullopt, std::nullopt},
      {"list", std::nullopt, std::nullopt, std::nullopt},
      {"status", std::nullopt, std::nullopt, std::nullopt},
      {"status", "a.b/c_d-e", std::nullopt, std::nullopt},
      {"keep", "o/n", std::nullopt, std::nullopt},
      {"free", "o/n", std::nullopt, std::nullopt},
      {"refresh", "o/n", std::nullopt, std::nullopt},
      {"prepare", "o/n", std::nullopt, std::nullopt},
      {"url", std::nullopt, "velmora://action?repo=o/n&action=keep", std::nullopt},
      {"stop", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& request : requests) {
    const std::string line = request.encode();
    // A newline ends a message on the socket, so one inside the encoded text would cut the request
    // in two.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const ControlRequest back = ControlRequest::decode(line);
    EXPECT_EQ(back.command, request.command) << line;
    EXPECT_EQ(back.id, request.id) << line;
    EXPECT_EQ(back.url, request.url) << line;
    EXPECT_EQ(back.as, request.as) << line;
    // The line as it travels, newline included.
    EXPECT_EQ(ControlRequest::decode(line + "\n").command, request.command);
  }

  // Chosen for what could get lost on the way: a newline inside a message, which must travel
  // escaped, quotes, a tab and non-ASCII text, absent data, and a byte count too large for 32
  // bits.
  const std::vector<ControlAnswer> answers = {
      {true, "", nullptr},
      {false, "no repository o/n\nlumatrove list shows them", nullptr},
      {true, "\xc3\xa9t\xc3\xa9 \"quoted\" \t tab", nlohmann::json{{"repositories", nlohmann::json::array()}}},
      {true, "one", nlohmann::json{{"id", "o/n"}, {"downloadedBytes", 12345678901234}, {"pinned", true}}},
  };
  for (const auto& answer : answers) {
    const std::string line = answer.encode();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const ControlAnswer back = ControlAnswer::decode(line);
    EXPECT_EQ(back.ok, answer.ok);
    EXPECT_EQ(back.message, answer.message);
    EXPECT_EQ(back.data, answer.data);
  }
}

TEST(ControlProtocolTest, MalformedRequestLinesAreRefusedSayingWhy) {
  // The url value alone fills the limit, so the JSON around it takes the line over. It is
  // otherwise a well-formed add request, which leaves its length as the only reason to refuse it.
  const std::string huge = "{\"command\":\"add\",\"url\":\"" + std::string(kMaximumControlLineBytes, 'x') + "\"}";
  const struct {
    std::string line;
    // A part of the expected message, not the whole of it, so the wording around it may change.
    std::string because;
  } cases[] = {
      {"", "not JSON"},
      {"keep o/n", "not JSON"},
      {"{\"command\":\"keep\",\"id\":\"o/n\"", "not JSON"},
      {"[\"keep\"]", "not a JSON object"},
      {"\"keep\"", "not a JSON object"},
      {"{}", "no \"command\""},
      {"{\"command\":5}", "\"command\" must be a string"},
      {"{\"command\":\"fly\"}", "unknown command \"fly\""},
      {"{\"command\":\"KEEP\",\"id\":\"o/n\"}", "unknown command \"KEEP\""},
      {"{\"command\":\"keep\"}", "keep needs an \"id\""},
      {"{\"command\":\"remove\"}", "remove needs an \"id\""},
      {"{\"command\":\"keep\",\"id\":7}", "\"id\" must be a string"},
      {"{\"command\":\"keep\",\"id\":null}", "\"id\" must be a string"},
      {"{\"command\":\"keep\",\"id\":[\"o/n\"]}", "\"id\" must be a string"},
      {"{\"command\":\"keep\",\"id\":\"\"}", "\"id\" is empty"},
      {"{\"command\":\"add\"}", "add needs a \"url\""},
      {"{\"command\":\"url\"}", "url needs a \"url\""},
      {"{\"command\":\"url\",\"url\":true}", "\"url\" must be a string"},
      {"{\"command\":\"add\",\"url\":\"u\",\"as\":1}", "\"as\" must be a string"},
      {"{\"command\":\"list\",\"id\":\"o/n\"}", "list takes no \"id\""},
      {"{\"command\":\"keep\",\"id\":\"o/n\",\"url\":\"u\"}", "keep takes no \"url\""},
      {"{\"command\":\"url\",\"url\":\"u\",\"as\":\"o/n\"}", "url takes no \"as\""},
      {"{\"command\":\"keep\",\"id\":\"o/n\",\"force\":true}", "unknown field \"force\""},
      {"{\"command\":\"keep\",\"id\":\"o/n\"}\n{\"command\":\"stop\"}", "more than one line"},
      {"{\"command\":\"keep\",\"id\":\"o/\xff\"}", "not JSON"},
      {huge, "longer than"},
  };
  for (const auto& c : cases) {
    const std::string message = invalidArgumentOf([&] { ControlRequest::decode(c.line); });
    // A line that is wrongly accepted gives an empty message, in which none of the reasons can be
    // found, so it fails here as well.
    EXPECT_NE(message.find(c.because), std::string::npos)
        << "line " << c.line.substr(0, 80) << " gave \"" << message << "\", expected it to say " << c.because;
  }
}

TEST(ControlProtocolTest, MalformedAnswersAreRefused) {
  // Each line breaks one rule: a field missing, "ok" as a string or a number instead of a boolean,
  // a message that is not a string, an extra field, JSON that is no object, and text that is no
  // JSON.
  for (const char* line : {"{\"message\":\"x\"}", "{\"ok\":true}", "{\"ok\":\"yes\",\"message\":\"x\"}",
                           "{\"ok\":1,\"message\":\"x\"}", "{\"ok\":true,\"message\":3}",
                           "{\"ok\":true,\"message\":\"x\",\"more\":1}", "true", "nonsense"}) {
    EXPECT_FALSE(invalidArgumentOf([&] { ControlAnswer::decode(line); }).empty()) << line;
  }
}

// A server in a fresh folder, with a handler that records what it was asked.
class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is shared through the static Logger, so the earlier one is kept and put back in
    // TearDown(); otherwise later tests would go on logging into this fixture's sink.
    previousSink_ = Logger::setSink(logs_);
  }
  void TearDown() override { Logger::setSink(previousSink_); }

  std::string socketPath() const { return dir_.file("run/lumatrove/control.sock"); }

  // Without a handler, the server gets one that records the request and answers "did " and the
  // command, so keep yields "did keep". What start() throws reaches the caller, and the server is
  // destroyed on the way out.
  std::unique_ptr<ControlServer> startServer(ControlServer::Handler handler = {}) {
    if (!handler) {
      handler = [this](const ControlRequest& request) {
        // Handlers can run at the same time on the server's side while the test reads the count,
        // so requests_ is guarded by lock_.
        std::lock_guard guard(lock_);
        requests_.push_back(request);
        return ControlAnswer{true, "did " + request.command, nullptr};
      };
    }
    auto server = std::make_unique<ControlServer>(socketPath(), std::move(handler));
    server->start();
    return server;
  }

  size_t requestCount() {
    std::lock_guard guard(lock_);
    return requests_.size();
  }

  // A raw connection to the socket, for peers that misbehave.
  int connectRaw() const {
    // The caller owns the returned descriptor and has to close it; -1 means the connection failed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds. The structure is zeroed above, so the
    // path stays terminated even if it fills that space.
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Waits up to `bound` for the peer to close fd; returns how long it took, or nothing.
  static std::optional<Clock::duration> timeUntilClosed(int fd, Clock::time_point since, Clock::duration bound) {
    char buffer[256];
    while (Clock::now() - since < bound) {
      pollfd entry{fd, POLLIN, 0};
      // Polls in slices of 100 ms so that the bound is looked at again between them; the wait can
      // overrun it by about one slice.
      if (::poll(&entry, 1, 100) > 0) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero is an orderly close. A reset counts too: Linux reports one when the peer closes
        // while bytes we sent are still unread, as can happen with the trickling peer.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return Clock::now() - since;
        if (got > 0) return std::nullopt;  // an answer: not what a dropped peer gets
      }
    }
    return std::nullopt;
  }

  testing::TemporaryDirectory dir_;
  std::shared_ptr<CapturingLogSink> logs_ = std::make_shared<CapturingLogSink>();
  std::shared_ptr<LogSink> previousSink_;
  std::mutex lock_;
  std::vector<ControlRequest> requests_;
};

TEST_F(ControlServerTest, AnswersThisUserInAPrivateSocketAndRemovesItAtStop) {
  auto server = startServer();
  struct stat folder {}, socket {};
  ASSERT_EQ(::stat(dir_.file("run/lumatrove").c_str(), &folder), 0);
  ASSERT_EQ(::stat(socketPath().c_str(), &socket), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so
  // an unexpected special bit fails the comparison too.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(socket.st_mode & 07777, 0600u);

  auto answer = ControlClient::send(socketPath(), {"keep", "o/n", std::nullopt, std::nullopt}, 5s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->message, "did keep");
  ASSERT_EQ(requestCount(), 1u);
  EXPECT_EQ(requests_[0].id, "o/n");

  // A line the protocol refuses is answered with why, and the handler never sees it.
  int raw = connectRaw();
  ASSERT_GE(raw, 0);
  const std::string bad = "{\"command\":\"fly\"}\n";
  ASSERT_EQ(::write(raw, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  std::string reply(4096, '\0');
  pollfd entry{raw, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  // read() returns -1 on an error; the max turns that into an empty reply instead of a huge size.
  reply.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(raw, reply.data(), reply.size()))));
  ::close(raw);
  ControlAnswer refused = ControlAnswer::decode(reply);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("unknown command \"fly\""), std::string::npos) << refused.message;
  // Still the one request from the keep above: the refused line was not handed on.
  EXPECT_EQ(requestCount(), 1u);

  // A line over the limit is answered with why, without waiting for its end.
  raw = connectRaw();
  ASSERT_GE(raw, 0);
  // Sends from its own thread because send() can block once the socket buffers are full, while
  // this thread has to be free to read the answer. No newline is ever sent, so only the length can
  // trigger the reply.
  std::thread flood([raw] {
    const std::string chunk(65536, 'x');
    for (size_t sent = 0; sent <= kMaximumControlLineBytes + chunk.size();) {
      // With MSG_NOSIGNAL, a connection the server has already closed makes send() fail and ends
      // the loop, instead of killing the test with SIGPIPE.
      ssize_t n = ::send(raw, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::string tooLong;
  // Reads one byte at a time up to the newline. The comma expression sets up the pollfd afresh for
  // each byte; five seconds of silence, a close or an error ends the loop as well.
  for (char c; (entry = {raw, POLLIN, 0}, ::poll(&entry, 1, 5000)) == 1 && ::read(raw, &c, 1) == 1 && c != '\n';) {
    tooLong += c;
  }
  // The thread is joined before the descriptor is closed, so it cannot send on a number that has
  // since been given to something else.
  flood.join();
  ::close(raw);
  EXPECT_NE(tooLong.find("longer than"), std::string::npos) << tooLong.substr(0, 200);
  EXPECT_EQ(requestCount(), 1u);

  server->stop();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  // With nobody listening, the client returns an empty optional, not an answer with ok false.
  EXPECT_FALSE(ControlClient::send(socketPath(), {"list", {}, {}, {}}, 2s)) << "no host after stop";
}

TEST_F(ControlServerTest, PeerOfAnotherUserIsClosedUnansweredAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // getpwnam() returns a pointer to storage that later lookups may overwrite, so the two ids are
  // copied out.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  auto server = startServer();
  // Let the other user reach the socket at all, so that only the server's own check stands
  // in its way.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.file("run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.file("run/lumatrove").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);

  // The line and the address are built before the fork because building them may allocate. In the
  // child, the allocator's lock could be held by a thread that does not exist there.
  const std::string line = ControlRequest{"stop", {}, {}, {}}.encode() + "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code, since a gtest failure recorded there would be lost to
  // the parent. It changes its group before its user: once it is no longer root, it may not change
  // the group.
  if (child == 0) {
    // Only system calls from here: the parent has threads.
    if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // The result is ignored because the server may already have closed the connection; the receive
    // below decides.
    [[maybe_unused]] ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) ::_exit(12);  // neither an answer nor a close
    char buffer[64];
    // Zero is a plain close and a negative result a reset, possible when the server closes without
    // reading our line. Both count as unanswered.
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ::_exit(got <= 0 ? 0 : 13);  // 0: closed without a byte of answer
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not become nobody or connect; 12: no close; 13: answered";
  EXPECT_EQ(requestCount(), 0u);
  EXPECT_TRUE(logs_->contains("control connection refused: peer uid " + std::to_string(uid))) << ::testing::PrintToString(logs_->messages());
  // This user is still answered.
  auto answer = ControlClient::send(socketPath(), {"list", {}, {}, {}}, 5s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
}

TEST_F(ControlServerTest, LiveSocketRefusesASecondServerAndAStaleOneIsReplaced) {
  {
    auto first = startServer();
    // Constructing a second server on the same path is allowed; the refusal comes from start().
    ControlServer second(socketPath(), [](const ControlRequest&) { return ControlAnswer{true, "second", nullptr}; });
    try {
      second.start();
      ADD_FAILURE() << "a second server started on a live socket";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("lumatrove is already running"), std::string::npos) << error.what();
    }
    auto answer = ControlClient::send(socketPath(), {"list", {}, {}, {}}, 5s);
    ASSERT_TRUE(answer);
    // The two handlers answer differently, "did list" against "second", so the text shows which
    // server owns the socket.
    EXPECT_EQ(answer->message, "did list") << "the first server keeps its socket";
  }

  // Another process listening at the path (no lock of ours held) is live too.
  std::filesystem::create_directories(dir_.file("run/lumatrove"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
  int foreign = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind() fails if the path exists, so this also relies on the first server having removed its
  // socket file when the block above ended.
  ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(foreign, 4), 0);
  EXPECT_THROW(startServer(), std::runtime_error);
  // Once it is gone, its file is stale: the next server replaces it.
  ::close(foreign);
  // Closing a Unix socket does not remove its file. What is left refuses connections, and that is
  // what the next start has to recognise as stale.
  ASSERT_TRUE(std::filesystem::exists(socketPath()));
  auto replacing = startServer();
  auto answer = ControlClient::send(socketPath(), {"status", "o/n", {}, {}}, 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, "did status");
  // stop() removes the socket file, so the write below creates an ordinary file at that path.
  replacing->stop();

  // A file that is not a socket is not taken for a stale one.
  { std::ofstream(socketPath()) << "mine"; }
  try {
    startServer();
    ADD_FAILURE() << "started over a regular file";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not a socket"), std::string::npos) << error.what();
  }
}

TEST_F(ControlServerTest, SilentAndSlowPeersAreDroppedWithinTheBoundWhileOthersAreAnswered) {
  auto server = startServer();
  // Taken before both connections are made, so the times measured from it can only be slightly
  // longer than what the server allowed.
  const auto since = Clock::now();
  int silent = connectRaw();
  int trickling = connectRaw();
  ASSERT_GE(silent, 0);
  ASSERT_GE(trickling, 0);
  // A byte every 300 ms, never a newline: the bound counts from the connection, not from
  // the last byte.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // MSG_DONTWAIT keeps the thread from blocking in send(), and MSG_NOSIGNAL lets it run on
      // harmlessly after the server has dropped the connection, until done is set.
      [[maybe_unused]] ssize_t sent = ::send(trickling, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(300ms);
    }
  });

  const auto asked = Clock::now();
  auto answer = ControlClient::send(socketPath(), {"list", {}, {}, {}}, 5s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_LT(Clock::now() - asked, 1s) << "answered only after the silent peers";

  // The 9 s bound lies above the 7 s checked below, so a peer dropped too late still yields a time
  // to compare instead of nothing.
  auto silentClosed = timeUntilClosed(silent, since, 9s);
  // Watched only after the silent peer is gone, so this is the time the close was noticed, which
  // may be later than when it happened.
  auto tricklingClosed = timeUntilClosed(trickling, since, 9s);
  // The sender has to finish before its descriptor is closed, or it could write to a number that
  // is in use again.
  done = true;
  trickle.join();
  ::close(silent);
  ::close(trickling);
  ASSERT_TRUE(silentClosed) << "the silent peer was not dropped";
  ASSERT_TRUE(tricklingClosed) << "the trickling peer was not dropped";
  // The lower bound matters too: a server that dropped quiet peers at once would pass the upper
  // bounds.
  EXPECT_GE(*silentClosed, 4500ms);
  EXPECT_LT(*silentClosed, 7s);
  EXPECT_LT(*tricklingClosed, 7s);
  // Only the list request got through; the bytes of the trickling peer never became a request.
  EXPECT_EQ(requestCount(), 1u);
}

TEST_F(ControlServerTest, HandlersRunTogetherUpToABoundBeyondWhichPeersAreToldItIsBusy) {
  std::mutex m;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  // The handler captures the locals above by reference, so they are declared before the server and
  // outlive it.
  auto server = startServer([&](const ControlRequest&) {
    std::unique_lock guard(m);
    inside++;
    changed.notify_all();
    // The 20 s limit keeps a failed test from leaving the handlers blocked forever; in a good run,
    // release ends the wait.
    changed.wait_for(guard, 20s, [&] { return release; });
    return ControlAnswer{true, "done", nullptr};
  });

  // Has to match the server's own bound. With 15 held, the extra peer would find a free place and
  // not be told it is busy; with 17, one of them would be turned away and inside would never reach
  // the number.
  constexpr int kHeld = 16;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kHeld; i++) {
    clients.emplace_back([&] {
      // 30 s outlasts the handlers' 20 s, so no client gives up while its handler is still being
      // held.
      auto answer = ControlClient::send(socketPath(), {"list", {}, {}, {}}, 30s);
      if (answer && answer->ok) answered++;
    });
  }
  {
    std::unique_lock guard(m);
    // inside is never lowered and no handler is released yet, so reaching 16 means that 16
    // handlers are running at the same moment.
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return inside == kHeld; })) << "only " << inside << " ran at once";
  }
  // Every place is taken: the next peer hears so at once instead of waiting.
  const auto asked = Clock::now();
  auto busy = ControlClient::send(socketPath(), {"list", {}, {}, {}}, 5s);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->ok);
  EXPECT_NE(busy->message.find("busy"), std::string::npos) << busy->message;
  // Well under the client's 5 s, so an answer that came only after queueing for a place does not
  // pass.
  EXPECT_LT(Clock::now() - asked, 2s);
  {
    std::lock_guard guard(m);
    release = true;
  }
  changed.notify_all();
  for (auto& client : clients) client.join();
  // Read after the joins, when the count is final. The busy answer is not in it, as it was asked
  // for outside these threads.
  EXPECT_EQ(answered, kHeld);
}

TEST_F(ControlServerTest, StopCutsPeersStillSendingAndReturnsPromptly) {
  auto server = startServer();
  int silent = connectRaw();
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(100ms);  // accepted and waiting for its line
  const auto stopping = Clock::now();
  server->stop();
  // Two seconds is less than the 4.5 s a silent peer is granted at the least, so a stop() that sat
  // out that time would fail here.
  EXPECT_LT(Clock::now() - stopping, 2s);
  // The close can still be read from our end after the server has stopped, and its time counts
  // from the call to stop().
  EXPECT_TRUE(timeUntilClosed(silent, stopping, 2s)) << "the silent peer outlived stop()";
  ::close(silent);
}

}  // namespace
}  // namespace velmora::host
