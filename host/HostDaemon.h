// HostDaemon: `lumatrove serve`, the host application in the foreground.
//
// It serves the repository catalogue (CatalogueTree) through the file service's wire
// front (ServiceHost) as one resource, mounts it with velmora-mount at the catalogue
// folder, writes the status file the file managers' badges read, and carries out the
// commands and action URLs that reach it over the control socket. Its state (the
// repositories, their pins, stores, checkouts and downloaded contents) lives in the data
// folder and survives restarts: a restart never downloads again what is held.
//
//   HostOptions options = HostOptions::fromEnvironment();
//   HostDaemon daemon(options);
//   daemon.start();          // throws std::runtime_error with a message for the user
//   ... until SIGTERM/SIGINT or a "stop" command ...
//   daemon.stop();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/control/ControlProtocol.h"

namespace velmora::host {

struct HostOptions {
  std::string dataDirectory;     // $XDG_DATA_HOME/lumatrove, else ~/.local/share/lumatrove
  std::string runtimeDirectory;  // $XDG_RUNTIME_DIR/lumatrove (control socket, resource folder)
  std::string mountRoot;         // the catalogue folder: ~/Lumatrove unless set
  std::string statusFile;        // ~/Library/Application Support/Velmora/finder-status.json
  std::string mountProgram;      // velmora-mount: beside this program's bundle, else from PATH
  bool mount = true;             // false: serve without mounting (tests that mount themselves)
  // Take over from the running host (serve --replace): it finishes its git work, hands its
  // file service (socket, numbers, open files) and its mount to this process, and exits.
  bool replace = false;
  bool damageHandOverForTest = false;  // tests of a refused hand-over (see ServiceOptions)
  std::chrono::milliseconds contentWait{120000};  // a read waits this long for its content

  // The defaults above from the environment (HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR).
  static HostOptions fromEnvironment();
  // The control socket's path for these options.
  std::string controlSocket() const;
};

class HostDaemon {
 public:
  explicit HostDaemon(HostOptions options);
  ~HostDaemon();
  HostDaemon(const HostDaemon&) = delete;
  HostDaemon& operator=(const HostDaemon&) = delete;

  void start();
  // Blocks until a "stop" command or stop() from another thread; meanwhile mounts the
  // catalogue again, every few seconds, if its velmora-mount died.
  void waitForStop();
  void stop();

  // What the control socket's requests do (also called directly by tests).
  ControlAnswer handle(const ControlRequest& request);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::host
