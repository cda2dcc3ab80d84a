// PacketLineReader: git's pkt-line framing read from a remote, strictly.
//
// A packet is four hex digits of length (the four included) and that many bytes less four
// of data; "0000" is a flush, "0001" a delimiter, "0002" the end of a response. Lengths 3
// and below otherwise, and above 65520, are refused, as is any digit that is not hex. The
// remote is outside input: every read is bounded by the deadline, a malformed packet or an
// early end throws PacketLineError, and nothing it sends can make a packet longer than
// kMaximumPacketBytes.
//
// Not copyable; belongs to one thread at a time.
//
//   PacketLineReader reader(fd, deadline);
//   for (auto packet = reader.next(); packet.kind == Packet::Kind::data; packet = reader.next()) ...
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::host {

class PacketLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Packet {
  enum class Kind { data, flush, delimiter, responseEnd };
  Kind kind = Kind::flush;
  std::string data;  // data packets only, a trailing "\n" kept as sent
};

class PacketLineReader {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr size_t kMaximumPacketBytes = 65520;
  static constexpr size_t kMaximumDataBytes = kMaximumPacketBytes - 4;

  PacketLineReader(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  PacketLineReader(const PacketLineReader&) = delete;
  PacketLineReader& operator=(const PacketLineReader&) = delete;

  Packet next();

  // One data packet of `data` (at most kMaximumDataBytes; throws std::length_error).
  static std::string encode(std::string_view data);
  static std::string flush() { return "0000"; }
  static std::string delimiter() { return "0001"; }

 private:
  void fill(size_t wanted);

  int fd_;
  Deadline deadline_;
  std::string buffer_;
  size_t start_ = 0;
};

}  // namespace velmora::host
