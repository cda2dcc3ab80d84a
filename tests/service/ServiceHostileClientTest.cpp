// Clients that misbehave against the real velmora-service: each one is followed (or,
// while it still holds its connection, interrupted) by a normal request that must
// succeed, and the accounting report at the end proves that nothing the misbehaving
// clients caused stays counted.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/DarwinErrno.h"
#include "tests/service/ServiceProcess.h"

namespace velmora::testing {
namespace {

int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

int errnoOf(const std::string& answer) {
  const size_t headEnd = answer.find("\r\n\r\n");
  if (headEnd == std::string::npos) return -1;
  return nlohmann::json::parse(answer.substr(headEnd + 4)).at("errno").get<int>();
}

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& contentType, const std::string& body) {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
  if (method != "GET") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "Connection: close\r\n\r\n" + body;
}

std::string operation(const std::string& headers, const std::string& json) {
  return request("POST", "/v1/fs", headers, "application/json", json);
}

// How a hostile client delivers its bytes.
enum class Delivery {
  whole,                // all at once, then it waits for the answer
  byteAtATime,          // one send per byte; the normal request runs halfway through
  stopsMidway,          // sends everything but keeps the connection open and silent
  disconnectsMidway,    // sends everything (a partial request) and closes
  closesBeforeAnswer,   // refuses to read, sends a complete request and closes
};

struct Hostile {
  const char* what;
  std::string bytes;
  Delivery delivery;
  int status;  // the expected answer; 0 when none is read
  int errorNumber;
};

TEST(ServiceHostileClientTest, EachHostileClientLeavesTheServiceServing) {
  // Long enough that the normal requests never race the deadline, short enough that the
  // stalled cases are answered 408 within the test.
  ServiceProcess service({"--read-deadline-ms-for-test", "10000"});
  const std::string auth = service.authorization();
  std::string wrong = service.token();
  wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
  {
    std::ofstream(service.root() + "/big", std::ios::binary) << std::string(1048576, 'b');
  }
  const auto big = service.call(lookupRequest(1, "big")).node.value();
  FSBridgeRequest openBig = inodeRequest("open", big.inode);
  openBig.access = 1;
  const uint64_t bigHandle = service.call(openBig).handle.value();

  const std::string getattr = operation(auth, R"({"version":1,"op":"getattr","inode":1})");
  auto partialMkdir = [&](const std::string& name) {
    const std::string body = R"({"version":1,"op":"mkdir","parent":1,"name":")" + name + R"(","mode":493})";
    std::string text = operation(auth, body);
    return text.substr(0, text.size() - body.size() / 2);  // the head and half the body
  };
  // A head of exactly `length` bytes before its blank line.
  auto headOf = [&](size_t length) {
    const std::string start = "POST /v1/fs HTTP/1.1\r\n" + auth + "Content-Type: application/json\r\n";
    const std::string body = R"({"version":1,"op":"getattr","inode":1})";
    std::string lengthLine = "Content-Length: " + std::to_string(body.size());
    std::string padding = "\r\nX-Pad: ";
    padding += std::string(length - start.size() - lengthLine.size() - padding.size(), 'p');
    return start + lengthLine + padding + "\r\n\r\n" + body;
  };

  const Hostile cases[] = {
      {"connects and sends nothing", "", Delivery::stopsMidway, 408, darwin::kETIMEDOUT},
      {"sends its head a byte at a time", getattr, Delivery::byteAtATime, 200, 0},
      {"stops in the middle of its head", "POST /v1/fs HTTP/1.1\r\n" + auth, Delivery::stopsMidway, 408,
       darwin::kETIMEDOUT},
      {"stops in the middle of a body", partialMkdir("stalled"), Delivery::stopsMidway, 408, darwin::kETIMEDOUT},
      {"disconnects in the middle of a body", partialMkdir("abandoned"), Delivery::disconnectsMidway, 0, 0},
      {"disconnects in the middle of its head", "POST /v1/fs HTTP/1.1\r\nAuthor", Delivery::disconnectsMidway, 0, 0},
      {"closes before reading a lookup", operation(auth, R"({"version":1,"op":"lookup","parent":1,"name":"big"})"),
       Delivery::closesBeforeAnswer, 0, 0},
      {"closes before reading an open",
       operation(auth, R"({"version":1,"op":"open","inode":)" + std::to_string(big.inode) + R"(,"access":1})"),
       Delivery::closesBeforeAnswer, 0, 0},
      {"closes before reading a create",
       operation(auth, R"({"version":1,"op":"create","parent":1,"name":"made","mode":420,"access":3})"),
       Delivery::closesBeforeAnswer, 0, 0},
      {"closes before reading an opendir",
       operation(auth, R"({"version":1,"op":"opendir","inode":1})"), Delivery::closesBeforeAnswer, 0, 0},
      {"closes before reading a mebibyte",
       request("GET",
               "/v1/fs/read?inode=" + std::to_string(big.inode) + "&handle=" + std::to_string(bigHandle) +
                   "&offset=0&size=1048576",
               auth, "", ""),
       Delivery::closesBeforeAnswer, 0, 0},
      {"head of exactly 16 KiB", headOf(16384), Delivery::whole, 200, 0},
      {"head of 16 KiB + 1", headOf(16385), Delivery::whole, 431, darwin::kE2BIG},
      {"JSON body over its limit", "POST /v1/fs HTTP/1.1\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 65537\r\n\r\n{", Delivery::whole, 413, darwin::kE2BIG},
      {"raw body over its limit",
       "PUT /v1/fs/write?inode=" + std::to_string(big.inode) + "&handle=" + std::to_string(bigHandle) +
           "&offset=0 HTTP/1.1\r\n" + auth +
           "Content-Type: application/octet-stream\r\nContent-Length: 1048577\r\n\r\nxx",
       Delivery::whole, 413, darwin::kE2BIG},
      {"chunked body", "POST /v1/fs HTTP/1.1\r\n" + auth +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       Delivery::whole, 400, darwin::kEINVAL},
      // Only the first request is answered; the second would create a directory.
      {"pipelined requests",
       getattr + operation(auth, R"({"version":1,"op":"mkdir","parent":1,"name":"pipelined","mode":493})"),
       Delivery::whole, 200, 0},
      {"no token", operation("", R"({"version":1,"op":"getattr","inode":1})"), Delivery::whole, 401,
       darwin::kEACCES},
      {"wrong token", operation("Authorization: Bearer " + wrong + "\r\n", R"({"version":1,"op":"getattr","inode":1})"),
       Delivery::whole, 401, darwin::kEACCES},
  };
  auto checkAnswer = [](const Hostile& c, int fd) {
    const std::string answer = receiveAll(fd);
    ::close(fd);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    if (statusOf(answer) != 0) {
      EXPECT_EQ(errnoOf(answer), c.errorNumber);
    }
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer per connection";
  };
  std::vector<std::pair<const Hostile*, int>> stalled;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = connectTo(service.socketPath());
    ASSERT_GE(fd, 0);
    switch (c.delivery) {
      case Delivery::whole:
      case Delivery::stopsMidway:
        sendBytes(fd, c.bytes);
        break;
      case Delivery::byteAtATime:
        for (size_t i = 0; i < c.bytes.size() / 2; ++i) sendBytes(fd, c.bytes.substr(i, 1));
        EXPECT_TRUE(service.call(inodeRequest("getattr", 1)).node) << "halfway through";
        for (size_t i = c.bytes.size() / 2; i < c.bytes.size(); ++i) sendBytes(fd, c.bytes.substr(i, 1));
        break;
      case Delivery::disconnectsMidway:
        sendBytes(fd, c.bytes);
        ::close(fd);
        break;
      case Delivery::closesBeforeAnswer:
        // Shutting the reading side makes every send of the service fail from the start,
        // as if the client had gone before the answer was written.
        ::shutdown(fd, SHUT_RD);
        sendBytes(fd, c.bytes);
        ::close(fd);
        break;
    }
    // The normal request, while the stalled clients still hold their connections.
    EXPECT_TRUE(service.call(inodeRequest("getattr", 1)).node);
    if (c.delivery == Delivery::stopsMidway) {
      stalled.emplace_back(&c, fd);  // answered at the read deadline, read below
    } else if (c.delivery == Delivery::whole || c.delivery == Delivery::byteAtATime) {
      checkAnswer(c, fd);
    }
  }
  for (const auto& [c, fd] : stalled) {
    SCOPED_TRACE(c->what);
    checkAnswer(*c, fd);
  }

