// HandOverChannel: how a running service hands over to a new process of itself (--replace).
//
// The running service listens on the channel socket beside its service socket ("h"
// instead of "b", mode 0600). The new process connects, and each side checks that the
// other runs as the same user (SO_PEERCRED). The new one asks with "take\n"; the running
// one stops accepting, lets its requests finish, and sends a message: a header (JSON), the
// tree's state framed with its checksum, and the descriptors (the listening socket first,
// then the tree's), in chunks of kDescriptorsPerMessage (SCM_RIGHTS). The new process
// answers "taken\n" once it serves, or "refused: WHY\n", and the old one then goes on
// serving. Every wait is bounded.
//
// Pure functions over connected sockets; they throw std::runtime_error saying what failed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::service::HandOverChannel {

inline constexpr size_t kDescriptorsPerMessage = 200;

struct Message {
  nlohmann::json header;
  std::string state;
  std::vector<int> descriptors;  // owned by the receiver
};

using Deadline = std::chrono::steady_clock::time_point;

// The channel's path for a service socket's path.
std::string pathFor(const std::string& servicePath);
// Whether the peer of `fd` runs as this process's user.
bool peerIsSameUser(int fd);

void send(int fd, const Message& message, Deadline deadline);
Message receive(int fd, Deadline deadline);
// One line ("take", "taken", "refused: ...") without its newline.
void sendLine(int fd, const std::string& line, Deadline deadline);
std::string receiveLine(int fd, Deadline deadline);

}  // namespace velmora::service::HandOverChannel
