/*
 * Turns a byte stream from a descriptor into packets, and data into packets to send. next() asks
 * fill() first for the four length digits and then for the whole packet; fill() reads whatever has
 * arrived, often more, and the surplus waits in buffer_ from start_ on for the next call. One
 * reader must therefore serve a whole conversation.
 */
#include "host/git/PacketLineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/git/ChildProcess.h"

namespace velmora::host {

namespace {

// Upper-case digits are accepted on input, although encode() writes lower-case ones.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PacketLineReader::encode(std::string_view data) {
  if (data.size() > kMaximumDataBytes) throw std::length_error("a pkt-line holds at most 65516 bytes");
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t length = data.size() + 4;
  std::string packet(4, '0');
  // Writes the highest digit first. "size\n" has 5 bytes, so its length is 9 and the packet is
  // "0009size\n"; the largest length, 65520, is fff0 and still fits four digits.
  for (int i = 3; i >= 0; --i) packet[static_cast<size_t>(3 - i)] = kDigits[(length >> (4 * i)) & 0xf];
  packet.append(data);
  return packet;
}

// Returns once at least `wanted` unread bytes lie at start_. It may move the buffer and start_, so
// positions taken before a call do not hold after it.
void PacketLineReader::fill(size_t wanted) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  while (buffer_.size() - start_ < wanted) {
    // Drops consumed bytes once they exceed a packet's size, which keeps the buffer small without
    // shifting it for every packet.
    if (start_ > kMaximumPacketBytes) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    // Waiting first, so that a blocking descriptor is bounded by the deadline too.
    pollfd waiting{fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, millisecondsUntil(deadline_));
    if (ready < 0 && errno != EINTR) {
      throw PacketLineError(std::string("cannot wait for the remote: ") + std::strerror(errno));
    }
    // A timeout or an interrupting signal: the wait starts again unless the deadline has passed.
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() >= deadline_) throw PacketLineError("the remote did not answer in time");
      continue;
    }
    char chunk[16384];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got > 0) {
      buffer_.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) throw PacketLineError("the remote ended the connection in the middle of its answer");
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw PacketLineError(std::string("cannot read the remote's answer: ") + std::strerror(errno));
    }
  }
}

Packet PacketLineReader::next() {
  fill(4);
  size_t length = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int digit = hexValue(buffer_[start_ + i]);
    if (digit < 0) throw PacketLineError("the remote's answer is not in pkt-line framing");
    length = length * 16 + static_cast<size_t>(digit);
  }
  // The length counts its own four digits, so values below 4 cannot be data and serve as markers.
  // "0004" is a data packet with no data.
  if (length < 4) {
    start_ += 4;
    if (length == 0) return {Packet::Kind::flush, {}};
    if (length == 1) return {Packet::Kind::delimiter, {}};
    if (length == 2) return {Packet::Kind::responseEnd, {}};
    throw PacketLineError("the remote sent a pkt-line of invalid length");
  }
  if (length > kMaximumPacketBytes) throw PacketLineError("the remote sent a pkt-line longer than 65520 bytes");
  // start_ still points at the digits, so the whole length is asked for, not the data alone.
  fill(length);
  Packet packet{Packet::Kind::data, buffer_.substr(start_ + 4, length - 4)};
  start_ += length;
  return packet;
}

}  // namespace velmora::host
