// ClientProcesses: which client process is at the other end of a connection, and the
// news that one has ended.
//
// A client opens one connection per request, so what it holds (lookup references,
// handles) outlives every connection; it belongs to the client's process. `identify()`
// reads the peer's credentials (SO_PEERCRED) and gives each live process one ClientId,
// the same for all of its connections. The process is watched through a pidfd (the peer's
// own, SO_PEERPIDFD, where the kernel has it; else pidfd_open of its pid): a pidfd names
// one process, not a number, so a pid reused by a later process is a new client. When the
// process exits, the watcher thread marks the client ended and calls `ended(id)`, within
// the watcher's wake-up, so the owner gives back what the process held.
//
// A request may still run for a process that has just ended: the caller checks `ended`
// after the request and gives back again what it granted. A peer whose process cannot be
// watched (no credentials, out of descriptors) is the unwatched client, id 0, which never
// ends.
//
// Thread safety: identify() is safe from any thread; `ended` is called on the watcher
// thread, never under this object's lock. The destructor stops the watcher.
//
//   ClientProcesses clients([&](ClientId id) { service.releaseClient(id); });
//   auto client = clients.identify(connectionFd);
//   service.perform(request, client->id);
//   if (client->ended) service.releaseClient(client->id);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "service/tree/NodeTable.h"

namespace velmora::service {

class ClientProcesses {
 public:
  struct Client {
    explicit Client(ClientId id) : id(id) {}
    const ClientId id;
    std::atomic<bool> ended{false};
  };

  // Throws std::system_error when the watcher cannot be set up.
  explicit ClientProcesses(std::function<void(ClientId)> ended);
  ~ClientProcesses();
  ClientProcesses(const ClientProcesses&) = delete;
  ClientProcesses& operator=(const ClientProcesses&) = delete;

  // The client process of the connected Unix socket `fd`.
  std::shared_ptr<const Client> identify(int fd);

  // The processes watched now, by client: what a hand-over to a new process of the service
  // passes on, or a server started anew takes back.
  std::map<ClientId, pid_t> watched() const;
  // Watches those processes under the same ids (ids handed out later are higher). One that
  // has ended already, or cannot be watched, is reported ended at once.
  void adopt(const std::map<ClientId, pid_t>& clients);

 private:
  struct Watched {
    std::shared_ptr<Client> client;
    int pidfd;
  };

  void watch();
  // Stops watching the process of `pid` when it is still `id`'s, and reports it ended.
  // Called without the lock.
  void end(pid_t pid, ClientId id);
  // A pidfd of the peer of `fd` (process `pid`), or -1.
  static int pidfdOf(int fd, pid_t pid);

  const std::function<void(ClientId)> ended_;
  const std::shared_ptr<Client> unwatched_ = std::make_shared<Client>(0);
  int poller_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<pid_t, Watched> byPid_;
  std::map<ClientId, pid_t> pidOf_;
  ClientId nextId_ = 1;

  std::thread watcher_;  // last: started once everything above is set up
};

}  // namespace velmora::service