  struct stat st {};
  for (const char* never : {"stalled", "abandoned", "pipelined"}) {
    EXPECT_NE(::lstat((service.root() + "/" + never).c_str(), &st), 0) << never << " was created";
  }
  EXPECT_EQ(::lstat((service.root() + "/made").c_str(), &st), 0) << "create ran before its answer was refused";
  EXPECT_TRUE(service.call(inodeRequest("getattr", 1)).node);
  service.call(handleRequest("release", big.inode, bigHandle));
  service.call(forgetRequest(big.inode, 1));
  // The undelivered lookup, open, create and opendir answers were withdrawn.
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
  EXPECT_EQ(report.directoryHandles, 0u);
  const std::string log = service.stderrText();
  EXPECT_EQ(log.find(service.token()), std::string::npos) << "the token was logged";
  EXPECT_EQ(log.find(wrong), std::string::npos) << "a presented token was logged";
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The service may hold 64 descriptors: a shell lowers the limit and execs the binary.
const std::vector<std::string> kSixtyFourDescriptors = {"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\""};
const std::string kPaused = "Accepting connections paused: out of file descriptors";
const std::string kShedding = "closing the connections that have not delivered a request";

// True once `fd` has something to read (or was closed), within `bound`.
bool readableWithin(int fd, std::chrono::milliseconds bound) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(bound.count())) > 0;
}

