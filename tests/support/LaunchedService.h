// LaunchedService: the velmora-service binary running as a child process, for tests and
// benchmarks that need the real service. The constructor returns once the service has
// printed its "ready <socket path>" line (bounded), or throws; the destructor kills a
// child that is still running.
//
//   LaunchedService service({binary, "--root", root, "--resource", resource});
//   FSBridgeConfiguration::load(...);  // the service wrote connection.json
//   int status = service.terminate();  // SIGTERM, then the wait status
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velmora::testing {

class LaunchedService {
 public:
  // arguments[0] is the binary. The child's standard error goes to stderrPath when one is
  // given. Throws std::runtime_error (with whatever arrived of the line) when the ready
  // line does not arrive within readyBound.
  explicit LaunchedService(std::vector<std::string> arguments, const std::string& stderrPath = {},
                           std::chrono::seconds readyBound = std::chrono::seconds(60));
  ~LaunchedService();
  LaunchedService(const LaunchedService&) = delete;
  LaunchedService& operator=(const LaunchedService&) = delete;

  // The velmora-service binary: VELMORA_SERVICE_BINARY when set, else the one in the build
  // tree this program was built in (tests and benchmarks sit one folder below its top).
  static std::string serviceBinary();

  const std::string& readyLine() const { return readyLine_; }
  const std::string& socketPath() const { return socketPath_; }
  // The child's process id; -1 once it was terminated.
  pid_t pid() const { return pid_; }

  // Sends a signal to the running child (velmora-service writes its report on SIGUSR1).
  // False when the child is gone.
  bool sendSignal(int signal);

  // SIGTERM and a bounded wait for the exit. Returns the wait status; a child that does
  // not exit in time is killed and -1 returned. Later calls return -1 at once.
  int terminate(std::chrono::seconds bound = std::chrono::seconds(60));
  // Waits (bounded) for the child to exit by itself. Returns the wait status, or -1 when it
  // did not exit in time (it is then killed). Later calls return -1 at once.
  int waitForExit(std::chrono::seconds bound);

 private:
  pid_t pid_ = -1;
  std::string readyLine_;
  std::string socketPath_;
};

}  // namespace velmora::testing
