// Helpers for the volume tests: a peer that reads and arranges the volume's private state
// under its lock, a recorder that checks replies arrive exactly once, and JSON builders for
// the fake service's answers.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "fskit/volume/VelmoraVolume.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/WaitUntil.h"

namespace velmora {

// Friend of VelmoraVolume: every access takes the volume's lock.
struct VelmoraVolumeTestAccess {
  // Returns a copy, so the caller can inspect it after the lock is released, but later changes in
  // the volume do not show in it.
  static std::optional<ItemState> entry(const VelmoraVolume& v, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    auto it = v.items_.find(inode);
    if (it == v.items_.end()) return std::nullopt;
    return it->second;
  }
  static size_t itemCount(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.items_.size();
  }
  // Removes the entry through the volume's own eraseItemLocked, not a bare map erase. An inode
  // without an entry is ignored, unlike in the setters below.
  static void eraseEntry(VelmoraVolume& v, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    auto it = v.items_.find(inode);
    if (it != v.items_.end()) v.eraseItemLocked(it);
  }
  // Overwrites both handles, so nullopt clears one that was set. The entry must exist already:
  // at() throws for an unknown inode, here and in the other setters that use it.
  static void setHandles(VelmoraVolume& v, uint64_t inode, std::optional<uint64_t> read,
                         std::optional<uint64_t> write) {
    std::lock_guard guard(v.lock_);
    v.items_.at(inode).readHandle = read;
    v.items_.at(inode).writeHandle = write;
  }
  static void setRemoved(VelmoraVolume& v, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    v.items_.at(inode).removed = true;
  }
  static void setReclaimed(VelmoraVolume& v, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    v.items_.at(inode).reclaimed = true;
  }
  // Sets the count directly, which lets a test reach the overflow limit without making that many
  // retain calls.
  static void setLookupReferences(VelmoraVolume& v, uint64_t inode, uint64_t count) {
    std::lock_guard guard(v.lock_);
    v.items_.at(inode).lookupReferences = count;
  }
  // Nullopt means the inode has no entry at all, which tests can tell apart from an entry whose
  // count is 0.
  static std::optional<uint64_t> transientReferences(const VelmoraVolume& v, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    auto it = v.transientReferences_.find(inode);
    if (it == v.transientReferences_.end()) return std::nullopt;
    return it->second;
  }
  static size_t running(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.running_.size();
  }
  // Copies the shared pointers, so a caller can wait on the tasks without holding the lock, even
  // after their entries have left the table.
  static std::vector<std::shared_ptr<Task>> runningTasks(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    std::vector<std::shared_ptr<Task>> tasks;
    for (const auto& [id, operation] : v.running_) tasks.push_back(operation.task);
    return tasks;
  }
  static void setClosing(VelmoraVolume& v, bool closing) {
    std::lock_guard guard(v.lock_);
    v.isClosing_ = closing;
  }
  // Moves the epoch alone and leaves handles, items and sessions as they were, so a test can look
  // at the effect of a changed epoch by itself.
  static void bumpSessionEpoch(VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    v.sessionEpoch_ += 1;
  }
  static void setNeedsReconnection(VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    v.needsReconnection_ = true;
  }
  static bool needsReconnection(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.needsReconnection_;
  }
  static void setMounted(VelmoraVolume& v, bool mounted) {
    std::lock_guard guard(v.lock_);
    v.isMounted_ = mounted;
  }
  static void setActive(VelmoraVolume& v, bool active) {
    std::lock_guard guard(v.lock_);
    v.isActive_ = active;
  }
  static void setPendingOpenCount(VelmoraVolume& v, int64_t count) {
    std::lock_guard guard(v.lock_);
    v.pendingOpenCount_ = count;
  }
  // A handle that is already pending gets the new inode in place of the old one, so the number of
  // pending handles does not grow.
  static void addPendingHandle(VelmoraVolume& v, uint64_t handle, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    v.pendingHandles_[handle] = inode;
  }
  // Fills in only the inode and handle, leaves the other fields at their defaults, and inserts
  // through the volume's own helper. Use putDirectorySession to store a fully prepared session.
  static void addDirectorySession(VelmoraVolume& v, uint64_t id, uint64_t inode, uint64_t handle) {
    std::lock_guard guard(v.lock_);
    DirectorySession session;
    session.inode = inode;
    session.handle = handle;
    v.insertDirectorySessionLocked(id, session);
  }
  static void setSessionReadOnly(VelmoraVolume& v, bool readOnly) {
    std::lock_guard guard(v.lock_);
    v.sessionReadOnly_ = readOnly;
  }
  static bool sessionReadOnly(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.sessionReadOnly_;
  }
  static bool isActive(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.isActive_;
  }
  static bool isMounted(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.isMounted_;
  }
  // The returned pointer shares ownership, so the client stays alive for the test even if the
  // volume switches to another one.
  static std::shared_ptr<FSBridgeClient> client(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.client_;
  }
  static std::optional<FSBridgeStat> statistics(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.statistics_;
  }
  static void setStatistics(VelmoraVolume& v, std::optional<FSBridgeStat> stat) {
    std::lock_guard guard(v.lock_);
    v.statistics_ = stat;
  }
  static bool nextSessionReadOnly(VelmoraVolume& v, std::optional<bool> option) {
    std::lock_guard guard(v.lock_);
    return v.nextSessionReadOnlyLocked(option);
  }

