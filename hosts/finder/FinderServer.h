// FinderServer: the heart of `velmora-finder serve`. It holds one FinderSync and drives
// it as Finder would for every connected file-manager process: a directory any client
// shows is observed (begun when the first client shows it, ended when the last stops or
// disconnects), each `badge` line is a badge request, each `menu` line a menu for a
// selection of that path alone, each `action` line runs the matching item of that menu.
// What the extension sets (directories, badges) and status changes (menus that changed)
// are pushed to the clients that asked.
//
// Threads: one loop thread (the caller of run) owns the socket, the clients and all
// protocol state, and answers badge and menu requests itself. A worker thread runs what
// reads the status file or starts the URL handler (observations and actions), in order.
// The notification centre's thread re-badges on status changes. The worker and the centre
// hand their results to the loop through a locked outbox and an eventfd, so no client
// state is touched off the loop. A client that stops reading only fills its own bounded
// queue and is then dropped; nothing waits for it.
//
//   FinderServer server(std::move(listeningSocket), {.statusFileURL = statusFile});
//   server.run(stopFd);  // until stopFd becomes readable
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "finder/FinderSync.h"
#include "hosts/finder/FinderClient.h"
#include "hosts/finder/FinderListeningSocket.h"
#include "hosts/finder/FinderProtocol.h"
#include "hosts/finder/ServeFinderController.h"
#include "platform/Bundle.h"
#include "platform/finder/InotifyNotificationCenter.h"
#include "platform/finder/Workspace.h"

namespace velmora {

struct FinderServerOptions {
  URL statusFileURL{};
  // Where actions are dispatched; nothing: the LinuxWorkspace.
  std::shared_ptr<Workspace> workspace{};
  // The extension's own bundle (the action's containing-application check).
  std::optional<Bundle> mainBundle{};
};

class FinderServer final : private ServeFinderController::Listener {
 public:
  static constexpr std::size_t kMaximumClients = 256;
  // Actions waiting for the worker; past it an action is refused at once (each one
  // dispatched starts a URL handler process).
  static constexpr std::size_t kMaximumQueuedActions = 64;

  FinderServer(std::unique_ptr<FinderListeningSocket> socket, FinderServerOptions options);
  ~FinderServer() override;
  FinderServer(const FinderServer&) = delete;
  FinderServer& operator=(const FinderServer&) = delete;

  // Serves until `stopFd` becomes readable; false when the listening socket fails.
  bool run(int stopFd);

 private:
  struct Event {
    enum class Kind { directories, badge, statusChanged, actionDone };
    Kind kind{};
    std::string path{};
    std::string text{};  // badge: identifier; actionDone: action name
    std::set<std::string> directories{};
    std::uint64_t client = 0;
    bool ok = false;
    std::string reason{};  // actionDone, not ok: why
  };
  struct Task {
    enum class Kind { beginObserving, endObserving, action };
    Kind kind{};
    std::string path{};
    std::string action{};
    std::uint64_t client = 0;
  };

  // ServeFinderController::Listener: any thread.
  void directoriesChanged(const std::set<URL>& directories) override;
  void badgeSet(const URL& url, const std::string& identifier) override;
  void post(Event event);

  // Loop thread.
  void acceptClients();
  void flushClients();
  void serviceClient(FinderClient& client, short revents);
  void handleLine(FinderClient& client, std::string_view line);
  void handleRequest(FinderClient& client, const FinderRequest& request);
  void observe(FinderClient& client, const std::string& directory);
  void unobserve(FinderClient& client, const std::string& directory);
  void answerBadge(FinderClient& client, std::string_view path);
  void answerMenu(FinderClient& client, const std::string& path);
  std::string menuLines(const std::string& path);
  void drainOutbox();
  // To every client that asked for the path's badge and was not told this one last.
  void deliverBadge(std::string_view path, const std::string& identifier);
  void send(FinderClient& client, std::string_view text);
  // One error line, then the connection is closed (after a bounded wait for it to go).
  void refuse(FinderClient& client, const std::string& message);
  // Ends the client's observations; drop: also closes at once.
  void release(FinderClient& client);
  void drop(FinderClient& client);
  void enqueue(Task task);

  // Worker thread.
  void work();
  // Nothing when dispatched; else why not.
  std::optional<std::string> runAction(const std::string& action, const std::string& path);

  const std::unique_ptr<FinderListeningSocket> socket_;

  std::shared_ptr<ServeFinderController> controller_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<InotifyNotificationCenter> centre_;
  std::unique_ptr<FinderSync> sync_;
  DistributedNotificationCenter::Token menuObserver_ = 0;

  // Loop thread only.
  std::map<std::uint64_t, std::unique_ptr<FinderClient>> clients_;
  std::uint64_t nextClientID_ = 1;
  std::map<std::string, int> observers_;  // directory -> clients observing it
  std::set<std::string> directories_;     // the set last pushed
  std::string scratch_;                   // a badge line being built
  std::string labelLines_;                // every badge's label, sent after the greeting
  bool directoriesKnown_ = false;

  std::atomic<std::thread::id> loopThread_{};  // the thread in run()
  int wakeFd_ = -1;  // eventfd: the outbox has events
  std::mutex outboxMutex_;
  std::vector<Event> outbox_;  // guarded by outboxMutex_

  std::mutex tasksMutex_;
  std::condition_variable tasksReady_;
  std::deque<Task> tasks_;  // guarded by tasksMutex_
  std::size_t queuedActions_ = 0;  // guarded by tasksMutex_: actions among tasks_
  bool stopping_ = false;   // guarded by tasksMutex_
  std::thread worker_;
};

}  // namespace velmora
