#include "hosts/finder/FinderServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "hosts/finder/ActionRefusal.h"
#include "hosts/finder/DispatchRecordingWorkspace.h"
#include "platform/finder/LinuxWorkspace.h"

namespace velmora {

namespace {

// How long a refused client has to read its error line before the connection is closed.
constexpr std::chrono::seconds kCloseGrace{2};
// The loop wakes at least this often to close refused clients whose grace ran out.
constexpr int kPollSliceMs = 500;
// Connections accepted per turn of the loop, so a flood of connects does not starve the
// clients already served.
constexpr int kAcceptsPerTurn = 16;

// True when `path` is `directory` or lies below it.
bool isWithin(const std::string& path, const std::string& directory) {
  if (directory == "/") return true;
  return path.starts_with(directory) && (path.size() == directory.size() || path[directory.size()] == '/');
}

std::string parentPath(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

FinderServer::FinderServer(std::unique_ptr<FinderListeningSocket> socket, FinderServerOptions options)
    : socket_(std::move(socket)) {
  // The extension says why it refuses an action only in its log.
  ActionRejectionTap::install();
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  controller_ = std::make_shared<ServeFinderController>(static_cast<ServeFinderController::Listener&>(*this));
  workspace_ = std::make_shared<DispatchRecordingWorkspace>(options.workspace ? options.workspace
                                                                               : std::make_shared<LinuxWorkspace>());
  centre_ = std::make_shared<InotifyNotificationCenter>(options.statusFileURL, FinderSync::kStatusChangedNotification);
  FinderSyncEnvironment environment;
  environment.controller = controller_;
  environment.workspace = workspace_;
  environment.notificationCenter = centre_;
  environment.mainBundle = std::move(options.mainBundle);
  environment.statusFileURL = options.statusFileURL;
  sync_ = std::make_unique<FinderSync>(std::move(environment));
  // The words of each badge come from the extension's own badge table, so that a file
  // manager's column says exactly what the badge's label says.
  for (const auto& badge : FinderSync::badges()) labelLines_ += FinderProtocol::labelLine(badge.identifier, badge.label);
  // Added after the extension's own observer, so it runs once the reload has re-badged:
  // then the menus clients asked for are worked out again on the new snapshot.
  menuObserver_ = centre_->addObserver(
      FinderSync::kStatusChangedNotification, [this] { post({.kind = Event::Kind::statusChanged}); },
      NotificationSuspensionBehavior::deliverImmediately);
  worker_ = std::thread([this] { work(); });
}

FinderServer::~FinderServer() {
  {
    std::lock_guard lock(tasksMutex_);
    stopping_ = true;
  }
  tasksReady_.notify_all();
  if (worker_.joinable()) worker_.join();
  centre_->removeObserver(menuObserver_);
  clients_.clear();
  sync_.reset();    // stops observing the centre
  centre_.reset();  // stops its thread
  ::close(wakeFd_);
}

// ---- Called from any thread ----

void FinderServer::directoriesChanged(const std::set<URL>& directories) {
  Event event{.kind = Event::Kind::directories};
  for (const auto& url : directories) event.directories.insert(url.path());
  post(std::move(event));
}

void FinderServer::badgeSet(const URL& url, const std::string& identifier) {
  if (std::this_thread::get_id() == loopThread_.load(std::memory_order_relaxed)) {
    // A badge request's answer, set on the loop: delivered at once, after whatever other
    // threads posted before it.
    drainOutbox();
    deliverBadge(url.path(), identifier);
    return;
  }
  post({.kind = Event::Kind::badge, .path = url.path(), .text = identifier});
}

void FinderServer::post(Event event) {
  bool wake;
  {
    std::lock_guard lock(outboxMutex_);
    wake = outbox_.empty();
    outbox_.push_back(std::move(event));
  }
  // The loop drains the outbox after each request and before each poll: what it posts
  // itself (a badge request's answer) needs no wake-up, which would cost a write per badge.
  if (wake && std::this_thread::get_id() != loopThread_.load(std::memory_order_relaxed)) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  }
}

// ---- Loop thread ----

bool FinderServer::run(int stopFd) {
  loopThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  std::vector<pollfd> fds;
  std::vector<FinderClient*> polled;
  for (;;) {
    drainOutbox();
    flushClients();
    fds.clear();
    polled.clear();
    fds.push_back({stopFd, POLLIN, 0});
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({socket_->fd(), POLLIN, 0});
    for (auto& [id, client] : clients_) {
      short events = POLLIN;
      if (client->hasPendingOutput()) events |= POLLOUT;
      fds.push_back({client->fd(), events, 0});
      polled.push_back(client.get());
    }
    int ready = ::poll(fds.data(), fds.size(), kPollSliceMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      if (fds[0].revents) return true;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
        drainOutbox();
      }
      if (fds[2].revents & (POLLERR | POLLNVAL)) return false;
      if (fds[2].revents & POLLIN) acceptClients();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 3].revents) serviceClient(*polled[i], fds[i + 3].revents);
      }
    }
    // Closing clients: gone once their error line is out and they hung up, or their grace
    // ran out.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(clients_, [&](const auto& entry) {
      FinderClient& client = *entry.second;
      return client.state == FinderClient::State::closing && client.closeDeadline <= now;
    });
  }
}

