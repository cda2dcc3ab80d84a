// NodeTable: the host's record of every node the kernel knows: the platform item behind a
// node id, the lookup count the kernel (and the host itself) holds on it, and the opens
// held per mode.
//
// Node ids are the service's inode numbers; the root is 1 and is never reclaimed. When a
// node's count reaches zero its item is handed to the reclaimer (the volume's
// `reclaimItem`).
//
// A node the kernel took from a directory listing (readdirplus) has no item yet: the
// listing's references went back to the service with the page, so such a node holds only
// the directory and name it was listed under. The first operation that needs its item
// looks that name up (`listing`, then `addLookup` or `attach`); a listed node the kernel
// forgets before that costs the service nothing. A reclaim and an operation that grants references (lookup, creation)
// must not overlap at the volume: a lookup admitted just before the reclaim would refresh
// the very item the reclaim then forgets, leaving the kernel with a node the volume no
// longer knows. So granting operations run through `runGranting` / `finishGranting`, and
// reclaims start only when no granting operation is in flight; granting operations that
// arrive while reclaims are pending or running wait in a queue (nothing blocks). An item that
// no name leads to any more (its only name was removed or replaced: `Unnamed` says so) cannot
// be the answer of a lookup, so its reclaim starts at once and holds back nothing.
//
// Opens and closes of one node run one at a time (`runSerially` / `finishSerial`), so the
// modes still held are exact when a close computes what to keep.
//
// Thread safety: every member may be called from any thread. `mutex_` guards all fields;
// callbacks (started operations, the reclaimer) are always called without it.
//
//   NodeTable nodes(reclaimer);
//   nodes.setRoot(root);
//   nodes.runGranting([&] { volume.lookupItem(..., [&](item, ...) { nodes.addLookup(ino, item);
//                                                                   nodes.finishGranting(); }); });
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "platform/fskit/FSItem.h"

namespace velmora::fuse {

// Size and modification time of a node as last reported to the kernel; the page cache of
// a file is kept across opens while they stay the same.
struct ContentStamp {
  uint64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  bool operator==(const ContentStamp&) const = default;

  static ContentStamp of(const struct stat& attributes) {
    return {static_cast<uint64_t>(attributes.st_size), attributes.st_mtim.tv_sec, attributes.st_mtim.tv_nsec};
  }
};

// Where a node without an item was listed, and the generation the listing gave it.
struct NodeListing {
  uint64_t parent = 0;
  std::string name;
  uint64_t generation = 0;
};

class NodeTable {
 public:
  static constexpr uint64_t kRootNode = 1;
  using Reclaimer = std::function<void(std::shared_ptr<FSItem> item, std::function<void()> done)>;
  // Whether no name leads to the item any more; called without the table's mutex.
  using Unnamed = std::function<bool(const std::shared_ptr<FSItem>& item)>;

  explicit NodeTable(Reclaimer reclaimer, Unnamed unnamed = {})
      : reclaimer_(std::move(reclaimer)), unnamed_(std::move(unnamed)) {}
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  void setRoot(std::shared_ptr<FSItem> root);
  // The item of a node; null for a node the table does not hold or holds only as listed.
  std::shared_ptr<FSItem> item(uint64_t node) const;

  // --- References ---
  // Runs `start` now, or once the reclaims pending have finished. Every call is matched by
  // one finishGranting, after the references it received were counted.
  void runGranting(std::function<void()> start);
  void finishGranting();
  // One more reference on the node (a lookup or creation the kernel or the host holds).
  void addLookup(uint64_t node, std::shared_ptr<FSItem> item);
  // `count` references given back; at zero the node's item is reclaimed (a node that only
  // was listed just goes).
  void forget(uint64_t node, uint64_t count);

  // --- Listed nodes ---
  // One more kernel reference on the node of a listed entry, `name` in directory node
  // `parent`, whose attributes the kernel was given as `stamp`. A node that has an item
  // keeps it; one that has none remembers the latest directory and name it was listed under.
  // False, counting nothing, for the root, which no listing names.
  bool addListed(uint64_t node, uint64_t parent, const std::string& name, ContentStamp stamp, uint64_t generation);
  // Where a node without an item was listed; nullopt for a node with an item or unknown.
  std::optional<NodeListing> listing(uint64_t node) const;
  // Gives a listed node the item its name was looked up as, without a reference more (the
  // lookup's reference goes back with the node's reclaim). False when the node is gone.
  bool attach(uint64_t node, std::shared_ptr<FSItem> item);
  // Reclaims an item that received a reference the kernel never got, unless a node holds
  // the item (its own reclaim gives every reference back). Waits for the same turn as the
  // reclaims of forgotten nodes.
  void reclaimUnheld(std::shared_ptr<FSItem> item);
  // Whether some node holds the item.
  bool holds(const std::shared_ptr<FSItem>& item) const;
  // The lookup count of a node (0 when unknown).
  uint64_t lookupCount(uint64_t node) const;
  // Nodes held, reclaims pending or running, granting operations in flight or waiting.
  bool isSettled() const;
  // Drops every node but the root without reclaiming (the volume's unmount gives
  // everything back itself). Queued granting operations are run.
  void clear();