  // Open, close, read and write (OpenCloseTest.cpp, ReadWriteTest.cpp).
  static int64_t pendingOpenCount(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.pendingOpenCount_;
  }
  // Copied into an ordered map, so a test can compare the result with a literal, whatever order
  // the volume keeps.
  static std::map<uint64_t, uint64_t> pendingHandles(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return {v.pendingHandles_.begin(), v.pendingHandles_.end()};
  }
  static void setOpenModes(VelmoraVolume& v, uint64_t inode, FSOpenModes modes) {
    std::lock_guard guard(v.lock_);
    v.items_.at(inode).openModes = modes;
  }
  static void setAttributes(VelmoraVolume& v, uint64_t inode, const FSBridgeAttributes& attributes) {
    std::lock_guard guard(v.lock_);
    v.items_.at(inode).attributes = attributes;
  }
  // What the volume holds at the service, as its report counts it: lookup references
  // (item table and transient ones), file handles (items and pendingHandles) and directory
  // handles (sessions).
  struct Holdings {
    uint64_t lookupReferences = 0;
    uint64_t handles = 0;
    uint64_t directoryHandles = 0;
    // Compares all three totals, so a test can check the volume's whole account against an
    // expected value in one step.
    bool operator==(const Holdings&) const = default;
  };
  // Adds everything up under a single lock, so the three totals belong to the same moment. An item
  // with 2 references and handle 7 for both reading and writing, 3 transient references and one
  // pending handle give 5 lookup references and 2 handles.
  static Holdings holdings(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    Holdings held;
    for (const auto& [inode, entry] : v.items_) {
      held.lookupReferences += entry.lookupReferences;
      // Uses handles(), which lists a shared read and write handle once, so it is not counted
      // twice.
      held.handles += entry.handles().size();
    }
    for (const auto& [inode, count] : v.transientReferences_) held.lookupReferences += count;
    held.handles += v.pendingHandles_.size();
    held.directoryHandles = v.directories_.size();
    return held;
  }

  // Directory sessions (enumeration tests).
  static std::optional<DirectorySession> directorySession(const VelmoraVolume& v, uint64_t id) {
    std::lock_guard guard(v.lock_);
    auto it = v.directories_.find(id);
    if (it == v.directories_.end()) return std::nullopt;
    return it->second;
  }
  static std::vector<uint64_t> directorySessionIDs(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    std::vector<uint64_t> ids;
    for (const auto& [id, session] : v.directories_) ids.push_back(id);
    return ids;
  }
  // Writes straight into the map, without insertDirectorySessionLocked, and replaces any session
  // already stored under this id.
  static void putDirectorySession(VelmoraVolume& v, uint64_t id, DirectorySession session) {
    std::lock_guard guard(v.lock_);
    v.directories_[id] = std::move(session);
  }
  // The session must have been added first, as at() throws for an unknown id. The rest of the
  // session is left alone.
  static void setDirectoryPage(VelmoraVolume& v, uint64_t id, DirectoryPage page) {
    std::lock_guard guard(v.lock_);
    v.directories_.at(id).page = std::move(page);
  }
  static void setVerifierCounter(VelmoraVolume& v, uint64_t value) {
    std::lock_guard guard(v.lock_);
    v.verifierCounter_ = value;
  }