void FinderServer::flushClients() {
  // What this turn queued goes out now rather than a poll later.
  for (auto& [id, client] : clients_) {
    if (!client->hasPendingOutput()) continue;
    if (!client->flush()) {
      drop(*client);
    } else if (client->state == FinderClient::State::closing && !client->hasPendingOutput()) {
      ::shutdown(client->fd(), SHUT_WR);
    }
  }
}

void FinderServer::acceptClients() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(socket_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or an error of that one connection
    auto client = std::make_unique<FinderClient>(nextClientID_++, fd);
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::geteuid()) {
      client->send(FinderProtocol::errorLine("peer of another user refused"));
      client->flush();
      continue;  // closed here, nothing read from it
    }
    if (clients_.size() >= kMaximumClients) {
      client->send(FinderProtocol::errorLine("too many clients"));
      client->flush();
      continue;
    }
    clients_.emplace(client->id(), std::move(client));
  }
}

void FinderServer::serviceClient(FinderClient& client, short revents) {
  if (client.state == FinderClient::State::closing) {
    if (client.hasPendingOutput() && !client.flush()) {
      clients_.erase(client.id());
      return;
    }
    if (!client.hasPendingOutput()) ::shutdown(client.fd(), SHUT_WR);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) && !client.discardInput()) clients_.erase(client.id());
    return;
  }
  if ((revents & POLLOUT) && !client.flush()) {
    drop(client);
    return;
  }
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
  auto result = client.read([&](std::string_view line) {
    handleLine(client, line);
    // A refused or dropped client is not read further.
    return client.state != FinderClient::State::closing;
  });
  if (client.state == FinderClient::State::closing) return;
  if (result == FinderClient::ReadResult::lineTooLong) {
    refuse(client, "line too long (at most " + std::to_string(FinderProtocol::kMaximumLineLength) + " bytes)");
  } else if (result == FinderClient::ReadResult::endOfStream) {
    drop(client);
  }
}

void FinderServer::handleLine(FinderClient& client, std::string_view line) {
  auto parsed = FinderProtocol::parse(line);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    refuse(client, *message);
    return;
  }
  const auto& request = std::get<FinderRequest>(parsed);
  if (client.state == FinderClient::State::awaitingGreeting) {
    if (request.verb != FinderRequest::Verb::greeting) {
      refuse(client, "expected the greeting \"VELMORA-FINDER 1\" first");
    } else if (request.version != FinderProtocol::kVersion) {
      refuse(client, "unsupported protocol version " + std::to_string(request.version) + "; this service speaks " +
                         std::to_string(FinderProtocol::kVersion));
    } else {
      client.state = FinderClient::State::greeted;
      send(client, FinderProtocol::greetingLine() + labelLines_ + FinderProtocol::directoriesLines(directories_));
    }
    return;
  }
  if (request.verb == FinderRequest::Verb::greeting) {
    refuse(client, "greeting sent twice");
    return;
  }
  handleRequest(client, request);
}

void FinderServer::handleRequest(FinderClient& client, const FinderRequest& request) {
  switch (request.verb) {
    case FinderRequest::Verb::observe:
      observe(client, std::string(request.path));
      break;
    case FinderRequest::Verb::unobserve:
      unobserve(client, std::string(request.path));
      break;
    case FinderRequest::Verb::badge:
      answerBadge(client, request.path);
      break;
    case FinderRequest::Verb::menu:
      answerMenu(client, std::string(request.path));
      break;
    case FinderRequest::Verb::action:
      enqueue({.kind = Task::Kind::action,
               .path = std::string(request.path),
               .action = std::string(request.action),
               .client = client.id()});
      break;
    case FinderRequest::Verb::greeting:
      break;
  }
}