  // --- Names ---
  // The node a name of a directory node was last answered with (a lookup or a creation the
  // kernel keeps as its entry), so that unlink, rmdir and rename, which name their object,
  // need not ask the volume for it again. The kernel revalidates an entry by looking it up
  // before it acts on it, and every answer notes or drops the name, so a name known here is
  // the object of the kernel's own entry. Forgetting a node drops its names.
  void noteName(uint64_t parent, const std::string& name, uint64_t node);
  void dropName(uint64_t parent, const std::string& name);
  // The node and item of a known name with one reference more, given back with
  // forget(node, 1); nullopt when the name is not known.
  std::optional<std::pair<uint64_t, std::shared_ptr<FSItem>>> holdNamed(uint64_t parent, const std::string& name);

  // --- Opens ---
  // Runs `step` now or after the steps queued before it on the node; each step ends with
  // finishSerial(node).
  void runSerially(uint64_t node, std::function<void()> step);
  void finishSerial(uint64_t node);
  // The union of the modes held by the node's open descriptors.
  FSOpenModes heldModes(uint64_t node) const;
  // One open descriptor of `modes` more / less. removeOpen answers the modes still held.
  void addOpen(uint64_t node, FSOpenModes modes);
  FSOpenModes removeOpen(uint64_t node, FSOpenModes modes);
  // Descriptors carry a serial, rising with every open. When the service no longer knows
  // the handle behind a node's descriptors (a restarted service), loseDescriptors marks
  // every descriptor opened on it so far as lost: those answer EIO, while descriptors
  // opened afterwards get a new handle and work.
  uint64_t newDescriptorSerial() { return nextDescriptorSerial_.fetch_add(1); }
  void loseDescriptors(uint64_t node);
  bool descriptorLost(uint64_t node, uint64_t serial) const;
  // A write of the kernel's page cache (a shared mapping's pages) that failed: its
  // application learns of it only from the next fsync(2) or close(2) of the file, which
  // take it here (0 when none). Kept while the node has descriptors open; the first
  // failure is kept until taken.
  void noteWriteBackFailure(uint64_t node, int linuxErrno);
  int takeWriteBackFailure(uint64_t node);

  // --- Page cache ---
  // Records what the kernel was told of the node's content.
  void noteContent(uint64_t node, ContentStamp stamp);
  // True when the content reported now equals what it was at the node's previous open;
  // records the current stamp for the next open.
  bool contentUnchangedSinceLastOpen(uint64_t node);

 private:
  struct Node {
    std::shared_ptr<FSItem> item;
    uint64_t lookups = 0;
    std::optional<ContentStamp> reported;
    std::optional<ContentStamp> atLastOpen;
    std::vector<std::string> names;  // keys of names_ that lead here
    // Set while the node has no item.
    std::optional<NodeListing> listedAs;
  };
  // Open descriptors per mode; kept apart from Node since a release may follow the
  // kernel's last forget of a node only in theory, and must still find its counts.
  struct Opens {
    uint32_t readers = 0;
    uint32_t writers = 0;
    int writeBackFailure = 0;  // a Linux errno, 0 for none
    uint64_t lostBefore = 0;   // descriptors of lower serials are lost
  };
  std::atomic<uint64_t> nextDescriptorSerial_{1};
  struct Serial {
    bool busy = false;
    std::deque<std::function<void()>> queue;
  };

  // Starts the reclaims that may start now, or else the granting operations that wait.
  void pump();
  bool holdsLocked(const std::shared_ptr<FSItem>& item) const;
  void reclaimFinished();
  static FSOpenModes modesOf(const Opens& opens);
  static std::string nameKey(uint64_t parent, const std::string& name);
  // Caller holds mutex_.
  void setItemLocked(Node& entry, std::shared_ptr<FSItem> item);
  void dropNameLocked(const std::string& key);
  void dropNamesOfLocked(Node& entry);

  const Reclaimer reclaimer_;
  const Unnamed unnamed_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Node> nodes_;             // guarded by mutex_
  // The volume queues a bounded number of operations and refuses the rest, so reclaims go
  // to it a limited number at a time; a refused reclaim would keep its references until
  // the unmount. The kernel forgets a whole cached tree in one batch.
  static constexpr size_t kReclaimsInFlight = 32;
  std::deque<uint64_t> pendingReclaims_;                  // guarded by mutex_
  // Reclaims of items no name leads to, which wait for nothing and hold back nothing.
  std::deque<uint64_t> unnamedReclaims_;                  // guarded by mutex_
  size_t unnamedReclaimsRunning_ = 0;                     // guarded by mutex_
  std::deque<std::shared_ptr<FSItem>> orphans_;           // guarded by mutex_
  size_t reclaimsRunning_ = 0;                            // guarded by mutex_
  size_t grantsInFlight_ = 0;                             // guarded by mutex_
  std::deque<std::function<void()>> waitingGrants_;       // guarded by mutex_
  std::unordered_map<std::string, uint64_t> names_;      // guarded by mutex_
  std::unordered_map<uint64_t, Opens> opens_;             // guarded by mutex_
  std::unordered_map<uint64_t, Serial> serials_;          // guarded by mutex_
};

}  // namespace velmora::fuse
