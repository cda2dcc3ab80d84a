// Ending a session: deactivation lowers the flags; an unmount drains the operations in
// flight and gives everything the session holds back to the service, keeping the volume
// for the next mount; the shutdown does the same for good and closes the connection.
//
// Whatever the service does, the clearing ends: each give-back waits at most the give-back
// timeout and none starts after the clean-up deadline. What could not be given back in time
// is left to the service, which drains a client's leftovers when the client detaches; the
// tables are emptied in every case so nothing is given back twice.

#include <algorithm>
#include <set>

#include "fskit/volume/VelmoraVolume.h"

namespace velmora {

void VelmoraVolume::deactivate(const FSTaskOptions&, ErrorReply reply) {
  {
    std::lock_guard guard(lock_);
    isActive_ = false;
    isMounted_ = false;
  }
  reply(std::nullopt);
}

void VelmoraVolume::unmount(DoneReply reply) {
  auto body = [self = shared_from_this(), reply](std::stop_token) {
    try {
      self->unmountSession()->wait();
    } catch (...) {
      // No task could be started for the clearing; the session stays open and usable.
    }
    reply();
  };
  try {
    Task::start(body);
  } catch (...) {
    // No thread to spare: the wait is bounded, so it is done on the caller's thread.
    body(std::stop_token{});
  }
}

std::shared_ptr<Task> VelmoraVolume::unmountSession() {
  std::vector<std::shared_ptr<Task>> toCancel;
  std::shared_ptr<Task> task;
  {
    std::lock_guard guard(lock_);
    task = unmountSessionLocked(toCancel);
  }
  for (const auto& running : toCancel) running->cancel();
  return task;
}

std::shared_ptr<Task> VelmoraVolume::shutdown() {
  std::vector<std::shared_ptr<Task>> toCancel;
  std::shared_ptr<Task> task;
  {
    std::lock_guard guard(lock_);
    task = shutdownLocked(toCancel);
  }
  for (const auto& running : toCancel) running->cancel();
  return task;
}

void VelmoraVolume::closeSessionLocked(std::vector<std::shared_ptr<Task>>& toCancel) {
  isClosing_ = true;
  // An operation admitted under the old epoch that gets its permit from now on is refused.
  sessionEpoch_ += 1;
  for (const auto& [id, operation] : running_) {
    if (operation.cancelOnDrain) toCancel.push_back(operation.task);
  }
}

std::shared_ptr<Task> VelmoraVolume::unmountSessionLocked(std::vector<std::shared_ptr<Task>>& toCancel) {
  if (shutdownTask_) return shutdownTask_;
  if (unmountTask_) return unmountTask_;
  // Started before anything changes, so a failure to start leaves the session as it was.
  // The task needs lock_ before it can end, so it cannot finish before it is recorded.
  auto task = Task::start([self = shared_from_this()](std::stop_token) { self->finishUnmount(); });
  closeSessionLocked(toCancel);
  unmountTask_ = task;
  return task;
}

std::shared_ptr<Task> VelmoraVolume::shutdownLocked(std::vector<std::shared_ptr<Task>>& toCancel) {
  if (shutdownTask_) return shutdownTask_;
  std::shared_ptr<Task> unmountInProgress = unmountTask_;
  auto task = Task::start([self = shared_from_this(), unmountInProgress](std::stop_token) {
    self->finishShutdown(unmountInProgress);
  });
  closeSessionLocked(toCancel);
  shutdownTask_ = task;
  return task;
}

void VelmoraVolume::finishUnmount() {
  const Permit permit = gate_.drain();
  clearSession(/*preservingRoot=*/true);
  {
    std::lock_guard guard(lock_);
    isMounted_ = false;
    needsReconnection_ = true;
  }
  gate_.release(permit);
  gate_.reopen();
  std::lock_guard guard(lock_);
  // A shutdown that began meanwhile keeps the session closed for good.
  if (!shutdownTask_) isClosing_ = false;
  unmountTask_.reset();
}

void VelmoraVolume::finishShutdown(const std::shared_ptr<Task>& unmountInProgress) {
  // Its drain permit must be back before this drain starts.
  if (unmountInProgress) unmountInProgress->wait();
  const Permit permit = gate_.drain();
  clearSession(/*preservingRoot=*/false);
  std::shared_ptr<FSBridgeClient> client;
  {
    std::lock_guard guard(lock_);
    isActive_ = false;
    isMounted_ = false;
    client = client_;
  }
  client->close();
  // The gate stays closed and isClosing stays set: every later operation gets ENXIO.
  gate_.release(permit);
}

void VelmoraVolume::clearSession(bool preservingRoot) {
  const auto deadline = timing_.clock() + timing_.cleanupDeadline;

  std::vector<ItemState> states;
  {
    std::lock_guard guard(lock_);
    states.reserve(items_.size());
    for (const auto& [inode, state] : items_) states.push_back(state);
  }
  std::vector<DirectorySession> sessions;
  {
    std::lock_guard guard(lock_);
    sessions.reserve(directories_.size());
    for (const auto& [id, session] : directories_) sessions.push_back(session);
  }
  std::unordered_map<uint64_t, uint64_t> transient;
  {
    std::lock_guard guard(lock_);
    transient = transientReferences_;
  }
  std::unordered_map<uint64_t, uint64_t> pending;
  {
    std::lock_guard guard(lock_);
    pending = pendingHandles_;
  }
  // In inode order, so that a clearing is the same sequence of requests each time.
  std::sort(states.begin(), states.end(),
            [](const ItemState& a, const ItemState& b) { return a.item->inode() < b.item->inode(); });

  auto send = [&](const char* op, uint64_t inode, auto&& fill) {
    FSBridgeRequest request(op);
    request.inode = inode;
    fill(request);
    cleanup(request, deadline);
  };

  // Open handles: written data is made durable before its handle goes.
  std::set<uint64_t> itemHandles;
  for (const ItemState& state : states) {
    const uint64_t inode = state.item->inode();
    for (uint64_t handle : state.handles()) {
      itemHandles.insert(handle);
      if (!isReadOnly() && state.writeHandle == handle) {
        send("fsync", inode, [&](FSBridgeRequest& r) { r.handle = handle; });
      }
      send("release", inode, [&](FSBridgeRequest& r) { r.handle = handle; });
    }
  }
  // Handles no item owns (an open not yet attached, a release that failed); one also held
  // by an item was released above.
  for (const auto& [pendingHandle, pendingInode] : pending) {
    const uint64_t handle = pendingHandle;  // lambdas capture variables, not bindings
    if (itemHandles.count(handle)) continue;
    send("release", pendingInode, [&](FSBridgeRequest& r) { r.handle = handle; });
  }
  for (const DirectorySession& session : sessions) {
    send("releasedir", session.inode, [&](FSBridgeRequest& r) { r.handle = session.handle; });
  }
  for (const ItemState& state : states) {
    if (state.lookupReferences == 0) continue;
    send("forget", state.item->inode(), [&](FSBridgeRequest& r) { r.n = state.lookupReferences; });
  }
  for (const auto& [inode, transientCount] : transient) {
    const uint64_t count = transientCount;
    send("forget", inode, [&](FSBridgeRequest& r) { r.n = count; });
  }

  if (timing_.clock() >= deadline) {
    logger_.error("Filesystem cleanup deadline reached; the service will drain remaining handles when detached");
  }

  std::lock_guard guard(lock_);
  std::optional<ItemState> root;
  if (preservingRoot) {
    auto it = items_.find(kRootInode);
    if (it != items_.end()) {
      root = std::move(it->second);
      root->lookupReferences = 0;
      root->readHandle.reset();
      root->writeHandle.reset();
      root->openModes = 0;
      root->removed = false;
      root->reclaimed = false;
    }
  }
  items_.clear();
  if (root) items_.emplace(kRootInode, std::move(*root));
  directories_.clear();
  transientReferences_.clear();
  pendingHandles_.clear();
  pendingOpenCount_ = 0;
  // Everything owed was part of the tables just given back.
  owedReleases_.clear();
  owedForgets_.clear();
  owedReclaims_.clear();
  recountUsersLocked();
}

void VelmoraVolume::cleanup(const FSBridgeRequest& request, std::optional<VolumeTiming::Clock::time_point> deadline) {
  std::chrono::nanoseconds timeout = timing_.giveBackTimeout;
  if (deadline) {
    const auto now = timing_.clock();
    if (now >= *deadline) return;
    timeout = std::min<std::chrono::nanoseconds>(timeout, *deadline - now);
  }
  try {
    // Not cancellable: the clearing is what ends the session, nothing else stops it.
    currentClient()->request(request, kMaximumResponse, secondsOf(timeout), std::stop_token{});
  } catch (...) {
    logger_.error(Logger::render("Filesystem cleanup failed with POSIX error %{public}ld",
                                 static_cast<long>(posix(std::current_exception()).code)));
  }
}

}  // namespace velmora
