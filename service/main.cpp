// velmora-service: serves one directory over the file-service protocol, as the host
// application does for the file-system module.
//
//   velmora-service --root DIR --resource DIR [--container DIR] [--report FILE] [--keep-token] [--publish]
//   velmora-service --socket-id DIR
//
// Prints "ready <socket path>" once serving (and READY=1 to NOTIFY_SOCKET). Started by a socket unit (LISTEN_PID and
// LISTEN_FDS), it serves the socket systemd passes instead of binding one. SIGINT or SIGTERM stop it (exit 0) after the
// requests in flight; SIGUSR1 writes the accounting report without stopping.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "platform/ServiceManagerNotice.h"
#include "service/ServiceHost.h"
#include "velmora/Version.h"

int main(int argc, char** argv) {
  using velmora::service::ServiceHost;
  using velmora::service::ServiceOptions;

  // Before anything could start a program that would inherit the manager's socket.
  velmora::ServiceManagerNotice::take();
  ServiceOptions options;
  std::string container;
  std::string report;
  std::string socketIdOf;
  long readDeadlineForTest = 0;
  long descriptorCacheForTest = 0;
  CLI::App app{"Serves one directory to the Velmora file-system module."};
  app.set_version_flag("--version", "velmora-service " VELMORA_VERSION);
  // --socket-id is a question answered without serving: the other options need not be given.
  auto* socketId = app.add_option("--socket-id", socketIdOf, "print the id of DIR's activated socket and exit")
                       ->check(CLI::ExistingDirectory);
  auto* root = app.add_option("--root", options.root, "the directory served")->check(CLI::ExistingDirectory);
  auto* resource = app.add_option("--resource", options.resource, "where connection.json is written")
                       ->check(CLI::ExistingDirectory);
  socketId->excludes(root)->excludes(resource);
  // The token is always kept now; the flag stays accepted for the units that pass it.
  app.add_flag("--keep-token", options.keepToken, "use the token kept in the resource again (the default)");
  app.add_flag("--publish", options.publishOnly,
               "write connection.json for the activated socket and exit, without serving");
  app.add_option("--container", container, "the app-group container (created 0700 if missing)");
  app.add_flag("--replace", options.replace,
               "take over from the service running for this folder: its socket, numbers and open files");
  // Tests of a refused hand-over make the running service damage what it hands over.
  app.add_flag("--damage-hand-over-for-test", options.damageHandOverForTest)->group("");
  app.add_option("--report", report, "where the accounting report is written at exit");
  // Tests of stalled clients shorten the per-connection read deadline; hidden from --help.
  app.add_option("--read-deadline-ms-for-test", readDeadlineForTest)->group("")->check(CLI::Range(1L, 3600000L));
  // Tests of how evicted inodes are reached again shrink the descriptor cache; hidden too.
  app.add_option("--descriptor-cache-for-test", descriptorCacheForTest)->group("")->check(CLI::Range(1L, 65536L));
  CLI11_PARSE(app, argc, argv);
  if (!socketIdOf.empty()) {
    try {
      std::cout << ServiceHost::socketId(socketIdOf) << std::endl;
    } catch (const std::exception& error) {
      std::cerr << "velmora-service: " << error.what() << std::endl;
      return 1;
    }
    return 0;
  }
  // Required unless --socket-id was asked, refused as CLI11 refuses any missing option.
  if (options.root.empty()) return app.exit(CLI::RequiredError("--root"));
  if (options.resource.empty()) return app.exit(CLI::RequiredError("--resource"));
  if (!container.empty()) options.container = container;
  if (!report.empty()) options.report = report;
  if (readDeadlineForTest > 0) options.timing.readDeadline = std::chrono::milliseconds(readDeadlineForTest);
  if (descriptorCacheForTest > 0) options.descriptorCacheSize = static_cast<size_t>(descriptorCacheForTest);

  // The signals are taken synchronously by this thread; every thread started below
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    if (!options.publishOnly) options.listenFd = ServiceHost::activatedSocket();
  } catch (const std::exception& error) {
    std::cerr << "velmora-service: " << error.what() << std::endl;
    return 1;
  }
  ServiceHost host(options);
  try {
    host.start();
    if (options.publishOnly) return 0;
  } catch (const std::exception& error) {
    std::cerr << "velmora-service: " << error.what() << std::endl;
    return 1;
  }
  for (const std::string& notice : host.notices()) std::cerr << "velmora-service: " << notice << std::endl;
  std::cout << "ready " << host.socketPath() << std::endl;
  // A Type=notify unit counts as started from here (connection.json is in place).
  velmora::ServiceManagerNotice::send("READY=1");

  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received == SIGUSR1) {
      try {
        host.writeReport();
      } catch (const std::exception& error) {
        std::cerr << "velmora-service: " << error.what() << std::endl;
      }
      continue;
    }
    break;
  }
  try {
    if (!host.stop()) {
      // A worker is stuck in a system call: leave without waiting for it.
      std::cout.flush();
      _exit(0);
    }
  } catch (const std::exception& error) {
    std::cerr << "velmora-service: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
