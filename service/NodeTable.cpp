/*
 * Tracks the served inodes, the path each was last seen at and the handles open on them, and turns
 * an inode into a descriptor on demand. An inode enters through `reference` and stays while it has
 * lookups, pins or children; once it has none, `dropIfUnusedLocked` removes it and goes on to its
 * parent. Each inode records only its own name and parent, so an evicted descriptor is reopened
 * step by step from the nearest ancestor that still has one. One mutex guards the tables, counts,
 * paths and cache; methods ending in `Locked` expect it to be held, while objects are opened and
 * checked outside it, so state is tested again after relocking.
 */
#include "service/NodeTable.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"

namespace velmora::service {

namespace {

// Inode numbers are unique only within one device, so the device is part of the key.
std::pair<dev_t, ino_t> identityOf(const struct statx& st) {
  return {makedev(st.stx_dev_major, st.stx_dev_minor), static_cast<ino_t>(st.stx_ino)};
}

// True when `fd` is the inode's object (and not some other one that took its name).
bool isObjectOf(const ServedInode& inode, int fd) {
  struct statx st {};
  // A failed statx counts as "not the object", so callers never keep a descriptor they could not
  // verify.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) return false;
  return identityOf(st) == std::make_pair(inode.dev, inode.ino);
}

}  // namespace

// Runs when the last shared pointer goes, so eviction from the cache cannot close a descriptor an
// operation still uses.
PathDescriptor::~PathDescriptor() { ::close(fd_); }

std::string PathDescriptor::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

// An empty name means the descriptor is the object itself, which `*at` calls accept only with
// AT_EMPTY_PATH.
int NodeLocation::flags() const { return name.empty() ? AT_EMPTY_PATH : 0; }

FileHandle::~FileHandle() { ::close(fd); }

DirectoryHandle::~DirectoryHandle() { ::close(fd); }

std::optional<NodeType> NodeTable::typeOf(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return NodeType::file;
    case S_IFDIR:
      return NodeType::dir;
    case S_IFLNK:
      return NodeType::symlink;
    default:
      return std::nullopt;
  }
}

