// ControlSocketIO: the bounded reads and writes both ends of the control socket make on a
// non-blocking descriptor. Every call ends by its deadline, whatever the peer does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::host {

class ControlSocketIO {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  enum class ReadResult { line, closed, timedOut, tooLong, failed };

  // Reads up to the first newline (not kept in `line`), or to the end of the stream when
  // some bytes came before it; at most kMaximumControlLineBytes before the newline.
  static ReadResult readLine(int fd, Deadline deadline, std::string& line);
  // False when the peer went away or did not take everything by the deadline.
  static bool writeAll(int fd, std::string_view data, Deadline deadline);

  static const char* describe(ReadResult result);
};

}  // namespace velmora::host
