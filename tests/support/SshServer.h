// SshServer: a private sshd on 127.0.0.1 and ::1, for tests of the git driver's ssh transport.
//
// It runs in the foreground with a configuration, host key and log of its own in a
// temporary folder, and lets in only the current user, only with a client key made for
// it. The client side never reads ~/.ssh: command() is an ssh with a configuration file of
// the fixture's (port, key, known-hosts file, batch mode), to be exported as
// GIT_SSH_COMMAND, as a user of the driver would. Sessions accept GIT_PROTOCOL (protocol
// v2 needs it) and get `sessionEnvironment` (NAME=VALUE entries).
//
//   SshServer ssh({"GIT_CONFIG_GLOBAL=" + remote.serverConfig()});
//   ::setenv("GIT_SSH_COMMAND", ssh.command().c_str(), 1);
//   clone("ssh://" + ssh.user() + "@127.0.0.1:" + std::to_string(ssh.port()) + remote.path("o/n"), ...);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {

class SshServer {
 public:
  // Starts the server and waits (boundedly) until it accepts connections. Throws
  // std::runtime_error with the reason (sshd missing, did not start: its log) otherwise.
  explicit SshServer(const std::vector<std::string>& sessionEnvironment = {});
  ~SshServer();  // kills the server
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  // "ssh -F <the fixture's client configuration>": logs in as user() on port() unless -p
  // says otherwise.
  std::string command() const;
  std::string log() const;  // what sshd wrote so far

 private:
  void stop();

  TemporaryDirectory folder_;
  std::string user_;
  int port_ = 0;
  pid_t server_ = -1;
};

}  // namespace velmora::testing
