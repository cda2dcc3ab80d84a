// NodeTable: the file service's inodes, lookup references and open handles.
//
// Every object the service has handed out is a ServedInode, keyed by its number on the
// wire and by (st_dev, st_ino). It holds an O_PATH descriptor of the object, obtained
// without following a symbolic link, through which every later call works (`*at` calls
// relative to it, or /proc/self/fd/N to reopen it). Numbers are never reused while the
// service runs; the root directory is number 1 and is never dropped.
//
// An inode stays in the table while it has lookup references or open handles. When both
// reach zero it is dropped and its descriptor closed; a later lookup of the same object
// gives it a new number and generation.
//
// Handles (file and directory) are non-zero, never reused, and pin their inode. Operations
// take shared pointers from the table and work outside the lock, so a concurrent release
// never closes a descriptor another request is still using.
//
// Thread safety: every member function is safe from any thread. `mutex_` guards the maps
// and the `lookups`/`pins` counters of every ServedInode; nothing else is done under it.
//
//   auto parent = table.find(request.parent);           // throws ESTALE for unknown numbers
//   auto child = table.reference(pathFd, st);            // one more lookup reference
//   table.forget(child->number, 1);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::service {

enum class NodeType { file, dir, symlink };

struct ServedInode {
  ServedInode(uint64_t number, uint64_t generation, dev_t dev, ino_t ino, NodeType type, int fd)
      : number(number), generation(generation), dev(dev), ino(ino), type(type), fd(fd) {}
  ~ServedInode();
  ServedInode(const ServedInode&) = delete;
  ServedInode& operator=(const ServedInode&) = delete;

  // "/proc/self/fd/N": the path that reopens the object or reaches its attributes.
  std::string procPath() const;

  const uint64_t number;
  const uint64_t generation;
  const dev_t dev;
  const ino_t ino;
  const NodeType type;
  const int fd;  // O_PATH | O_NOFOLLOW, owned

  // Guarded by NodeTable::mutex_.
  uint64_t lookups = 0;
  uint64_t pins = 0;  // open handles
};

struct FileHandle {
  FileHandle(int fd, std::shared_ptr<ServedInode> inode, uint32_t access)
      : fd(fd), inode(std::move(inode)), access(access) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool readable() const { return (access & 1) != 0; }
  bool writable() const { return (access & 2) != 0; }

  const int fd;
  const std::shared_ptr<ServedInode> inode;
  const uint32_t access;  // 1 read, 2 write, 3 both
};

struct DirectoryHandle {
  DirectoryHandle(int fd, std::shared_ptr<ServedInode> inode) : fd(fd), inode(std::move(inode)) {}
  ~DirectoryHandle();
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  const int fd;  // O_RDONLY | O_DIRECTORY, owned
  const std::shared_ptr<ServedInode> inode;

  // The listing read at offset 0; offset k resumes after names[k - 1]. Guarded by `mutex`,
  // which also serialises the readdir calls of one handle.
  std::mutex mutex;
  bool listed = false;
  std::vector<std::string> names;
};

struct NodeAccounting {
  uint64_t lookupReferences = 0;  // the root's implicit reference is not counted
  uint64_t handles = 0;
  uint64_t directoryHandles = 0;
};

class NodeTable {
 public:
  // Takes ownership of the root's O_PATH descriptor; throws ServiceFailure when it is not a
  // directory.
  explicit NodeTable(int rootFd);
  ~NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The inode with this number; ESTALE when the table does not hold it.
  std::shared_ptr<ServedInode> find(uint64_t number) const;

  // Adds one lookup reference for the object behind `pathFd` (an O_PATH descriptor whose
  // statx is `st`). The table takes the descriptor: it keeps it for a new inode and closes
  // it when the object is already known.
  std::shared_ptr<ServedInode> reference(int pathFd, const struct statx& st);

  // Drops n lookup references of each inode. The whole batch is checked first: an unknown
  // number (ESTALE) or more references than are held (EINVAL) changes nothing.
  void forget(const std::vector<std::pair<uint64_t, uint64_t>>& forgets);

  // Handles. `add*` takes ownership of the descriptor and pins the inode (ESTALE if it has
  // left the table in the meantime; the descriptor is then closed).
  uint64_t addFile(int fd, uint64_t inode, uint32_t access);
  uint64_t addDirectory(int fd, uint64_t inode);
  // EBADF unless the handle exists and belongs to `inode`.
  std::shared_ptr<FileHandle> file(uint64_t handle, uint64_t inode) const;
  std::shared_ptr<DirectoryHandle> directory(uint64_t handle, uint64_t inode) const;
  void removeFile(uint64_t handle, uint64_t inode);
  void removeDirectory(uint64_t handle, uint64_t inode);

  NodeAccounting accounting() const;

  // The served type of a mode; nothing for FIFOs, sockets and devices, which are not served.
  static std::optional<NodeType> typeOf(uint32_t mode);

 private:
  std::shared_ptr<ServedInode> pinLocked(uint64_t number);
  void unpinLocked(const std::shared_ptr<ServedInode>& inode);
  void dropIfUnusedLocked(const std::shared_ptr<ServedInode>& inode);

  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  std::map<uint64_t, std::shared_ptr<ServedInode>> inodes_;
  std::map<std::pair<dev_t, ino_t>, uint64_t> byIdentity_;
  std::map<uint64_t, std::shared_ptr<FileHandle>> files_;
  std::map<uint64_t, std::shared_ptr<DirectoryHandle>> directories_;
  uint64_t nextInode_ = 2;
  uint64_t nextGeneration_ = 1;
  uint64_t nextHandle_ = 1;
};

}  // namespace velmora::service
