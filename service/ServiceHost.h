// ServiceHost: starts and stops the reference file service as the host application would.
//
// Start-up, in this order: the served directory is opened; the app-group container is
// created (mode 0700, with any missing parents) or checked (a directory of the current
// user with mode 0700, not a symbolic link) and taken in its canonical form; the socket
// named "b" + socketId(root), the same name at every start, is bound there with mode 0600
// and starts listening (a socket left at that name by a killed service, which refuses
// connections, is replaced; one that answers belongs to a running service, and the start
// fails unless it takes over from it, see HandOver; anything else there is never touched);
// only then is "connection.json" ("version" 1, the socket path and the token) written into
// the resource directory, mode 0600, through a temporary file and a rename, so a reader
// never sees a partial document. Before it binds, the service removes the sockets that
// services killed earlier left in the container (removeStaleSockets).
//
// Restarts: a restarted service keeps its socket path, its token and so connection.json,
// and (StateKeeper, in the resource directory beside the token) its node table: mounts
// made before go on working, with the numbers they hold.
//
// Kept token (keepToken, the default): the token is read from "token" in the resource
// directory and used again when that file is a regular file (not a link) of the current
// user, mode 0600, holding 64 lower-case hex digits; otherwise a fresh token replaces it
// (written 0600 through a rename). A file anyone else could have read or written is never
// trusted: a mount that read the old document is then refused rather than a foreign token
// accepted.
//
// Socket activation (listenFd): the socket systemd listens on is taken over instead of
// binding one. It must be a listening Unix stream socket at <container>/b<socketId(root)>,
// the name the socket unit is given; it is left in place at stop (systemd owns it) and so
// is connection.json, which outlives the process while the socket unit is up.
// publishOnly: writes connection.json for that socket (which must exist) and returns,
// without serving; the socket unit does it so that a mount finds the document before the
// first request starts the service.
//
// Stop: the server stops accepting and drains (FileServer::stop), the socket is removed,
// and the accounting report is written when a report path was given: one JSON object
// {"lookup_references", "handles", "directory_handles", "requests"}: lookup references
// still held (the root's implicit one not counted), file and directory handles still
// open, and requests answered.
//
// Host contract notes (what the module may rely on beyond the wire protocol):
// * extended-attribute names are stored as Linux "user." attributes: a wire name N is
//   the Linux attribute "user.N"; listing shows only "user." attributes, without the prefix;
// * the service serves regular files, directories and symbolic links; other objects are
//   invisible; names must be valid UTF-8;
// * what a client process still holds when it exits is released within moments, whatever
//   its connections did; the other processes keep theirs;
// * all handles and references still held when the service stops are released with it.
//
// Thread safety: one owner thread calls start(), writeReport() and stop().
//
//   ServiceHost host(options);
//   host.start();
//   std::cout << "ready " << host.socketPath() << std::endl;
//   ... wait for SIGTERM ...
//   host.stop();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "service/FileServer.h"
#include "service/StateKeeper.h"
#include "service/tree/FileService.h"
#include "service/tree/ServedTree.h"

namespace velmora::service {

struct ServiceOptions {
  std::string root;
  std::string resource;
  std::optional<std::string> container;  // default: the platform's app-group container
  std::optional<std::string> report;
  FileServer::Timing timing;
  std::optional<size_t> descriptorCacheSize;  // default: FileService's, from the descriptor limit
  bool keepToken = true;
  std::optional<int> listenFd;  // a listening socket passed by socket activation
  bool publishOnly = false;
  // The tree to serve instead of the directory `root` (lumatrove's catalogue); called once
  // by start(). `root` then only names the socket under socket activation.
  std::function<std::unique_ptr<ServedTree>()> makeTree;
  // Called once the tree holds the state of an earlier process (kept or handed over) and
  // before the first request is answered: a tree that fills itself from elsewhere (the
  // catalogue's repositories) does it here, so that the numbers of the earlier process
  // reach their objects from the first request on. Requests wait in the socket's queue.
  std::function<void()> beforeServing;
  // Take over from the service running for this folder (HandOverChannel) instead of
  // refusing to start beside it; without one running, start as usual.
  bool replace = false;
  // Tests of a refused hand-over: this service damages the state it hands over.
  bool damageHandOverForTest = false;
};

class ServiceHost {
 public:
  explicit ServiceHost(ServiceOptions options);
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Throws std::runtime_error with a message for the user when the service cannot start.
  void start();
  // Returns true when the requests in flight finished within their bounds.
  bool stop();
  void writeReport() const;

  const std::string& socketPath() const { return socketPath_; }
  // Whether a new process took the socket and the state over (--replace): what this one
  // served is that one's from now on.
  bool handedOver() const { return handedOver_.load(); }
  // Lines for the user about the start (a kept state that was refused), once started.
  const std::vector<std::string>& notices() const { return notices_; }

  // Whether something other than a dead socket is at `path`: a socket that answers, or
  // something that is not a socket of this user.
  static bool socketIsServed(const std::string& path);

  // The 16 lower-case hex digits that name the socket of `root` under socket activation:
  // the start of the SHA-256 of its canonical path. Throws std::runtime_error when `root`
  // cannot be resolved.
  static std::string socketId(const std::string& root);

  // The socket passed by systemd (LISTEN_PID naming this process, LISTEN_FDS=1, fd 3), or
  // nothing when none was passed. Throws std::runtime_error when the passed descriptors are
  // not one socket. Clears the variables so that children do not see them.
  static std::optional<int> activatedSocket();

  // The container of the build's app group on this machine, or nothing.
  static std::optional<std::string> defaultContainer();

  // A service socket left by a service that is gone: named as ours, of this user, refusing
  // connections and older than this.
  static constexpr std::chrono::seconds kStaleSocketAge{10};
  // Removes every stale service socket in `container`; sockets something listens on, young
  // ones, other users' and other names are left alone. A socket listed as listening in
  // /proc/net/unix is not connected to: systemd would start its service for the probe.
  // start() calls it.
  static void removeStaleSockets(const std::string& container);

 private:
  std::string prepareContainer() const;
  int bindSocket(const std::string& container);
  std::string activationSocketPath(const std::string& container) const;
  int takeActivatedSocket(const std::string& container);
  std::string token() const;
  // --replace: takes the listening socket and the tree's state from the running service.
  // Returns the listening socket, or -1 when no service runs to take over from.
  int takeOver(const std::string& container, std::map<ClientId, pid_t>& clients, std::string& secret);
  // The running service's side: serves the channel until stop() or a hand-over.
  void listenForHandOver();
  void handOverTo(int connection);
  void startServer(int listenFd, const std::map<ClientId, pid_t>& clients);
  void writeConnectionDocument(const std::string& token) const;

  ServiceOptions options_;
  std::unique_ptr<ServedTree> service_;
  std::unique_ptr<FileServer> server_;
  std::unique_ptr<StateKeeper> keeper_;
  std::vector<std::string> notices_;
  std::string socketPath_;
  std::string secret_;
  bool ownsSocket_ = true;  // false for the socket systemd passed
  int listenFd_ = -1;       // ours: each server gets a duplicate
  uint64_t requestsBefore_ = 0;  // answered by servers that stopped (and the old process)
  int channelFd_ = -1;
  std::thread channelThread_;
  std::atomic<bool> channelStopping_{false};
  std::atomic<bool> handedOver_{false};
  std::mutex serverMutex_;  // server_ between the owner and the hand-over
  bool stopped_ = false;
};

}  // namespace velmora::service