TEST(ServiceHostileClientTest, AtTheDescriptorLimitSilentClientsAreShedLongestWaitingFirst) {
#if defined(VELMORA_UNDEFINED_SANITIZER)
  // The sanitizer's vptr check needs a pipe to probe memory; at the descriptor limit it
  // cannot make one and aborts the service for an object that is perfectly valid.
  GTEST_SKIP() << "UBSan cannot run at the descriptor limit";
#endif
  // The production read deadline (30 s) is kept: without shedding, the silent clients would
  // hold every descriptor until then and the requests below would time out first.
  ServiceProcess service({}, kSixtyFourDescriptors);
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectTo(service.socketPath());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    try {
      const auto reply =
          service.client().request(inodeRequest("getattr", 1), FSBridgeClient::kMaximumMetadataResponse, 5);
      EXPECT_TRUE(reply.node);
    } catch (const FSBridgeError& error) {
      ADD_FAILURE() << "a real request behind 200 silent clients: " << debugName(error);
    }
  }
  // Every request above queued behind all 200 silent clients, so about 140 of them were shed
  // (answered that the service is busy) to let it in, oldest first: the first hundred to
  // connect were shed, the last one is still held. An accepting thread descheduled between
  // accept() and handing its connection to the table cannot have that connection shed while
  // it holds it: such a connection joins the table as its newest and waits for its read
  // deadline, so each accepting thread may spare one of the hundred.
  size_t shedCount = 0;
  std::string notShed;
  for (size_t i = 0; i < 100; ++i) {
    if (!readableWithin(silent[i], std::chrono::seconds(i == 0 ? 10 : 1))) {
      notShed += " " + std::to_string(i);
      continue;
    }
    const std::string answer = receiveAll(silent[i]);
    EXPECT_EQ(statusOf(answer), 503) << answer;
    EXPECT_EQ(errnoOf(answer), darwin::kEAGAIN);
    ++shedCount;
  }
  EXPECT_GE(shedCount, 97u) << "held of the first hundred:" << notShed;
  EXPECT_FALSE(readableWithin(silent.back(), std::chrono::milliseconds(300))) << "the newest was shed";

  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(service.call(inodeRequest("getattr", 1)).node);
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
  const std::string log = service.stderrText();
  EXPECT_NE(log.find(kShedding), std::string::npos) << log;
  EXPECT_EQ(log.find(kPaused), std::string::npos) << "there was always a connection to shed:\n" << log;
}