  // Reclaim and session clean-up.
  static void reparent(VelmoraVolume& v, uint64_t inode, uint64_t parent) {
    std::lock_guard guard(v.lock_);
    v.reparentLocked(v.items_.at(inode), parent);
  }
  // Erases through the volume's own helper, and an unknown id is ignored.
  static void eraseDirectorySession(VelmoraVolume& v, uint64_t id) {
    std::lock_guard guard(v.lock_);
    auto it = v.directories_.find(id);
    if (it != v.directories_.end()) v.eraseDirectorySessionLocked(it);
  }
  static size_t directorySessionCount(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.directories_.size();
  }
  static std::vector<uint64_t> inodes(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    std::vector<uint64_t> result;
    for (const auto& [inode, entry] : v.items_) result.push_back(inode);
    return result;
  }
  // The volume's answer from its counts.
  static bool isUnreferenced(const VelmoraVolume& v, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    return v.isUnreferencedLocked(v.items_.at(inode));
  }
  // The rule read literally, by scanning both tables.
  static bool isUnreferencedByScan(const VelmoraVolume& v, uint64_t inode) {
    std::lock_guard guard(v.lock_);
    const ItemState& entry = v.items_.at(inode);
    // The entry's own state decides first: one that is not reclaimed, or still has a handle,
    // counts as referenced without looking at the tables.
    if (!entry.reclaimed || entry.readHandle || entry.writeHandle) return false;
    for (const auto& [other, state] : v.items_) {
      // The entry itself is skipped because the root can be its own parent: inode 1 retained with
      // parent 1 would otherwise count as its own child and never be unreferenced.
      if (other != inode && state.parent == inode) return false;
    }
    // A directory session still open on this inode keeps it referenced, even when it has no
    // children left.
    for (const auto& [id, session] : v.directories_) {
      if (session.inode == inode) return false;
    }
    return true;
  }
  // Covers the item table only. Transient references are left out here, while holdings() includes
  // them.
  static uint64_t totalLookupReferences(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    uint64_t total = 0;
    for (const auto& [inode, entry] : v.items_) total += entry.lookupReferences;
    return total;
  }
  static size_t pendingHandleCount(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.pendingHandles_.size();
  }
  // Counts inodes, not references: three transient references to one inode make 1 here.
  static size_t transientReferenceCount(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.transientReferences_.size();
  }
  static bool isClosing(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.isClosing_;
  }
  static uint64_t sessionEpoch(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.sessionEpoch_;
  }
  static std::shared_ptr<VelmoraItem> rootItem(const VelmoraVolume& v) {
    std::lock_guard guard(v.lock_);
    return v.rootItem_;
  }
};

namespace testing {

// Records every call of a reply handler. Replies arrive on other threads.
template <typename... Args>
class ReplyRecorder : public std::enable_shared_from_this<ReplyRecorder<Args...>> {
 public:
  // The recorder has to be owned by a shared pointer, because handler() calls shared_from_this,
  // which throws for an object that no shared pointer owns.
  static std::shared_ptr<ReplyRecorder> make() { return std::make_shared<ReplyRecorder>(); }

  std::function<void(Args...)> handler() {
    // The handler holds a shared pointer to the recorder, so a reply that arrives after the test
    // has dropped its own pointer still finds valid memory.
    return [self = this->shared_from_this()](Args... args) {
      std::lock_guard guard(self->mutex_);
      // Every call is appended, never overwritten, so a second reply to the same request shows up
      // in count().
      self->calls_.emplace_back(std::move(args)...);
      self->changed_.notify_all();
    };
  }

