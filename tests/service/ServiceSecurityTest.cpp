// What velmora-service does with callers it must not trust: requests without the token,
// names that try to leave the served directory, symbolic links, malformed HTTP and JSON,
// oversized bodies, stalled clients, and many clients at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/DarwinErrno.h"
#include "tests/service/ServiceProcess.h"

namespace velmora::testing {
namespace {

// Returns an empty string when the file cannot be opened, so a comparison with expected contents
// then fails.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// headers is pasted between fixed lines, so each header in it must bring its own \r\n. Connection:
// close matters because raw() reads until the service closes the connection.
std::string post(const std::string& headers, const std::string& body) {
  return "POST /v1/fs HTTP/1.1\r\nHost: localhost\r\n" + headers + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// -1 keeps a connection closed without an answer apart from any real error number. Otherwise the
// body must be JSON with an errno, or the parse throws and fails the test, so refusals are held to
// the reply format too.
int errnoOf(const RawAnswer& answer) {
  if (answer.closedWithoutAnswer) return -1;
  return nlohmann::json::parse(answer.body).at("errno").get<int>();
}

TEST(ServiceSecurityTest, EveryRequestNeedsTheBearerToken) {
  ServiceProcess service;
  std::string wrong = service.token();
  // Changes one character and keeps the length; picking 'b' when the character is already 'a'
  // ensures the token really differs.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string lookup = R"({"version":1,"op":"lookup","parent":1,"name":"x"})";
  struct Case {
    const char* what;
    std::string request;
  };
  // The last two requests are wrong in another way as well. They must still get 401, and not 404
  // or 413, which shows that the token is checked before the path and the body size.
  const Case cases[] = {
      {"no Authorization", post("", lookup)},
      {"wrong token of the right length", post("Authorization: Bearer " + wrong + "\r\n", lookup)},
      {"token prefix", post("Authorization: Bearer " + service.token().substr(0, 63) + "\r\n", lookup)},
      {"other scheme", post("Authorization: Basic " + service.token() + "\r\n", lookup)},
      {"token before a bad path", "GET /nowhere HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"token before an oversized body", "POST /v1/fs HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawAnswer answer = service.raw(c.request);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(errnoOf(answer), darwin::kEACCES);
  }
  // Nothing was created or referenced by the refused callers.
  EXPECT_EQ(service.stop().lookupReferences, 0u);
}

TEST(ServiceSecurityTest, MalformedRequestsAreAnsweredAndServiceKeepsServing) {
  ServiceProcess service;
  // Each case carries the valid token, so a refusal comes from the malformed part and not from a
  // 401.
  const std::string auth = service.authorization();
  struct Case {
    const char* what;
    std::string request;
    int status;
    int errorNumber;
  };
  // The limits are probed just past the edge: 65537 is 64 KiB plus one, and it is refused from the
  // header alone, as no body bytes follow. The mode 4294967296 is 2^32, which would become 0 if
  // cut to 32 bits. The repeated header is refused even though both copies are the same.
  const Case cases[] = {
      {"request line without version", "GET /v1/fs/read\r\n" + auth + "\r\n", 400, darwin::kEINVAL},
      {"header without colon", "POST /v1/fs HTTP/1.1\r\nBogus\r\n" + auth + "\r\n", 400, darwin::kEINVAL},
      {"repeated header", "POST /v1/fs HTTP/1.1\r\n" + auth + auth + "\r\n", 400, darwin::kEINVAL},
      {"byte 0x80 in the head", "POST /v1/fs HTTP/1.1\r\nX: \x80\r\n" + auth + "\r\n", 400, darwin::kEINVAL},
      {"unknown path", "POST /v1/other HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n", 404, darwin::kEINVAL},
      {"wrong method", "GET /v1/fs HTTP/1.1\r\n" + auth + "\r\n", 405, darwin::kEINVAL},
      {"chunked body", "POST /v1/fs HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       darwin::kEINVAL},
      {"body over the limit", "POST /v1/fs HTTP/1.1\r\n" + auth + "Content-Length: 65537\r\n\r\n", 413,
       darwin::kE2BIG},
      {"no length", "PUT /v1/fs/write?inode=1&handle=1&offset=0 HTTP/1.1\r\n" + auth + "\r\n", 411,
       darwin::kEINVAL},
      {"signed length", "POST /v1/fs HTTP/1.1\r\n" + auth + "Content-Length: +2\r\n\r\n{}", 400, darwin::kEINVAL},
      {"not JSON", post(auth, "{version:1}"), 400, darwin::kEINVAL},
      {"trailing bytes", post(auth, R"({"version":1,"op":"statfs"} x)"), 400, darwin::kEINVAL},
      {"version 2", post(auth, R"({"version":2,"op":"statfs"})"), 400, darwin::kEINVAL},
      {"no op", post(auth, R"({"version":1})"), 400, darwin::kEINVAL},
      {"repeated key", post(auth, R"({"version":1,"op":"getattr","inode":1,"inode":2})"), 400, darwin::kEINVAL},
      {"negative inode", post(auth, R"({"version":1,"op":"getattr","inode":-1})"), 400, darwin::kEINVAL},
      {"fractional inode", post(auth, R"({"version":1,"op":"getattr","inode":1.0})"), 400, darwin::kEINVAL},
      {"mode past 32 bits",
       post(auth, R"({"version":1,"op":"mkdir","parent":1,"name":"m","mode":4294967296})"), 400, darwin::kEINVAL},
      {"string inode", post(auth, R"({"version":1,"op":"getattr","inode":"1"})"), 400, darwin::kEINVAL},
      {"unknown query key", "GET /v1/fs/read?inode=1&handle=1&offset=0&size=1&x=1 HTTP/1.1\r\n" + auth + "\r\n", 400,
       darwin::kEINVAL},
      {"leading zero in query", "GET /v1/fs/read?inode=01&handle=1&offset=0&size=1 HTTP/1.1\r\n" + auth + "\r\n",
       400, darwin::kEINVAL},
      {"bad percent escape", "GET /v1/fs/xattr?inode=1&name=a%G1 HTTP/1.1\r\n" + auth + "\r\n", 400,
       darwin::kEINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RawAnswer answer = service.raw(c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(errnoOf(answer), c.errorNumber);
  }
  // A head that never ends within 16 KiB is refused without waiting for more.
  const RawAnswer huge = service.raw("POST /v1/fs HTTP/1.1\r\nX: " + std::string(20000, 'a'));
  EXPECT_EQ(huge.status, 431);

  // Inode 1 is the served root, which these tests also use as the parent of top-level names.
  EXPECT_TRUE(service.call(inodeRequest("getattr", 1)).node) << "still serving";
  struct stat st {};
  // "m" is the directory that the refused mkdir with the oversized mode would have made.
  EXPECT_NE(::lstat((service.root() + "/m").c_str(), &st), 0);
}

// Each bad name goes through every operation in the loop and through rename, and each must give
// the same error number. Getting EINVAL for "a/b" instead of a not-found error shows that the name
// itself was refused.
TEST(ServiceSecurityTest, NamesCannotLeaveTheServedDirectory) {
  ServiceProcess service;
  struct Case {
    const char* what;
    std::string name;
    int expected;  // 0: accepted
  };
  const Case cases[] = {
      {"slash", "a/b", darwin::kEINVAL},
      {"leading slash", "/etc", darwin::kEINVAL},
      {"dot", ".", darwin::kEINVAL},
      {"dot dot", "..", darwin::kEINVAL},
      {"empty", "", darwin::kEINVAL},
      {"NUL", std::string("a\0b", 3), darwin::kEINVAL},
      {"256 bytes", std::string(256, 'n'), darwin::kENAMETOOLONG},
      {"255 bytes", std::string(255, 'n'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FSBridgeRequest mkdir = nameRequest("mkdir", 1, c.name);
    mkdir.mode = 0755;
    if (c.expected == 0) {
      // The accepted mkdir returns a node and takes a reference on it; the forget gives it back,
      // so the count at the end can be 0.
      const auto node = service.call(mkdir).node.value();
      service.call(forgetRequest(node.inode, 1));
      continue;
    }
    for (const char* op : {"lookup", "mkdir", "unlink", "rmdir"}) {
      SCOPED_TRACE(op);
      // Reuses the mkdir request built above because that one carries a mode; the other operations
      // need just the parent and the name.
      FSBridgeRequest request = std::string(op) == "mkdir" ? mkdir : nameRequest(op, 1, c.name);
      EXPECT_EQ(service.errorOf(request), c.expected);
    }
    // Only the old name is bad here, so the refusal cannot come from the new one.
    FSBridgeRequest rename("rename");
    rename.oldParent = 1;
    rename.oldName = c.name;
    rename.newParent = 1;
    rename.newName = "fine";
    EXPECT_EQ(service.errorOf(rename), c.expected);
  }
  // Refused lookups and mkdirs must not have left a reference behind.
  EXPECT_EQ(service.stop().lookupReferences, 0u);
}

// Builds two links that point out of the served directory, tries each operation that could act on
// a target, and then looks at the targets directly on disk.
TEST(ServiceSecurityTest, SymbolicLinksAreServedAsLinksAndNeverFollowed) {
  ServiceProcess service;
  // Targets outside the served directory, one a directory and one a file.
  testing::TemporaryDirectory outside;
  ::mkdir(outside.file("dir").c_str(), 0755);
  {
    // Each temporary stream is closed at the end of its statement, so the contents are written
    // before the service is asked about them.
    std::ofstream(outside.file("secret")) << "secret";
    std::ofstream(outside.file("dir/inner")) << "inner";
  }
  struct stat before {};
  ASSERT_EQ(::stat(outside.file("secret").c_str(), &before), 0);
  // The mode depends on the umask of the test run, so it is recorded here instead of assumed.
  const mode_t secretMode = before.st_mode & 07777;
  ASSERT_EQ(::symlink(outside.file("dir").c_str(), (service.root() + "/to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("secret").c_str(), (service.root() + "/to-file").c_str()), 0);

  // Each lookup takes one reference, which the batchforget at the end gives back.
  const auto toDir = service.call(lookupRequest(1, "to-dir")).node.value();
  const auto toFile = service.call(lookupRequest(1, "to-file")).node.value();
  EXPECT_EQ(toDir.attributes.type, FileType::symlink);
  EXPECT_EQ(toFile.attributes.type, FileType::symlink);
  // The target comes back exactly as stored, an absolute path outside the root; reading a link's
  // text is allowed, following it is not.
  EXPECT_EQ(service.call(inodeRequest("readlink", toFile.inode)).target, outside.file("secret"));

  FSBridgeRequest open = inodeRequest("open", toFile.inode);
  open.access = 3;
  // If the service followed the link, this would empty the outside file; the contents check
  // further down would catch it.
  FSBridgeRequest truncate = inodeRequest("setattr", toFile.inode);
  truncate.attributes = FSBridgeAttributeChanges{};
  truncate.attributes->size = 0;
  FSBridgeRequest chmod = inodeRequest("setattr", toFile.inode);
  chmod.attributes = FSBridgeAttributeChanges{};
  chmod.attributes->mode = 0777;
  // The parent is the link itself. Following it would create dir/planted outside the root, which
  // is looked for below.
  FSBridgeRequest create = nameRequest("create", toDir.inode, "planted");
  create.mode = 0644;
  create.access = 3;
  struct Case {
    const char* what;
    FSBridgeRequest request;
    int expected;
  };
  // The error number depends on the operation: ELOOP for open, EINVAL for a size change, ENOTSUP
  // for a mode change, and ENOTDIR wherever the link is used as a directory.
  const Case cases[] = {
      {"open through a link", open, darwin::kELOOP},
      {"truncate through a link", truncate, darwin::kEINVAL},
      {"chmod through a link", chmod, darwin::kENOTSUP},
      {"lookup below a link", lookupRequest(toDir.inode, "inner"), darwin::kENOTDIR},
      {"create below a link", create, darwin::kENOTDIR},
      {"list a link", inodeRequest("opendir", toDir.inode), darwin::kENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(service.errorOf(c.request), c.expected);
  }
  // setXattr is a client method of its own and does not go through call(), so errorOf() cannot be
  // used and the error is caught here.
  try {
    service.client().setXattr(toFile.inode, "x", std::vector<uint8_t>{1}, FSBridgeXattrPolicy::alwaysSet, 120);
    ADD_FAILURE() << "stored an attribute through a link";
  } catch (const FSBridgeError& error) {
    EXPECT_EQ(error, FSBridgeError::filesystem(darwin::kEPERM));
  }
  // Listing succeeds with an empty result instead of failing, which also shows that "x" was not
  // stored on the link.
  EXPECT_TRUE(service.client().listXattrs(toFile.inode, 120).empty());

  // Error numbers alone do not prove that nothing happened, so the contents, the mode and the
  // absence of the planted file are checked outside the service.
  EXPECT_EQ(readFile(outside.file("secret")), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(outside.file("secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, secretMode) << "mode unchanged";
  EXPECT_NE(::lstat(outside.file("dir/planted").c_str(), &st), 0);

  // Removing the link removes the link only.
  service.call(nameRequest("unlink", 1, "to-file"));
  EXPECT_EQ(::stat(outside.file("secret").c_str(), &st), 0);

  // The name to-file is already unlinked, but the reference from its lookup is still held and has
  // to be returned like the other one.
  FSBridgeRequest batch("batchforget");
  batch.forgets = std::vector<FSBridgeForget>{{toDir.inode, 1}, {toFile.inode, 1}};
  service.call(batch);
  EXPECT_EQ(service.stop().lookupReferences, 0u);
}

TEST(ServiceSecurityTest, SilentClientsDoNotStarveOthers) {
  // The production read deadline (30 s) is kept, so a service that let silent connections
  // occupy its workers would make the requests below wait past their 20-second timeout.
  ServiceProcess service;
  // These connections stay open and send nothing until all five requests below have been answered.
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {  // more than the service has workers
    const int fd = connectTo(service.socketPath());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    // Uses the client directly because call() allows 120 seconds. That would outlast the 30-second
    // read deadline, and the test would pass even if the silent connections had blocked the
    // workers until then.
    const auto reply = service.client().request(inodeRequest("getattr", 1), FSBridgeClient::kMaximumMetadataResponse, 20);
    EXPECT_TRUE(reply.node);
  }
  for (int fd : silent) ::close(fd);
}

TEST(ServiceSecurityTest, StalledClientsAreAnsweredAtTheirDeadline) {
  // Shortens the read deadline to half a second so that each of the three stalls ends quickly.
  ServiceProcess service({"--read-deadline-ms-for-test", "500"});
  // The stalls cover each stage of reading: no bytes at all, a head without its blank line, and a
  // body with 10 of its 100 announced bytes.
  std::vector<std::pair<const char*, std::string>> sends = {
      {"nothing", ""},
      {"half a head", "POST /v1/fs HTTP/1.1\r\n"},
      {"half a body", "POST /v1/fs HTTP/1.1\r\n" + service.authorization() +
                          "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"version\""},
  };
  for (const auto& [what, bytes] : sends) {
    SCOPED_TRACE(what);
    const int fd = connectTo(service.socketPath());
    ASSERT_GE(fd, 0);
    // The connection is left open for writing after this, so the service sees a client that has
    // stopped and not one that has gone.
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string received;
    // 600 slices of at most 100 ms make the minute. The loop normally ends earlier, when the
    // service closes the connection after its answer.
    for (int slice = 0; slice < 600; ++slice) {  // up to a minute, generous for slow machines
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      received.append(chunk, static_cast<size_t>(count));
    }
    // The answer has to begin with this status line. The space after 408 makes sure the whole code
    // is matched.
    EXPECT_EQ(received.rfind("HTTP/1.1 408 ", 0), 0u) << received;
    ::close(fd);
  }
  EXPECT_TRUE(service.call(inodeRequest("getattr", 1)).node);
}

// Every thread works on the same file, so references and handles for one inode are taken and
// returned concurrently; a lost update would show in the final report.
TEST(ServiceSecurityTest, ManyConcurrentClientsAreAllServed) {
  ServiceProcess service;
  {
    std::ofstream(service.root() + "/shared") << "data";
  }
  constexpr int kThreads = 32;
  constexpr int kRounds = 10;
  // Checks inside the threads only add to this counter, and the test judges it after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A client of its own: one client admits 32 requests at a time.
      FSBridgeClient client(FSBridgeConfiguration(service.socketPath(), service.token()));
      for (int round = 0; round < kRounds; ++round) {
        try {
          const auto node = client.request(lookupRequest(1, "shared"), FSBridgeClient::kMaximumMetadataResponse, 120)
                                .node.value();
          FSBridgeRequest open = inodeRequest("open", node.inode);
          open.access = 1;
          const uint64_t handle =
              client.request(open, FSBridgeClient::kMaximumMetadataResponse, 120).handle.value();
          // Asks for 100 bytes of a 4-byte file, so the read must stop at the end and return just
          // "data".
          if (client.read(node.inode, handle, 0, 100, 120) != std::vector<uint8_t>{'d', 'a', 't', 'a'}) ++failures;
          client.request(handleRequest("release", node.inode, handle), FSBridgeClient::kMaximumMetadataResponse, 120);
          client.request(forgetRequest(node.inode, 1), FSBridgeClient::kMaximumMetadataResponse, 120);
        } catch (const std::exception&) {
          // An exception that left the thread function would end the whole program, so it is
          // counted instead. The rest of that round is skipped, and its handle and reference may
          // then remain in the report.
          ++failures;
        }
      }
      client.close();
    });
  }
  // All threads must finish before stop(), which ends the service they are talking to; the lambdas
  // also hold references to locals of this test.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
  // Each round sends five requests: lookup, open, read, release and forget. 32 threads times 10
  // rounds times 5 is 1600, and the exact match means that none was lost or counted twice.
  EXPECT_EQ(report.requests, static_cast<uint64_t>(kThreads * kRounds * 5));
}

}  // namespace
}  // namespace velmora::testing