TEST(ServiceHostileClientTest, OutOfDescriptorsWithNothingToShedPausesAcceptingAndLogsOncePerEpisode) {
#if defined(VELMORA_UNDEFINED_SANITIZER)
  GTEST_SKIP() << "UBSan cannot run at the descriptor limit";
#endif
  ServiceProcess service({}, kSixtyFourDescriptors);
  // A listing page far larger than a socket buffer: a worker answering it to a client that
  // does not read stays busy, holding its connection, and such a connection cannot be shed.
  ::mkdir((service.root() + "/wide").c_str(), 0755);
  for (int i = 0; i < 2048; ++i) {
    std::ofstream(service.root() + "/wide/" + std::to_string(10000 + i) + std::string(195, 'w'));
  }
  { std::ofstream(service.root() + "/f") << "f"; }
  const auto wide = service.call(lookupRequest(1, "wide")).node.value();
  const uint64_t listing = service.call(inodeRequest("opendir", wide.inode)).handle.value();
  const auto file = service.call(lookupRequest(1, "f")).node.value();

  // Handles take the descriptors until an open finds none left for the file.
  std::vector<uint64_t> handles;
  FSBridgeRequest open = inodeRequest("open", file.inode);
  open.access = 1;
  int refused = 0;
  for (int i = 0; i < 100 && refused == 0; ++i) {
    try {
      handles.push_back(service.call(open).handle.value());
    } catch (const FSBridgeError& error) {
      refused = error.errorNumber().value_or(-1);
    }
  }
  ASSERT_EQ(refused, darwin::kEMFILE);

  const std::string readdir = operation(service.authorization(), R"({"version":1,"op":"readdir","inode":)" +
                                                                      std::to_string(wide.inode) + R"(,"handle":)" +
                                                                      std::to_string(listing) + R"(,"offset":0})");
  auto forgetPage = [&](const std::string& answer) {
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answer.substr(0, 200);
    const auto entries = nlohmann::json::parse(answer.substr(headEnd + 4)).at("entries");
    EXPECT_EQ(entries.size(), 2048u);
    std::vector<FSBridgeForget> forgets;
    for (const auto& entry : entries) forgets.push_back({entry.at("node").at("inode").get<uint64_t>(), 1});
    for (size_t start = 0; start < forgets.size(); start += 1024) {
      FSBridgeRequest batch("batchforget");
      batch.forgets = std::vector<FSBridgeForget>(forgets.begin() + start, forgets.begin() + start + 1024);
      service.call(batch);
    }
  };
  for (size_t episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE(episode);
    // The service closes a connection just after its answer went out: wait until the last
    // one is closed, so that the one descriptor left free is really free.
    for (int slice = 0; slice < 100 && service.openDescriptors(64) >= 64; ++slice) ::poll(nullptr, 0, 50);
    ASSERT_LT(service.openDescriptors(64), 64u);
    // Readers that never read take the last descriptors, each as soon as its answer starts;
    // the reader after them finds the service out of descriptors with nothing to shed.
    const size_t before = countOf(service.stderrText(), kPaused);
    std::vector<int> busy;
    int queued = -1;
    for (int i = 0; i < 10 && queued < 0; ++i) {
      const int fd = connectTo(service.socketPath());
      ASSERT_GE(fd, 0);
      sendBytes(fd, readdir);
      for (int slice = 0; slice < 100; ++slice) {
        if (readableWithin(fd, std::chrono::milliseconds(100))) {
          busy.push_back(fd);
          break;
        }
        if (countOf(service.stderrText(), kPaused) > before) {
          queued = fd;
          break;
        }
      }
      ASSERT_TRUE(queued == fd || (!busy.empty() && busy.back() == fd)) << "neither answered nor paused";
    }
    ASSERT_GE(queued, 0) << service.stderrText();
    EXPECT_EQ(countOf(service.stderrText(), kPaused), before + 1) << service.stderrText();
    // Several back-offs pass while the limit holds; the episode is logged once, and the
    // queued reader waits.
    EXPECT_FALSE(readableWithin(queued, std::chrono::milliseconds(600)));
    EXPECT_EQ(countOf(service.stderrText(), kPaused), before + 1) << service.stderrText();
    // Readers that go away free their descriptors (and the references of the pages they
    // never read): the queued one is accepted and answered.
    for (int fd : busy) ::close(fd);
    const std::string answer = receiveAll(queued);
    ::close(queued);
    EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 200);
    forgetPage(answer);
  }

  for (uint64_t handle : handles) service.call(handleRequest("release", file.inode, handle));
  service.call(handleRequest("releasedir", wide.inode, listing));
  FSBridgeRequest batch("batchforget");
  batch.forgets = std::vector<FSBridgeForget>{{wide.inode, 1}, {file.inode, 1}};
  service.call(batch);
  const ServiceReport report = service.stop();
  EXPECT_EQ(report.lookupReferences, 0u);
  EXPECT_EQ(report.handles, 0u);
  EXPECT_EQ(report.directoryHandles, 0u);
  EXPECT_EQ(service.stderrText().find(kShedding), std::string::npos) << "nothing could be shed";
}

}  // namespace
}  // namespace velmora::testing