void FinderServer::observe(FinderClient& client, const std::string& directory) {
  if (!client.observed.contains(directory) && client.observed.size() >= FinderClient::kMaximumObservedDirectories) {
    refuse(client, "too many observed directories");
    return;
  }
  if (client.observed[directory]++ == 0 && observers_[directory]++ == 0) {
    enqueue({.kind = Task::Kind::beginObserving, .path = directory});
  }
}

void FinderServer::unobserve(FinderClient& client, const std::string& directory) {
  auto it = client.observed.find(directory);
  if (it == client.observed.end()) return;  // nothing of this client shows it
  if (--it->second > 0) return;
  client.observed.erase(it);
  if (--observers_[directory] == 0) {
    observers_.erase(directory);
    enqueue({.kind = Task::Kind::endObserving, .path = directory});
  }
  // What the client asked about in that directory is forgotten, unless another of its
  // observed directories holds it.
  auto stillShown = [&](const std::string& path) {
    return std::any_of(client.observed.begin(), client.observed.end(),
                       [&](const auto& entry) { return isWithin(path, entry.first); });
  };
  client.badges.retainIf(stillShown);
  client.menus.retainIf(stillShown);
}

void FinderServer::answerBadge(FinderClient& client, std::string_view path) {
  // Asked and not answered: the badge the extension sets for it now is the answer. The
  // record stays where it is meanwhile (nothing else is added to the client's table).
  auto& answered = client.badges.insert(path, std::nullopt);
  sync_->requestBadgeIdentifier(URL::fileURL(path));
  drainOutbox();
  // The client may have been dropped meanwhile, for output it did not read.
  if (client.state != FinderClient::State::greeted) return;
  if (!answered) {
    // No badge for it (no status, not a repository): one empty answer all the same, so
    // the file manager stops waiting.
    answered = std::string();
    scratch_.clear();
    FinderProtocol::appendBadgeLine(scratch_, path, "");
    send(client, scratch_);
  }
}

std::string FinderServer::menuLines(const std::string& path) {
  controller_->setSelection({URL::fileURL(path)}, URL::fileURL(parentPath(path), /*isDirectory=*/true));
  auto menu = sync_->menu(MenuKind::contextualMenuForItems);
  controller_->clearSelection();
  return FinderProtocol::menuLines(path, menu);
}

void FinderServer::answerMenu(FinderClient& client, const std::string& path) {
  std::string lines = menuLines(path);
  client.menus.insert(path, lines);
  send(client, lines);
}

void FinderServer::drainOutbox() {
  std::vector<Event> events;
  {
    std::lock_guard lock(outboxMutex_);
    events.swap(outbox_);
  }
  for (auto& event : events) {
    switch (event.kind) {
      case Event::Kind::directories:
        if (directoriesKnown_ && event.directories == directories_) break;
        directoriesKnown_ = true;
        directories_ = std::move(event.directories);
        for (auto& [id, client] : clients_) {
          if (client->state == FinderClient::State::greeted) send(*client, FinderProtocol::directoriesLines(directories_));
        }
        break;
      case Event::Kind::badge:
        deliverBadge(event.path, event.text);
        break;
      case Event::Kind::statusChanged: {
        std::map<std::string, std::string> fresh;  // each path's menu, worked out once
        for (auto& [id, client] : clients_) {
          if (client->state != FinderClient::State::greeted) continue;
          for (auto& [path, last] : client->menus) {
            auto found = fresh.find(path);
            if (found == fresh.end()) found = fresh.emplace(path, menuLines(path)).first;
            if (found->second == last) continue;
            last = found->second;
            send(*client, last);
          }
        }
        break;
      }
      case Event::Kind::actionDone: {
        auto it = clients_.find(event.client);
        if (it != clients_.end() && it->second->state == FinderClient::State::greeted) {
          send(*it->second, FinderProtocol::doneLine(event.text, event.path, event.ok, event.reason));
        }
        break;
      }
    }
  }
}

void FinderServer::deliverBadge(std::string_view path, const std::string& identifier) {
  for (auto& [id, client] : clients_) {
    if (client->state != FinderClient::State::greeted) continue;
    auto* last = client->badges.find(path);
    if (!last || (*last && **last == identifier)) continue;
    *last = identifier;
    scratch_.clear();
    FinderProtocol::appendBadgeLine(scratch_, path, identifier);
    send(*client, scratch_);
  }
}

void FinderServer::send(FinderClient& client, std::string_view text) {
  if (client.state == FinderClient::State::closing) return;
  if (!client.send(text)) drop(client);
}

