/*
 * Serves one HTTP request per connection over a Unix socket. An acceptor thread starts a thread
 * for each connection; that thread parses the request, picks a scripted or handler reply, records
 * the request, waits out the reply's delay, then sends, stays silent or closes. Test and
 * connection threads share the script, handler, request log and open count under one mutex, and a
 * condition variable wakes waiting tests. Descriptors are non-blocking and waits are sliced so
 * that the stop flag is noticed; stop() joins the acceptor before the connection threads.
 */
#include "tests/support/FakeFileService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/URL.h"
#include "platform/UUID.h"

namespace velmora::testing {

namespace {

constexpr int kSliceMilliseconds = 50;

// Changes ASCII letters only, so header names compare the same under any locale.
std::string lowered(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // For " 12 " the first kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters are taken.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string randomHex(size_t bytes) {
  std::vector<uint8_t> random(bytes);
  fillRandomBytes(random.data(), random.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : random) {
    // High half first: 0xAF becomes "af", so the text is twice as long as the byte count.
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

}  // namespace

std::string FakeRequest::op() const {
  // The type checks come first because get<std::string>() throws on a value that is not a string.
  if (json.is_object() && json.contains("op") && json["op"].is_string()) return json["op"].get<std::string>();
  return {};
}

std::optional<std::string> FakeRequest::header(const std::string& lowerCaseName) const {
  auto it = headers.find(lowerCaseName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

FakeReply FakeReply::json(const nlohmann::json& body, int status) {
  FakeReply reply;
  reply.status = status;
  std::string text = body.dump();
  reply.body.assign(text.begin(), text.end());
  reply.header("Content-Type", "application/json");
  if (body.is_object() && body.contains("errno") && body["errno"].is_number_integer()) {
    reply.header("x-velmora-errno", std::to_string(body["errno"].get<int64_t>()));
  }
  return reply;
}

FakeReply FakeReply::success(const nlohmann::json& fields) {
  nlohmann::json body = {{"version", 1}, {"errno", 0}};
  // update() overwrites equal keys, so a test can replace "version" or "errno" through fields.
  body.update(fields);
  return json(body);
}

FakeReply FakeReply::failure(int errorNumber, int status, const nlohmann::json& fields) {
  nlohmann::json body = {{"version", 1}, {"errno", errorNumber}};
  body.update(fields);
  return json(body, status);
}

FakeReply FakeReply::bytes(std::vector<uint8_t> body) {
  FakeReply reply;
  reply.body = std::move(body);
  reply.header("Content-Type", "application/octet-stream");
  reply.header("x-velmora-errno", "0");
  return reply;
}

FakeReply FakeReply::rawBytes(std::string wire) {
  FakeReply reply;
  reply.kind = Kind::raw;
  reply.raw = std::move(wire);
  return reply;
}

FakeReply FakeReply::silence() {
  FakeReply reply;
  reply.kind = Kind::silence;
  return reply;
}

FakeReply FakeReply::hangUp() {
  FakeReply reply;
  reply.kind = Kind::hangUp;
  return reply;
}

FakeReply& FakeReply::header(const std::string& name, const std::string& value) {
  // Removing first means a replaced header moves to the end of the sending order.
  withoutHeader(name);
  headers.emplace_back(name, value);
  return *this;
}

FakeReply& FakeReply::withoutHeader(const std::string& name) {
  std::erase_if(headers, [&](const auto& h) { return lowered(h.first) == lowered(name); });
  return *this;
}

std::string FakeReply::wire() const {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Reply\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // The length is computed from the body and added after the headers, so a Content-Length set in
  // headers would be sent twice; use rawBytes() for deliberately wrong framing.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  text.append(body.begin(), body.end());
  return text;
}

// directory_ is declared before socketPath_, so it exists when the path is built. 8 random bytes
// give 16 hex digits after the "b", and 32 give a 64-digit token.
FakeFileService::FakeFileService()
    : socketPath_(directory_.file("b" + randomHex(8))), token_(randomHex(32)) {
  // No lock is needed here, since the acceptor thread starts only at the end of the constructor.
  handler_ = [](const FakeRequest&) { return FakeReply::success(); };
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw std::runtime_error("fake service: socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes through the +
  // 1.
  if (socketPath_.size() >= sizeof(address.sun_path)) throw std::runtime_error("fake service: path too long");
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
      ::listen(listener_, 256) < 0) {
    ::close(listener_);
    throw std::runtime_error("fake service: bind/listen failed");
  }
  ::chmod(socketPath_.c_str(), 0600);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeFileService::~FakeFileService() { stop(); }

void FakeFileService::stop() {
  // The exchange lets only the first call do the joining and closing; a repeated join would throw.
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  // With the acceptor ended, nothing else touches connections_, so the list can be walked without
  // a lock.
  for (auto& connection : connections_) connection.thread.join();
  connections_.clear();
  ::close(listener_);
  changed_.notify_all();
}

void FakeFileService::enqueue(FakeReply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void FakeFileService::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<FakeRequest> FakeFileService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t FakeFileService::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool FakeFileService::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping, so requests recorded earlier count and no wakeup is
  // lost.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

size_t FakeFileService::openConnections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool FakeFileService::waitForOpenConnections(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // This waits for an exact count, so a value that is reached and left again between two checks
  // can go unseen.
  return changed_.wait_for(lock, timeout, [&] { return open_ == count; });
}

void FakeFileService::changeOpen(int delta) {
  {
    std::lock_guard lock(mutex_);
    // The sum is done in a signed type so that a delta of -1 subtracts: 3 open connections become
    // 2.
    open_ = static_cast<size_t>(static_cast<long>(open_) + delta);
  }
  changed_.notify_all();
}

void FakeFileService::acceptLoop() {
  while (!stopping_) {
    // Join the threads of finished connections so a long test does not pile them up.
    std::erase_if(connections_, [](Connection& c) {
      if (!c.done->load()) return false;
      // done is the thread's last action, so this join hardly waits.
      c.thread.join();
      return true;
    });
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, kSliceMilliseconds) <= 0) continue;
    // The client may have gone since the poll; the non-blocking listener then returns an error
    // instead of stalling the loop.
    int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (descriptor < 0) continue;
    ++accepted_;
    // Counted before the thread starts; otherwise the thread's own -1 could come first and wrap
    // the unsigned count below zero.
    changeOpen(+1);
    // The flag is shared because its Connection moves when the vector grows, while the thread
    // keeps using it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::thread([this, descriptor, done] {
                              serve(descriptor);
                              ::close(descriptor);
                              // The descriptor is already closed here, so a test that sees the
                              // count drop knows the service's end is gone.
                              changeOpen(-1);
                              done->store(true);
                            }),
                            done});
  }
}

void FakeFileService::serve(int descriptor) {
  std::optional<FakeRequest> request = readRequest(descriptor);
  // An incomplete or malformed request is neither recorded nor given a scripted reply.
  if (!request) return;
  FakeReply reply = replyFor(*request);
  {
    std::lock_guard lock(mutex_);
    // Recorded after the reply is chosen but before the delay and the sending, so a client holding
    // its answer finds its request in requests(), and a test can observe a request whose answer is
    // still delayed.
    requests_.push_back(std::move(*request));
  }
  changed_.notify_all();
  pause(reply.delay);
  switch (reply.kind) {
    case FakeReply::Kind::respond:
      if (sendAll(descriptor, reply.wire()) && reply.holdOpen) holdOpen(descriptor);
      break;
    case FakeReply::Kind::raw:
      if (sendAll(descriptor, reply.raw) && reply.holdOpen) holdOpen(descriptor);
      break;
    case FakeReply::Kind::silence:
      holdOpen(descriptor);
      break;
    case FakeReply::Kind::hangUp:
      break;
  }
}

FakeReply FakeFileService::replyFor(const FakeRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      FakeReply reply = std::move(script_.front());
      script_.pop_front();
      return reply;
    }
    // The handler is copied and then called without the lock, so it may call enqueue() or
    // requests() without deadlock, and slow handlers do not block other connections.
    handler = handler_;
  }
  return handler(request);
}