// Takes ownership of `rootFd`: until a PathDescriptor holds it, each failure path has to close it
// before throwing.
NodeTable::NodeTable(int rootFd, size_t descriptorCacheSize)
    : descriptorCacheSize_(std::max<size_t>(descriptorCacheSize, 1)) {
  struct statx st {};
  if (::statx(rootFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int saved = errno;
    ::close(rootFd);
    throw ServiceFailure::fromLinux(saved);
  }
  if ((st.stx_mode & S_IFMT) != S_IFDIR) {
    ::close(rootFd);
    throw ServiceFailure(darwin::kENOTDIR);
  }
  const auto identity = identityOf(st);
  // Number 1 marks the root: the cache and dropping code test for it, so the root is neither
  // evicted nor dropped.
  auto root = std::make_shared<ServedInode>(1, nextGeneration_++, identity.first, identity.second, NodeType::dir);
  // Every path starts here, so the root's descriptor is held for good, outside the cache.
  root->cached = std::make_shared<PathDescriptor>(rootFd);
  inodes_.emplace(1, root);
  byIdentity_.emplace(identity, 1);
}

NodeTable::~NodeTable() {
  // Parents are held by their children; cut the links so every inode is freed.
  for (auto& [number, inode] : inodes_) inode->parent.reset();
}

// The returned pointer keeps the object alive but not its place in the table; another request may
// drop it as soon as the lock is released.
std::shared_ptr<ServedInode> NodeTable::find(uint64_t number) const {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find(number);
  if (it == inodes_.end()) throw ServiceFailure(darwin::kESTALE);
  return it->second;
}

// Compares the pointer as well as the number: a dropped inode can return under its old number as a
// new object, and the old one must not pass for it.
bool NodeTable::holdsLocked(const std::shared_ptr<ServedInode>& inode) const {
  auto it = inodes_.find(inode->number);
  return it != inodes_.end() && it->second == inode;
}

void NodeTable::touchLocked(ServedInode& inode) {
  if (inode.number == 1 || !inode.cached) return;
  // splice relinks the entry without invalidating `cacheSlot`; the front is the most recently
  // used.
  cache_.splice(cache_.begin(), cache_, inode.cacheSlot);
}

void NodeTable::uncacheLocked(ServedInode& inode) {
  if (inode.number == 1 || !inode.cached) return;
  cache_.erase(inode.cacheSlot);
  inode.cached.reset();  // closes once no operation uses it any more
}

Descriptor NodeTable::keepLocked(const std::shared_ptr<ServedInode>& inode, std::shared_ptr<PathDescriptor> opened) {
  if (inode->cached) {
    // Another request opened it meanwhile: use that one, close ours.
    touchLocked(*inode);
    return inode->cached;
  }
  // An inode dropped meanwhile serves this one operation and is not kept.
  if (!holdsLocked(inode)) return opened;
  inode->cached = opened;
  // The list holds raw pointers, so an inode must be uncached before it is freed.
  // `dropIfUnusedLocked` does that, which is why an inode already out of the table is turned away
  // above.
  cache_.push_front(inode.get());
  inode->cacheSlot = cache_.begin();
  // The limit is at least 1, so the entry just pushed to the front is never the one evicted.
  while (cache_.size() > descriptorCacheSize_) {
    ServedInode* oldest = cache_.back();
    cache_.pop_back();
    oldest->cached.reset();
  }
  return opened;
}

Descriptor NodeTable::descriptor(const std::shared_ptr<ServedInode>& inode) {
  // The names from the nearest inode with a descriptor down to this one.
  std::vector<std::pair<std::shared_ptr<ServedInode>, std::string>> steps;
  Descriptor at;
  std::shared_ptr<ServedInode> unplaced;
  {
    std::lock_guard lock(mutex_);
    for (auto node = inode;;) {
      if (node->cached) {
        touchLocked(*node);
        at = node->cached;
        break;
      }
      // The root always has a descriptor, so a chain that ends here ends in an inode that has lost
      // its path.
      if (!node->parent) {
        unplaced = node;
        break;
      }
      // The name is copied because a rename may change it once the lock is released.
      steps.emplace_back(node, node->name);
      node = node->parent;
    }
  }
  if (!at) {
    // No known name: only an open handle still reaches the object.
    at = throughHandle(unplaced);
    if (!at) throw ServiceFailure(darwin::kENOENT);
  }
  // For a/b/c with only the root cached, `steps` holds c, b, a; in reverse, a is opened in the
  // root, b in a and c in b.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) at = open(step->first, at, step->second);
  return at;
}

Descriptor NodeTable::open(const std::shared_ptr<ServedInode>& inode, const Descriptor& at, const std::string& name) {
  // Stands when the name opens but leads to a different object; an openat failure replaces it.
  int failure = ESTALE;
  // With O_PATH, O_NOFOLLOW opens a symbolic link itself instead of failing, so links get
  // descriptors too.
  const int fd = ::openat(at->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    failure = errno;
  } else {
    auto opened = std::make_shared<PathDescriptor>(fd);
    if (isObjectOf(*inode, fd)) {
      std::lock_guard lock(mutex_);
      return keepLocked(inode, std::move(opened));
    }
  }
  // An open handle reaches the object even after its name was moved or removed, so it is tried
  // before any error is reported.
  if (auto reached = throughHandle(inode)) return reached;
  if (failure == ESTALE) throw ServiceFailure(darwin::kESTALE);  // another object holds the name now
  throw ServiceFailure::fromLinux(failure);
}

// Returns null instead of throwing, leaving the choice of error to the caller.
Descriptor NodeTable::throughHandle(const std::shared_ptr<ServedInode>& inode) {
  // The handle is held while its descriptor is reopened, so the number cannot be reused.
  std::shared_ptr<FileHandle> file;
  std::shared_ptr<DirectoryHandle> directory;
  {
    std::lock_guard lock(mutex_);
    // Each open handle holds one pin, so without pins there is nothing to search for.
    if (inode->pins == 0) return nullptr;
    for (const auto& [number, handle] : files_) {
      if (handle->inode == inode) {
        file = handle;
        break;
      }
    }
    if (!file) {
      for (const auto& [number, handle] : directories_) {
        if (handle->inode == inode) {
          directory = handle;
          break;
        }
      }
    }
  }
  const int handleFd = file ? file->fd : directory ? directory->fd : -1;
  if (handleFd < 0) return nullptr;
  // The /proc entry leads to the open object whatever became of its name. O_NOFOLLOW is left out
  // because it would open the /proc link itself.
  const int fd = ::open(("/proc/self/fd/" + std::to_string(handleFd)).c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto opened = std::make_shared<PathDescriptor>(fd);
  if (!isObjectOf(*inode, fd)) return nullptr;
  std::lock_guard lock(mutex_);
  return keepLocked(inode, std::move(opened));
}

// Tries the cheapest way first: the inode's own descriptor, then the parent's cached one with a
// name, and only then a walk that opens descriptors. In the forms with a name, nothing here checks
// that the name still leads to this inode; the caller has to compare.
NodeLocation NodeTable::location(const std::shared_ptr<ServedInode>& inode) {
  std::shared_ptr<ServedInode> parent;
  std::string name;
  {
    std::lock_guard lock(mutex_);
    if (inode->cached) {
      touchLocked(*inode);
      return NodeLocation{inode->cached, {}};
    }
    parent = inode->parent;
    name = inode->name;
    if (parent && parent->cached) {
      touchLocked(*parent);
      return NodeLocation{parent->cached, std::move(name)};
    }
  }
  if (!parent) return NodeLocation{descriptor(inode), {}};
  return NodeLocation{descriptor(parent), std::move(name)};
}

void NodeTable::placeLocked(const std::shared_ptr<ServedInode>& inode, const std::shared_ptr<ServedInode>& parent,
                            const std::string& name) {
  // Under the same parent only the name changes, so the child counts stand.
  if (inode->parent == parent) {
    inode->name = name;
    return;
  }
  // Paths recorded earlier may lag behind moves made outside the service; a directory
  // never becomes its own ancestor, it keeps the path it had.
  for (auto up = parent; up; up = up->parent) {
    if (up == inode) return;
  }
  auto previous = std::move(inode->parent);
  inode->parent = parent;
  inode->name = name;
  // The new parent is counted before the old one is released. Moving a/b/f to a/f may drop b,
  // which takes a child from a; with f already counted, a stays.
  ++parent->children;
  if (previous) {
    --previous->children;
    dropIfUnusedLocked(std::move(previous));
  }
}

// Removes only the path. The inode stays in the table and can still be reached through a cached
// descriptor or an open handle.
void NodeTable::unplaceLocked(const std::shared_ptr<ServedInode>& inode) {
  auto previous = std::move(inode->parent);
  inode->parent.reset();
  inode->name.clear();
  if (previous) {
    --previous->children;
    dropIfUnusedLocked(std::move(previous));
  }
}

std::shared_ptr<ServedInode> NodeTable::reference(const std::shared_ptr<ServedInode>& parent, const std::string& name,
                                                  const struct statx& st) {
  const auto type = typeOf(st.stx_mode);
  if (!type) throw ServiceFailure(darwin::kENOENT);
  const auto identity = identityOf(st);
  std::lock_guard lock(mutex_);
  // A parent given back meanwhile cannot hold a path any more.
  if (!holdsLocked(parent)) throw ServiceFailure(darwin::kESTALE);
  if (auto known = byIdentity_.find(identity); known != byIdentity_.end()) {
    auto inode = inodes_.at(known->second);
    if (inode->type == *type) {
      ++inode->lookups;
      // An object with several hard links has one recorded path, the name seen last.
      placeLocked(inode, parent, name);
      return inode;
    }
    // The object the table knew is gone (removed outside the service) and the file system
    // gave its number to this one: a new inode, and the old one keeps no path.
    byIdentity_.erase(known);
    unplaceLocked(inode);
  }
  std::shared_ptr<ServedInode> inode;
  // An object dropped earlier and met again gets its old number and generation back. The entry is
  // erased even when the type differs, since it then described another object.
  if (auto dropped = remembered_.find(identity); dropped != remembered_.end()) {
    if (dropped->second.type == *type) {
      inode = std::make_shared<ServedInode>(dropped->second.number, dropped->second.generation, identity.first,
                                            identity.second, *type);
    }
    remembered_.erase(dropped);
  }
  if (!inode) {
    inode = std::make_shared<ServedInode>(nextInode_++, nextGeneration_++, identity.first, identity.second, *type);
  }
  inode->lookups = 1;
  inodes_.emplace(inode->number, inode);
  byIdentity_.emplace(identity, inode->number);
  placeLocked(inode, parent, name);
  return inode;
}

// Descendants need no update, because their paths run through this inode. An object the table does
// not know has no path to correct.
void NodeTable::renamed(const std::shared_ptr<ServedInode>& parent, const std::string& name, const struct statx& st) {
  std::lock_guard lock(mutex_);
  auto known = byIdentity_.find(identityOf(st));
  if (known == byIdentity_.end() || !holdsLocked(parent)) return;
  placeLocked(inodes_.at(known->second), parent, name);
}

void NodeTable::removed(const std::shared_ptr<ServedInode>& parent, const std::string& name, const struct statx& st) {
  std::lock_guard lock(mutex_);
  // A link count of 1 is taken as the last name, so `st` must predate the removal. Directories are
  // tested by type because their link count does not tell how many names they have.
  const bool lastName = (st.stx_mode & S_IFMT) == S_IFDIR || st.stx_nlink <= 1;
  // Otherwise a new object given the same identity would inherit the removed one's number.
  if (lastName) remembered_.erase(identityOf(st));
  auto known = byIdentity_.find(identityOf(st));
  if (known == byIdentity_.end()) return;
  auto inode = inodes_.at(known->second);
  // Removing another hard link leaves the recorded path alone.
  if (inode->parent == parent && inode->name == name) unplaceLocked(inode);
  // Its last name gone, the object lives on only through open descriptors; its number may
  // go to a new object, which must not be taken for this one.
  if (lastName) byIdentity_.erase(known);
}

void NodeTable::forget(const std::vector<std::pair<uint64_t, uint64_t>>& forgets) {
  std::lock_guard lock(mutex_);
  // Check the whole batch first (the same inode may appear more than once).
  std::map<uint64_t, uint64_t> totals;
  for (const auto& [number, n] : forgets) {
    auto it = inodes_.find(number);
    if (it == inodes_.end()) throw ServiceFailure(darwin::kESTALE);
    uint64_t& total = totals[number];
    // Written as a subtraction so the sum cannot overflow. With 3 lookups and two entries of 2,
    // the second finds a total of 2 above 3 - 2 and the batch is refused before any count has
    // changed.
    if (n > it->second->lookups || total > it->second->lookups - n) throw ServiceFailure(darwin::kEINVAL);
    total += n;
  }
  for (const auto& [number, n] : totals) {
    auto it = inodes_.find(number);
    if (it == inodes_.end()) continue;  // dropped with an earlier entry's last child
    it->second->lookups -= n;
    dropIfUnusedLocked(it->second);
  }
}

// Takes the pointer by value, since `forget` passes the table's own copy, which the erase below
// destroys.
void NodeTable::dropIfUnusedLocked(std::shared_ptr<ServedInode> inode) {
  // Dropping a child may leave its parent unused in turn.
  while (inode && inode->number != 1 && inode->lookups == 0 && inode->pins == 0 && inode->children == 0 &&
         holdsLocked(inode)) {
    auto identity = byIdentity_.find(std::make_pair(inode->dev, inode->ino));
    // The identity may already be gone with the last name or belong to a newer inode; then it is
    // left alone and nothing is remembered.
    if (identity != byIdentity_.end() && identity->second == inode->number) {
      byIdentity_.erase(identity);
      // Emptying the map when it is full bounds its size; an object no longer in it gets a new
      // number at its next lookup.
      if (remembered_.size() >= kRememberedNumbers) remembered_.clear();
      remembered_[std::make_pair(inode->dev, inode->ino)] = {inode->number, inode->generation, inode->type};
    }
    inodes_.erase(inode->number);
    uncacheLocked(*inode);
    auto parent = std::move(inode->parent);
    inode->parent.reset();
    inode->name.clear();
    if (parent) --parent->children;
    inode = std::move(parent);
  }
}

// Finding and pinning happen under one lock, so the inode cannot be dropped in between.
std::shared_ptr<ServedInode> NodeTable::pinLocked(uint64_t number) {
  auto it = inodes_.find(number);
  if (it == inodes_.end()) return nullptr;
  ++it->second->pins;
  return it->second;
}

void NodeTable::unpinLocked(const std::shared_ptr<ServedInode>& inode) {
  --inode->pins;
  dropIfUnusedLocked(inode);
}

// Takes ownership of `fd`, closing it here when the inode has left the table.
uint64_t NodeTable::addFile(int fd, uint64_t number, uint32_t access) {
  std::unique_lock lock(mutex_);
  auto inode = pinLocked(number);
  if (!inode) {
    lock.unlock();
    ::close(fd);
    throw ServiceFailure(darwin::kESTALE);
  }
  const uint64_t handle = nextHandle_++;
  files_.emplace(handle, std::make_shared<FileHandle>(fd, std::move(inode), access));
  return handle;
}

uint64_t NodeTable::addDirectory(int fd, uint64_t number) {
  std::unique_lock lock(mutex_);
  auto inode = pinLocked(number);
  if (!inode) {
    lock.unlock();
    ::close(fd);
    throw ServiceFailure(darwin::kESTALE);
  }
  // Files and directories draw from one counter, so a handle number is never valid in both tables.
  const uint64_t handle = nextHandle_++;
  directories_.emplace(handle, std::make_shared<DirectoryHandle>(fd, std::move(inode)));
  return handle;
}

// A handle given with the wrong inode is answered like an unknown one. The shared pointer keeps
// the descriptor open for a running operation even if the handle is removed meanwhile.
std::shared_ptr<FileHandle> NodeTable::file(uint64_t handle, uint64_t inode) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second->inode->number != inode) throw ServiceFailure(darwin::kEBADF);
  return it->second;
}

