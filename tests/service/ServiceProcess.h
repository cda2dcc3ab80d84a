// ServiceProcess: the real velmora-service binary, started on a temporary directory for one
// test, with a bridge client for it and helpers to stop it and read its report.
//
// Layout inside the temporary directory: root/ (served), res/ (connection.json),
// c/ (the app-group container), report.json, stderr.log.
//
//   ServiceProcess service;
//   FSBridgeResponse reply = service.call(lookupRequest(1, "a.txt"));
//   ServiceReport report = service.stop();
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/bridge/FSBridgeError.h"
#include "fskit/bridge/FSBridgeRequest.h"
#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {

struct ServiceReport {
  uint64_t lookupReferences = 0;
  uint64_t handles = 0;
  uint64_t directoryHandles = 0;
  uint64_t requests = 0;
};

// Raw connections to the service's socket, for tests that speak HTTP by hand.
// A connected stream socket, or -1.
int connectTo(const std::string& socketPath);
// Sends all of `bytes`, stopping quietly when the service has closed its side (it may
// answer and close before reading everything).
void sendBytes(int fd, std::string_view bytes);
// Everything the service sends until it closes the connection (bounded by a minute).
std::string receiveAll(int fd);

// One raw HTTP exchange's answer.
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
  bool closedWithoutAnswer = false;
};

class ServiceProcess {
 public:
  // `launcher` runs before the binary, which is then its arguments (for example a shell
  // that lowers a limit and execs the rest).
  explicit ServiceProcess(std::vector<std::string> extraArguments = {}, std::vector<std::string> launcher = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string root() const { return directory_.file("root"); }
  std::string resource() const { return directory_.file("res"); }
  std::string container() const { return directory_.file("c"); }
  const std::string& socketPath() const { return service_->socketPath(); }
  const std::string& readyLine() const { return service_->readyLine(); }
  const std::string& token() const { return token_; }
  // The service's process id (for its /proc entries); -1 once stopped.
  pid_t pid() const { return service_->pid(); }
  // How many descriptors the service holds now (from /proc/PID/fd), counting only those
  // numbered below `below`: one inherited above a lowered limit takes none of its room.
  size_t openDescriptors(int below = INT_MAX) const;
  FSBridgeClient& client() { return *client_; }

  // request() with the volume's limits.
  FSBridgeResponse call(const FSBridgeRequest& request);
  // The errno of an answered failure; fails the test when the call succeeds or fails
  // otherwise.
  int errorOf(const FSBridgeRequest& request);

  // Sends `bytes` as they are on a fresh connection and reads until the service closes it.
  RawAnswer raw(const std::string& bytes);
  std::string authorization() const { return "Authorization: Bearer " + token_ + "\r\n"; }

  // The report of the running service (SIGUSR1), read once it has been written anew.
  ServiceReport report();
  // SIGTERM, then waits (bounded) for the exit. Returns the report; the exit status is
  // checked to be 0.
  ServiceReport stop();
  std::string stderrText() const;

  // kill -9 of the service, then a start with the same arguments and `extra`; the bridge
  // client is made anew from connection.json.
  // `whileDown` runs between the two.
  void crashAndRestart(std::vector<std::string> extra = {}, const std::function<void()>& whileDown = {});
  // Starts another service with the same arguments and `extra`, which must fail; its
  // standard error. The running one is left as it is.
  std::string failingStart(std::vector<std::string> extra);

 private:
  void launch(std::vector<std::string> extra);

  TemporaryDirectory directory_;
  std::vector<std::string> arguments_;
  std::unique_ptr<LaunchedService> service_;
  std::string token_;
  std::shared_ptr<FSBridgeClient> client_;
};

// Request builders for the common operations.
FSBridgeRequest lookupRequest(uint64_t parent, const std::string& name);
FSBridgeRequest inodeRequest(const std::string& op, uint64_t inode);
FSBridgeRequest handleRequest(const std::string& op, uint64_t inode, uint64_t handle);
FSBridgeRequest nameRequest(const std::string& op, uint64_t parent, const std::string& name);
FSBridgeRequest forgetRequest(uint64_t inode, uint64_t n);

// Descriptors of process `pid` that still hold a removed file open.
size_t deletedFilesHeld(pid_t pid);

}  // namespace velmora::testing