void FakeFileService::pause(std::chrono::milliseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A delay of 120 ms sleeps about 50, 50 and 20 ms, checking the stop flag between the sleeps.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kSliceMilliseconds)));
  }
}

// Incoming bytes are read and dropped, because only draining them lets recv() report the client's
// close as 0.
void FakeFileService::holdOpen(int descriptor) {
  char scratch[256];
  while (!stopping_) {
    pollfd entry{descriptor, POLLIN, 0};
    int ready = ::poll(&entry, 1, kSliceMilliseconds);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) {
      ssize_t n = ::recv(descriptor, scratch, sizeof(scratch), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // the client went away
    }
  }
}

bool FakeFileService::sendAll(int descriptor, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size() && !stopping_) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process.
    ssize_t n = ::send(descriptor, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd entry{descriptor, POLLOUT, 0};
      ::poll(&entry, 1, kSliceMilliseconds);
      continue;
    }
    return false;
  }
  // False when stop() cut the sending short, so the caller does not go on to hold the connection
  // open.
  return sent == data.size();
}

// Appends one chunk of whatever size arrives, so callers loop until they have enough. False means
// end of stream, a broken connection or a stop.
bool FakeFileService::receiveMore(int descriptor, std::string& received) {
  char buffer[65536];
  while (!stopping_) {
    pollfd entry{descriptor, POLLIN, 0};
    if (::poll(&entry, 1, kSliceMilliseconds) <= 0) continue;
    ssize_t n = ::recv(descriptor, buffer, sizeof(buffer), 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return false;  // end of stream or a broken connection
  }
  return false;
}

std::optional<FakeRequest> FakeFileService::readRequest(int descriptor) {
  std::string received;
  size_t headEnd;
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    if (!receiveMore(descriptor, received)) return std::nullopt;
  }
  FakeRequest request;
  request.head = received.substr(0, headEnd);
  // Drops the head and the four-byte blank line; what stays is the start of the body, which may
  // have arrived in the same chunk.
  received.erase(0, headEnd + 4);

  size_t lineEnd = request.head.find("\r\n");
  std::string requestLine = request.head.substr(0, lineEnd);
  size_t space1 = requestLine.find(' ');
  // Without a first space the search starts at npos and finds nothing; npos + 1 would wrap to 0
  // and search from the beginning.
  size_t space2 = requestLine.find(' ', space1 == std::string::npos ? space1 : space1 + 1);
  if (space1 == std::string::npos || space2 == std::string::npos) return std::nullopt;
  request.method = requestLine.substr(0, space1);
  // For "POST /v1?x=1 HTTP/1.1" the spaces are at 4 and 12, so 12 - 4 - 1 = 7 characters give
  // "/v1?x=1".
  request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);

  size_t lineStart = lineEnd == std::string::npos ? request.head.size() : lineEnd + 2;
  while (lineStart < request.head.size()) {
    size_t end = request.head.find("\r\n", lineStart);
    if (end == std::string::npos) end = request.head.size();
    std::string line = request.head.substr(lineStart, end - lineStart);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::string value = trimmed(line.substr(colon + 1));
      request.headerLines.emplace_back(name, value);
      // For a repeated header the last value wins here, while headerLines keeps each occurrence.
      request.headers[lowered(name)] = value;
    }
    lineStart = end + 2;
  }

  size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    std::string query = request.target.substr(question + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      std::string item = query.substr(start, end - start);
      size_t equals = item.find('=');
      std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
      // For "a=1&b" this stores "a" as "1" and "b" as "". Names stay as sent; a value that cannot
      // be decoded is kept raw.
      request.query[item.substr(0, equals)] = URL::percentDecode(value).value_or(value);
      start = end + 1;
    }
  }

  size_t bodyLength = 0;
  if (auto length = request.header("content-length")) bodyLength = std::stoul(*length);
  while (received.size() < bodyLength) {
    if (!receiveMore(descriptor, received)) return std::nullopt;
  }
  // Bytes past the declared length are ignored, as the connection carries a single request.
  request.body.assign(received.begin(), received.begin() + static_cast<ptrdiff_t>(bodyLength));
  // The last argument turns exceptions off, so a binary body yields a discarded value, which
  // becomes null below.
  request.json = nlohmann::json::parse(request.body.begin(), request.body.end(), nullptr, false);
  if (request.json.is_discarded()) request.json = nullptr;
  return request;
}

}  // namespace velmora::testing