std::shared_ptr<DirectoryHandle> NodeTable::directory(uint64_t handle, uint64_t inode) const {
  std::lock_guard lock(mutex_);
  auto it = directories_.find(handle);
  if (it == directories_.end() || it->second->inode->number != inode) throw ServiceFailure(darwin::kEBADF);
  return it->second;
}

void NodeTable::removeFile(uint64_t handle, uint64_t inode) {
  // Declared before the guard because locals are destroyed in reverse order: the mutex is released
  // first, then the handle.
  std::shared_ptr<FileHandle> removed;  // closed outside the lock
  std::lock_guard lock(mutex_);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second->inode->number != inode) throw ServiceFailure(darwin::kEBADF);
  removed = std::move(it->second);
  files_.erase(it);
  // `removed` still holds the inode here, so unpinning may drop it from the table without freeing
  // it.
  unpinLocked(removed->inode);
}

void NodeTable::removeDirectory(uint64_t handle, uint64_t inode) {
  std::shared_ptr<DirectoryHandle> removed;
  std::lock_guard lock(mutex_);
  auto it = directories_.find(handle);
  if (it == directories_.end() || it->second->inode->number != inode) throw ServiceFailure(darwin::kEBADF);
  removed = std::move(it->second);
  directories_.erase(it);
  unpinLocked(removed->inode);
}

NodeAccounting NodeTable::accounting() const {
  // One lock covers all the figures, so they describe the same moment.
  std::lock_guard lock(mutex_);
  NodeAccounting result;
  for (const auto& [number, inode] : inodes_) result.lookupReferences += inode->lookups;
  result.handles = files_.size();
  result.directoryHandles = directories_.size();
  return result;
}

size_t NodeTable::cachedDescriptors() const {
  std::lock_guard lock(mutex_);
  // Leaves out the root's descriptor, which is not in the list, and evicted ones still in use.
  return cache_.size();
}

}  // namespace velmora::service
