// FakeFileService: a scripted file service for tests, listening on a real Unix-domain
// socket inside the test process.
//
// It accepts any number of concurrent connections (one thread each), reads each request
// (head and Content-Length body), records it, and answers with the next scripted reply or,
// when the script is empty, with what the handler returns. Replies can be JSON with any
// status and headers, raw bytes for framing faults, delayed, silent (the connection is
// held open without an answer until the client gives up or the service stops) or an
// immediate hang-up.
//
// Every wait inside is a poll in 50 ms slices, so stop() (and the destructor) returns
// promptly even with silent connections open.
//
// Thread safety: every member function may be called from any thread; the handler runs
// on connection threads, possibly several at once.
//
//   FakeFileService service;                                   // socket in a fresh temp dir
//   auto client = std::make_shared<FSBridgeClient>(service.configuration());
//   service.enqueue(FakeReply::success({{"handle", 7}}));      // the next answer
//   service.enqueue(FakeReply::failure(2, 404));               // then this one
//   service.enqueue(FakeReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"));
//   service.enqueue(FakeReply::silence());                     // times the client out
//   service.setHandler([](const FakeRequest& r) {              // everything after that
//     if (r.op() == "lookup") return FakeReply::success({{"node", ...}});
//     return FakeReply::failure(45);
//   });
//   ... run the code under test ...
//   ASSERT_TRUE(service.waitForRequests(2));
//   EXPECT_EQ(service.requests()[0].json["op"], "open");
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fskit/bridge/FSBridgeConfiguration.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {

// One request as the service received it.
struct FakeRequest {
  std::string head;                            // the raw head, without the blank line
  std::string method;                          // "GET", "POST", "PUT"
  std::string target;                          // path with query, as sent
  std::string path;                            // target before '?'
  std::map<std::string, std::string> query;    // percent-decoded query items
  std::vector<std::pair<std::string, std::string>> headerLines;  // names as sent, in order
  std::map<std::string, std::string> headers;  // lower-cased names
  std::vector<uint8_t> body;
  nlohmann::json json;                         // the body parsed as JSON; null when it is not JSON

  std::string bodyText() const { return std::string(body.begin(), body.end()); }
  // json["op"] when the body is a JSON request; "" otherwise.
  std::string op() const;
  std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// One scripted answer.
struct FakeReply {
  enum class Kind { respond, raw, silence, hangUp };

  Kind kind = Kind::respond;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::vector<uint8_t> body;
  std::string raw;                                            // Kind::raw: the exact bytes
  std::chrono::milliseconds delay{0};                         // wait before answering
  bool holdOpen = false;                                      // keep the connection after answering

  // A JSON answer: Content-Type application/json, Content-Length, and "x-velmora-errno"
  // with the body's "errno" when it holds an integer.
  static FakeReply json(const nlohmann::json& body, int status = 200);
  // {"version":1,"errno":0} plus the given fields.
  static FakeReply success(const nlohmann::json& fields = nlohmann::json::object());
  // {"version":1,"errno":errorNumber} plus the given fields, with the given status.
  static FakeReply failure(int errorNumber, int status = 200,
                           const nlohmann::json& fields = nlohmann::json::object());
  // A raw 200 answer: application/octet-stream, Content-Length, "x-velmora-errno: 0".
  static FakeReply bytes(std::vector<uint8_t> body);
  // Exactly these bytes, then the connection is closed.
  static FakeReply rawBytes(std::string wire);
  // No answer; the connection stays open until the client closes it or the service stops.
  static FakeReply silence();
  // The connection is closed at once without an answer.
  static FakeReply hangUp();

  FakeReply& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  // After the answer, keep the connection open as silence() does (a partial answer that
  // never ends).
  FakeReply& thenHoldOpen() {
    holdOpen = true;
    return *this;
  }
  // Sets (or replaces) a header; names compare without regard to case.
  FakeReply& header(const std::string& name, const std::string& value);
  FakeReply& withoutHeader(const std::string& name);

  // The bytes on the wire for Kind::respond.
  std::string wire() const;
};

class FakeFileService {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Listens on "<temp dir>/b0123456789abcdef" with a fresh random token. The default
  // handler answers every request with FakeReply::success().
  FakeFileService();
  ~FakeFileService();
  FakeFileService(const FakeFileService&) = delete;
  FakeFileService& operator=(const FakeFileService&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& token() const { return token_; }
  FSBridgeConfiguration configuration() const { return FSBridgeConfiguration(socketPath_, token_); }
  // The directory holding the socket (and anything else a test wants to put there).
  const TemporaryDirectory& directory() const { return directory_; }

  // Appends a reply to the script; requests take scripted replies in arrival order.
  void enqueue(FakeReply reply);
  // Answers requests once the script is empty.
  void setHandler(Handler handler);

  std::vector<FakeRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least `count` requests have been recorded; false on timeout.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted and not yet closed by either side.
  size_t openConnections() const;
  bool waitForOpenConnections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Connections accepted since the start.
  size_t acceptedConnections() const { return accepted_.load(); }

  // Stops accepting, ends every connection and joins all threads. Idempotent.
  void stop();

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void acceptLoop();
  void serve(int descriptor);
  std::optional<FakeRequest> readRequest(int descriptor);
  bool receiveMore(int descriptor, std::string& received);
  FakeReply replyFor(const FakeRequest& request);
  bool sendAll(int descriptor, const std::string& data);
  void holdOpen(int descriptor);
  void pause(std::chrono::milliseconds duration);
  void changeOpen(int delta);

  TemporaryDirectory directory_;
  std::string socketPath_;
  std::string token_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // State below is guarded by mutex_.
  std::deque<FakeReply> script_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  size_t open_ = 0;

  // Touched only by the acceptor thread, and by stop() after the acceptor has ended.
  std::vector<Connection> connections_;
};

}  // namespace velmora::testing
