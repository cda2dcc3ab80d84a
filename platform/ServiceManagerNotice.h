// ServiceManagerNotice: tells the service manager that started this process how it is
// doing (READY=1 once serving, MAINPID=<pid> when a process taking over becomes the unit's
// main process), over the datagram socket named by NOTIFY_SOCKET.
//
// The socket's name is taken from the environment once, at the first call to take(), and
// removed from it: the programs this process starts (a mount helper, git) must not speak
// for the unit. Without NOTIFY_SOCKET every notice is a no-op.
#pragma once

#include <string>

namespace velmora {

class ServiceManagerNotice {
 public:
  // Reads and unsets NOTIFY_SOCKET; later calls keep what the first one read.
  static void take();
  // Sends `state` ("READY=1", "MAINPID=123\nREADY=1") as one datagram; false when no
  // manager listens or the send failed. Never blocks.
  static bool send(const std::string& state);
};

}  // namespace velmora