void FinderServer::refuse(FinderClient& client, const std::string& message) {
  release(client);
  client.send(FinderProtocol::errorLine(message));  // best effort: the client may not read
  client.state = FinderClient::State::closing;
  client.closeDeadline = std::chrono::steady_clock::now() + kCloseGrace;
  if (!client.hasPendingOutput()) ::shutdown(client.fd(), SHUT_WR);
}

void FinderServer::release(FinderClient& client) {
  for (const auto& [directory, count] : client.observed) {
    if (--observers_[directory] == 0) {
      observers_.erase(directory);
      enqueue({.kind = Task::Kind::endObserving, .path = directory});
    }
  }
  client.observed.clear();
}

void FinderServer::drop(FinderClient& client) {
  release(client);
  // Closed at the end of this turn of the loop (the caller may still hold the client).
  client.state = FinderClient::State::closing;
  client.closeDeadline = std::chrono::steady_clock::time_point::min();
}

void FinderServer::enqueue(Task task) {
  std::optional<Task> refused;
  {
    std::lock_guard lock(tasksMutex_);
    // Observations always go in (their order matters, and each client's are bounded); a
    // flood of actions does not.
    if (task.kind == Task::Kind::action && queuedActions_ >= kMaximumQueuedActions) {
      refused = std::move(task);
    } else {
      if (task.kind == Task::Kind::action) ++queuedActions_;
      tasks_.push_back(std::move(task));
    }
  }
  if (refused) {
    post({.kind = Event::Kind::actionDone,
          .path = refused->path,
          .text = refused->action,
          .client = refused->client,
          .reason = "too many actions waiting (at most " + std::to_string(kMaximumQueuedActions) + ")"});
  } else {
    tasksReady_.notify_one();
  }
}

// ---- Worker thread ----

void FinderServer::work() {
  for (;;) {
    std::vector<Task> batch;
    {
      std::unique_lock lock(tasksMutex_);
      tasksReady_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      batch.push_back(std::move(tasks_.front()));
      tasks_.pop_front();
      if (batch.front().kind == Task::Kind::action) --queuedActions_;
      // Directories that begin together are observed with one read of the status file.
      while (batch.front().kind == Task::Kind::beginObserving && !tasks_.empty() &&
             tasks_.front().kind == Task::Kind::beginObserving) {
        batch.push_back(std::move(tasks_.front()));
        tasks_.pop_front();
      }
    }
    const Task& task = batch.front();
    switch (task.kind) {
      case Task::Kind::beginObserving: {
        std::vector<URL> urls;
        for (const auto& t : batch) urls.push_back(URL::fileURL(t.path, /*isDirectory=*/true));
        sync_->beginObservingDirectories(urls);
        // The status file was read again: menus may have changed.
        post({.kind = Event::Kind::statusChanged});
        break;
      }
      case Task::Kind::endObserving:
        sync_->endObservingDirectory(URL::fileURL(task.path, /*isDirectory=*/true));
        break;
      case Task::Kind::action: {
        auto refusal = runAction(task.action, task.path);
        post({.kind = Event::Kind::actionDone,
              .path = task.path,
              .text = task.action,
              .client = task.client,
              .ok = !refusal,
              .reason = refusal.value_or("")});
        break;
      }
    }
  }
}

std::optional<std::string> FinderServer::runAction(const std::string& action, const std::string& path) {
  // As a right click on that item alone: the item selected, its folder targeted.
  controller_->setSelection({URL::fileURL(path)}, URL::fileURL(parentPath(path), /*isDirectory=*/true));
  auto menu = sync_->menu(MenuKind::contextualMenuForItems);
  std::optional<std::string> refusal = "the item is in no repository that takes actions";
  if (menu) {
    refusal = "the item's menu has no action " + action;
    for (const auto& item : menu->items()) {
      if (item.isSeparator || item.actionName != action) continue;
      if (!item.enabled || !item.action) {
        refusal = "\"" + item.title + "\" is off for the repository in its present state";
        break;
      }
      ActionRejectionTap::forgetOnThisThread();
      const auto before = DispatchRecordingWorkspace::dispatchesOnThisThread();
      item.action();  // checks a fresh read of the status file, then opens the action URL
      if (DispatchRecordingWorkspace::dispatchesOnThisThread() > before) {
        refusal.reset();
      } else if (auto rejection = ActionRejectionTap::lastOnThisThread()) {
        refusal = explainActionRejection(*rejection);
      } else {
        refusal = "the extension did not dispatch the action";
      }
      break;
    }
  }
  controller_->clearSelection();
  return refusal;
}

}  // namespace velmora
