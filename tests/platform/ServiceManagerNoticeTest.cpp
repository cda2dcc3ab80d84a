/*
 * Plays the service manager in process: a datagram socket named in NOTIFY_SOCKET must still get a
 * notice after take() has removed the variable, and sending must fail once that socket is closed.
 */
#include "platform/ServiceManagerNotice.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// One test: the socket's name is read once per process.
TEST(ServiceManagerNoticeTest, SendsEachNoticeAsOneDatagramAndHidesTheSocketFromChildren) {
  const std::string name = "@velmora-notice-test-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The '@' stands for the NUL that marks an abstract address; sun_path[0] is already zero, so
  // only the rest is copied.
  std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
  // Every byte within the length belongs to an abstract name, so sun_path's unused zeros must stay
  // out of it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ServiceManagerNotice::take();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  ASSERT_TRUE(ServiceManagerNotice::send("MAINPID=42\nREADY=1"));
  pollfd poller{listener, POLLIN, 0};
  // Waits at most 5 s, so a lost notice fails here instead of blocking recv.
  ASSERT_EQ(::poll(&poller, 1, 5000), 1);
  char buffer[256];
  const ssize_t got = ::recv(listener, buffer, sizeof buffer, 0);
  ASSERT_GT(got, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(got)), "MAINPID=42\nREADY=1");
  ::close(listener);
  // Nobody listens any more: the notice fails, without blocking or throwing.
  EXPECT_FALSE(ServiceManagerNotice::send("READY=1"));
}

}  // namespace
}  // namespace velmora