  // Waits (bounded) for the first reply and returns it.
  std::tuple<Args...> first(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(mutex_);
    // The predicate is checked before sleeping, so a reply that came earlier is not missed. On
    // timeout the test is marked failed and a default-built tuple is returned, so the caller
    // carries on with empty values and each reply type needs a default constructor.
    if (!changed_.wait_for(guard, limit, [&] { return !calls_.empty(); })) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    // Returns a copy and leaves the record in place, so repeated calls give the same first reply
    // even if more have arrived.
    return calls_.front();
  }
  bool hasReplied() const {
    std::lock_guard guard(mutex_);
    return !calls_.empty();
  }
  // Does not wait, so a count of 1 proves a single reply only once the operation has ended. Call
  // expectSettled first.
  size_t count() const {
    std::lock_guard guard(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::tuple<Args...>> calls_;
};

using ErrorRecorder = ReplyRecorder<FSError>;
using ItemRecorder = ReplyRecorder<std::shared_ptr<FSItem>, FSError>;

// After every started operation has left `running`, each call must have had exactly one
// reply (the reply comes before the entry leaves the table).
inline void expectSettled(const VelmoraVolume& volume) {
  // Each poll takes and releases the volume's lock, so operations can finish in between. A failed
  // ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_TRUE(waitUntil([&] { return VelmoraVolumeTestAccess::running(volume) == 0; }));
}

// JSON has no octal numbers, so mode 0755 is sent as 493 and 0644 as 420. The mode holds
// permission bits only, and the kind of file is carried by "type".
inline nlohmann::json attributesJSON(const std::string& type, uint32_t nlink = 1) {
  return {{"size", 0},     {"nlink", nlink},    {"mode", type == "dir" ? 0755 : 0644},
          {"type", type},  {"uid", 501},        {"gid", 20},
          {"atime_ns", 0}, {"mtime_ns", 0},     {"ctime_ns", 0},
          {"birthtime_ns", 0}};
}

inline nlohmann::json nodeJSON(uint64_t inode, uint64_t generation, const std::string& type) {
  return {{"inode", inode}, {"generation", generation}, {"attributes", attributesJSON(type)}};
}

// The struct counterpart of nodeJSON, for tests that hand a node straight to the volume without a
// service reply.
inline FSBridgeNode node(uint64_t inode, uint64_t generation, FileType type = FileType::file) {
  FSBridgeNode result;
  result.inode = inode;
  result.generation = generation;
  result.attributes.type = type;
  result.attributes.nlink = 1;
  return result;
}

// Blocks available always equals blocks free, and the inode figures are fixed, so a test cannot
// tell the two block fields apart with this helper.
inline nlohmann::json statJSON(uint64_t blockSize, uint64_t blocks, uint64_t blocksFree, uint64_t ioSize = 0) {
  return {{"block_size", blockSize}, {"blocks", blocks},   {"blocks_free", blocksFree},
          {"blocks_available", blocksFree}, {"io_size", ioSize}, {"inodes", 1000},
          {"inodes_free", 900}};
}

// A fake service that answers the root check, statfs, forget and fsync like a healthy one.
inline void serveHealthyRoot(FakeFileService& service, nlohmann::json stat = statJSON(4096, 100, 40, 65536)) {
  // The handler captures stat by value because it is called for requests that arrive after this
  // function has returned.
  service.setHandler([stat](const FakeRequest& request) {
    const std::string op = request.op();
    // A request without an inode reads as 0 and so is not taken for the root. A getattr for any
    // inode but 1 falls through to the plain success below, which carries no node.
    if (op == "getattr" && request.json.value("inode", 0) == 1) {
      return FakeReply::success({{"node", nodeJSON(1, 1, "dir")}});
    }
    if (op == "statfs") return FakeReply::success({{"stat", stat}});
    // Every other op succeeds with no payload, including ones the test did not expect, so a test
    // that cares must check the recorded requests.
    return FakeReply::success();
  });
}

// Requests the service received with this op.
inline std::vector<FakeRequest> requestsWithOp(const FakeFileService& service, const std::string& op) {
  // Returns copies in the order the fake service lists them, so tests can index the result and
  // keep it while more requests arrive.
  std::vector<FakeRequest> found;
  for (auto& request : service.requests()) {
    if (request.op() == op) found.push_back(request);
  }
  return found;
}

}  // namespace testing
}  // namespace velmora
