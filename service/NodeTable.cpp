#include "service/NodeTable.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"

namespace velmora::service {

ServedInode::~ServedInode() { ::close(fd); }

std::string ServedInode::procPath() const { return "/proc/self/fd/" + std::to_string(fd); }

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

NodeTable::NodeTable(int rootFd) {
  struct statx st {};
  if (::statx(rootFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) {
    const int saved = errno;
    ::close(rootFd);
    throw ServiceFailure::fromLinux(saved);
  }
  if ((st.stx_mode & S_IFMT) != S_IFDIR) {
    ::close(rootFd);
    throw ServiceFailure(darwin::kENOTDIR);
  }
  const dev_t dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  auto root = std::make_shared<ServedInode>(1, nextGeneration_++, dev, st.stx_ino, NodeType::dir, rootFd);
  inodes_.emplace(1, root);
  byIdentity_.emplace(std::make_pair(dev, static_cast<ino_t>(st.stx_ino)), 1);
}

NodeTable::~NodeTable() = default;

std::shared_ptr<ServedInode> NodeTable::find(uint64_t number) const {
  std::lock_guard lock(mutex_);
  auto it = inodes_.find(number);
  if (it == inodes_.end()) throw ServiceFailure(darwin::kESTALE);
  return it->second;
}

std::shared_ptr<ServedInode> NodeTable::reference(int pathFd, const struct statx& st) {
  const auto type = typeOf(st.stx_mode);
  if (!type) {
    ::close(pathFd);
    throw ServiceFailure(darwin::kENOENT);
  }
  const dev_t dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  const auto identity = std::make_pair(dev, static_cast<ino_t>(st.stx_ino));
  std::unique_lock lock(mutex_);
  if (auto known = byIdentity_.find(identity); known != byIdentity_.end()) {
    auto inode = inodes_.at(known->second);
    ++inode->lookups;
    lock.unlock();
    ::close(pathFd);
    return inode;
  }
  auto inode = std::make_shared<ServedInode>(nextInode_++, nextGeneration_++, dev, identity.second, *type, pathFd);
  inode->lookups = 1;
  inodes_.emplace(inode->number, inode);
  byIdentity_.emplace(identity, inode->number);
  return inode;
}

void NodeTable::forget(const std::vector<std::pair<uint64_t, uint64_t>>& forgets) {
  std::lock_guard lock(mutex_);
  // Check the whole batch first (the same inode may appear more than once).
  std::map<uint64_t, uint64_t> totals;
  for (const auto& [number, n] : forgets) {
    auto it = inodes_.find(number);
    if (it == inodes_.end()) throw ServiceFailure(darwin::kESTALE);
    uint64_t& total = totals[number];
    if (n > it->second->lookups || total > it->second->lookups - n) throw ServiceFailure(darwin::kEINVAL);
    total += n;
  }
  for (const auto& [number, n] : totals) {
    auto inode = inodes_.at(number);
    inode->lookups -= n;
    dropIfUnusedLocked(inode);
  }
}

void NodeTable::dropIfUnusedLocked(const std::shared_ptr<ServedInode>& inode) {
  if (inode->number == 1 || inode->lookups != 0 || inode->pins != 0) return;
  byIdentity_.erase(std::make_pair(inode->dev, inode->ino));
  inodes_.erase(inode->number);
}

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
  const uint64_t handle = nextHandle_++;
  directories_.emplace(handle, std::make_shared<DirectoryHandle>(fd, std::move(inode)));
  return handle;
}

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
  std::shared_ptr<FileHandle> removed;  // closed outside the lock
  std::lock_guard lock(mutex_);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second->inode->number != inode) throw ServiceFailure(darwin::kEBADF);
  removed = std::move(it->second);
  files_.erase(it);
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
  std::lock_guard lock(mutex_);
  NodeAccounting result;
  for (const auto& [number, inode] : inodes_) result.lookupReferences += inode->lookups;
  result.handles = files_.size();
  result.directoryHandles = directories_.size();
  return result;
}

}  // namespace velmora::service
