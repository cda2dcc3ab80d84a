// FinderClient: one file-manager connection of `velmora-finder serve`: its non-blocking
// socket, a reader that cuts the input into lines of bounded length, a bounded queue of
// output the socket has not taken yet, and what the client asked for (observed
// directories, badges, menus), so that pushes reach only the clients that asked.
//
// Not thread-safe: owned and used by the server's loop only.
//
//   FinderClient client(id, fd);
//   std::vector<std::string> lines;
//   if (client.read(lines) == FinderClient::ReadResult::open) ...;
//   if (!client.send(FinderProtocol::greetingLine())) drop(client);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/finder/BoundedRecordTable.h"

namespace velmora {

class FinderClient {
 public:
  // Bounds on what one client may have the service remember for it.
  static constexpr std::size_t kMaximumBadgePaths = 10'000;
  static constexpr std::size_t kMaximumMenuPaths = 1'000;
  static constexpr std::size_t kMaximumObservedDirectories = 4'096;

  enum class State {
    awaitingGreeting,
    greeted,
    // Refused or dropped: its observations are over; the output left is flushed and the
    // connection closed (bounded by closeDeadline).
    closing,
  };
  enum class ReadResult { open, endOfStream, lineTooLong };

  FinderClient(std::uint64_t id, int fd);
  ~FinderClient();
  FinderClient(const FinderClient&) = delete;
  FinderClient& operator=(const FinderClient&) = delete;

  std::uint64_t id() const { return id_; }
  int fd() const { return fd_; }

  // Reads at most one chunk the socket holds and hands each complete line (without its
  // "\n", valid during the call) to `onLine`, which returns false to stop; a line longer
  // than the protocol's bound stops the reading.
  ReadResult read(const std::function<bool(std::string_view line)>& onLine);
  // Reads and throws away what the socket holds (a closing client); false at its end.
  bool discardInput();

  // Queues text and writes what the socket takes. False when the output left over
  // passes the bound: the client is not reading and must be dropped.
  bool send(std::string_view text);
  // Writes what the socket takes; false on a broken connection.
  bool flush();
  bool hasPendingOutput() const { return sent_ < output_.size(); }
  std::size_t pendingOutput() const { return output_.size() - sent_; }

  State state = State::awaitingGreeting;
  std::chrono::steady_clock::time_point closeDeadline{};

  // Observed directory -> how many of the client's windows show it.
  std::map<std::string, int> observed;
  // Path -> the badge last pushed to this client (nothing: asked, no answer sent yet).
  BoundedRecordTable<std::optional<std::string>> badges{kMaximumBadgePaths};
  // Path -> the menu lines last pushed to this client.
  BoundedRecordTable<std::string> menus{kMaximumMenuPaths};

 private:
  const std::uint64_t id_;
  const int fd_;
  std::string input_;   // the start of a line whose "\n" has not arrived
  std::string output_;  // output_[sent_..] is not written yet
  std::size_t sent_ = 0;
};

}  // namespace velmora
