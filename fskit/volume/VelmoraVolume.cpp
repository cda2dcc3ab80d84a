/*
 * Keeps the table that ties the platform's items to inodes of the file service, and sends the
 * volume's requests. An operation turns a platform item into a snapshot of its entry, talks to the
 * service without the lock, and records a node it found by retaining it under its parent.
 * References granted but not yet owned by an entry are counted apart until they are consumed or
 * forgotten. The lock is not recursive, so nothing here that takes it may be called with it held.
 */
#include "fskit/volume/VelmoraVolume.h"

#include <limits>

#include "platform/DarwinErrno.h"

namespace velmora {

// The gate reads the member timing_, since the parameter has been moved from by then; this needs
// timing_ declared before gate_ in the class.
VelmoraVolume::VelmoraVolume(std::shared_ptr<FSBridgeClient> client, UUID identifier, bool readOnly,
                             VolumeTiming timing)
    : FSVolume(FSVolumeIdentifier{identifier}, FSFileName(kVolumeName)),
      loadReadOnly_(readOnly),
      timing_(std::move(timing)),
      gate_(timing_.gateTiming()),
      logger_("com.corvantix.velmora", "FSKitVolume"),
      client_(std::move(client)) {}

ItemState VelmoraVolume::state(const std::shared_ptr<FSItem>& item) const {
  auto velmoraItem = std::dynamic_pointer_cast<VelmoraItem>(item);
  if (!velmoraItem) throw PosixError(darwin::kESTALE);
  std::lock_guard guard(lock_);
  auto it = items_.find(velmoraItem->inode());
  // Compares objects, not numbers: an older item for the same inode is refused once another has
  // taken its place.
  if (it == items_.end() || it->second.item != velmoraItem) throw PosixError(darwin::kESTALE);
  // A copy, so a change made to it never reaches the table.
  return it->second;
}

ItemState VelmoraVolume::directoryState(const std::shared_ptr<FSItem>& item) const {
  ItemState found = state(item);
  if (found.attributes.type != FileType::dir) throw PosixError(darwin::kENOTDIR);
  if (found.removed) throw PosixError(darwin::kENOENT);
  return found;
}

void VelmoraVolume::validateIdentity(const FSBridgeNode& node, const VelmoraItem& item) {
  if (node.inode != item.inode() || (node.generation != 0 && node.generation != item.generation())) {
    throw PosixError(darwin::kESTALE);
  }
}

std::shared_ptr<VelmoraItem> VelmoraVolume::retain(const FSBridgeNode& node, uint64_t parent,
                                                   bool grantsReference) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (node.inode == 0 || node.inode == kMax) throw PosixError(darwin::kEOVERFLOW);

  std::lock_guard guard(lock_);
  auto it = items_.find(node.inode);
  if (it != items_.end()) {
    ItemState& entry = it->second;
    // No zero-generation allowance here: a new generation means a new object.
    if (entry.item->generation() != node.generation) throw PosixError(darwin::kESTALE);
    // Both checks come before the first assignment, so a throw leaves the entry untouched.
    if (entry.lookupReferences == kMax) throw PosixError(darwin::kEOVERFLOW);
    entry.attributes = node.attributes;
    // Moves the child count along with the parent; setting the field directly would leave the old
    // parent counted as used.
    reparentLocked(entry, parent);
    if (grantsReference) entry.lookupReferences += 1;
    entry.reclaimed = false;
    // The service just found this very object (same inode and generation) under a name: a
    // removal through the volume left another link, or a name was made outside it. It is
    // reachable again, so it is no longer removed.
    entry.removed = false;
    return entry.item;
  }

  std::shared_ptr<VelmoraItem> item;
  // The platform may still hold the earlier root object, and state() would refuse it if a new one
  // were entered.
  if (node.inode == kRootInode && rootItem_) {
    item = rootItem_;
  } else {
    item = std::make_shared<VelmoraItem>(node.inode, node.generation);
    if (node.inode == kRootInode) rootItem_ = item;
  }
  ItemState entry;
  entry.item = item;
  entry.attributes = node.attributes;
  entry.parent = parent;
  entry.lookupReferences = grantsReference ? 1 : 0;
  insertItemLocked(node.inode, std::move(entry));
  return item;
}

void VelmoraVolume::noteTransientReference(uint64_t inode) {
  std::lock_guard guard(lock_);
  transientReferences_[inode] += 1;
}

void VelmoraVolume::consumeTransientReferencesLocked(uint64_t inode, uint64_t count) {
  auto it = transientReferences_.find(inode);
  if (it == transientReferences_.end()) return;
  // With 3 counted, taking 2 leaves 1; taking 3 or more removes the entry, so the count never
  // wraps below zero.
  if (it->second > count) {
    it->second -= count;
  } else {
    transientReferences_.erase(it);
  }
}

void VelmoraVolume::forgetTransientReference(uint64_t inode, std::stop_token stop) {
  FSBridgeRequest forget("forget");
  forget.inode = inode;
  forget.n = 1;
  try {
    giveBack(forget, stop);
  } catch (...) {
    // Still counted as transient; owed until the service takes it back.
    std::lock_guard guard(lock_);
    // Failures add up: two for one inode leave 2 owed, which settleOwed can send as one request.
    owedForgets_[inode] += 1;
    throw;
  }
  std::lock_guard guard(lock_);
  consumeTransientReferencesLocked(inode, 1);
}

FSBridgeResponse VelmoraVolume::request(const FSBridgeRequest& request, std::stop_token stop) {
  return currentClient()->request(request, kMaximumResponse, secondsOf(timing_.requestTimeout), stop);
}

FSBridgeResponse VelmoraVolume::giveBack(const FSBridgeRequest& request, std::stop_token stop) {
  return currentClient()->request(request, kMaximumResponse, secondsOf(timing_.giveBackTimeout), stop);
}

bool VelmoraVolume::isReadOnly() const {
  std::lock_guard guard(lock_);
  return isReadOnlyLocked();
}

// The returned pointer keeps the client alive through a request even if client_ is replaced
// meanwhile.
std::shared_ptr<FSBridgeClient> VelmoraVolume::currentClient() const {
  std::lock_guard guard(lock_);
  return client_;
}

}  // namespace velmora
