// NodeTable: the file service's inodes, lookup references, open handles and the bounded
// cache of descriptors through which the inodes are reached.
//
// Every object the service has handed out is a ServedInode, keyed by its number on the
// wire and by (st_dev, st_ino). An inode holds no descriptor of its own: it remembers how
// to reach its object again, its parent directory (another ServedInode) and its name
// there, and the table keeps that path current as lookups, renames and removals go
// through the service. A listed or looked-up entry thus costs no descriptor, whatever the
// number of references the client keeps.
//
// When an operation needs a descriptor, `descriptor()` takes it from the cache or opens
// one: relative to the parent's descriptor (itself from the cache or opened the same way,
// up to the root, whose descriptor the table always holds), with O_PATH | O_NOFOLLOW.
// Every open of an object the table already knows, by name, through /proc/self/fd or
// through a handle, goes through `openObject()`: it never waits (O_NONBLOCK, cleared
// afterwards for I/O) and takes the object only when its device, inode number and file
// type are the ones recorded, so a FIFO or device that got a freed inode number is
// refused, never opened. A known object that is no longer where it was seen (its name
// gone or taken by another object) answers ESTALE, so the client looks the name up
// again. An inode with open handles is reached through one of them when its path fails,
// so a file that was unlinked while open stays usable. The cache keeps the most recently
// used descriptors, at most `descriptorCacheSize`; directories that are in use as parents
// stay in it by being used. An evicted descriptor closes once the last operation using it
// lets go.
//
// When a removal or a rename through the service takes the name an inode in the table
// was reached by, the table keeps an O_PATH descriptor of the object (`kept`, outside the
// cache) until the inode leaves the table: a client still holding references reaches the
// object, its attributes and extended attributes, as long as it holds them. The kept
// descriptor also pins the object's (dev, ino), so no new object can be taken for it.
//
// An inode stays in the table while it has lookup references, open handles or children in
// the table (a child's path goes through its parent). When all are gone it is dropped, but
// its number and generation are remembered by (dev, ino) (up to kRememberedNumbers
// objects), and a later lookup of the same object gets them again: tools that compare
// inode numbers (git's index, rsync, tar's hard links) see one file keep its number
// after the client's caches let it go. A removal through the service that takes an
// object's last name forgets its numbers, since the file system may give its (dev, ino)
// to a new object. Numbers never go to another object while the service runs; the root
// directory is number 1 and is never dropped.
//
// Restarts: `keptState()` is what a later process of the service needs to answer the numbers
// this one handed out (every known object's number, generation, identity and where it was
// last seen: its parent's number and its name), and `restoreState()` reads it back. A
// restored table answers a number of the earlier process by finding its object again where
// it was last seen (its parent first, the same way) and checking that it is the same
// object (device, inode number, type); anything else answers ESTALE, so a number never
// reaches another object. New numbers and generations start far above the kept ones
// (kRestartGap), so that numbers the earlier process handed out after its last kept state
// collide with none; a table whose earlier state was lost (`startClearOfLostState()`)
// starts at a random base instead. A "forget" of references the client was never handed
// by this process, on numbers of an earlier one, changes nothing.
//
// Handles (file and directory) are non-zero, never reused, and pin their inode. Their
// numbers start at a random base in every process, so a handle of an earlier process is
// unknown to this one (EBADF), never another file's. Operations
// take shared pointers from the table and work outside the lock, so a concurrent release
// never closes a descriptor another request is still using.
//
// Clients: every lookup reference and handle is also counted for the client (ClientId,
// one per client process) that was handed it. "forget" gives back the caller's own
// references; `releaseClient()` gives back everything a client still holds, for a client
// process that ended. ClientId 0 is a client that is not watched.
//
// Thread safety: every member function is safe from any thread. `mutex_` guards the maps,
// the cache and the mutable fields of every ServedInode; no system call that reaches the
// file system is made under it (descriptors of dropped inodes and handles close after it
// is let go).
//
//   auto parent = table.find(request.parent);            // throws ESTALE for unknown numbers
//   Descriptor at = table.descriptor(parent);            // O_PATH, opened or from the cache
//   auto child = table.reference(parent, name, st, client);  // one more lookup reference
//   table.forget({{child->number, 1}}, client);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/tree/ServedTree.h"

namespace velmora::service {


// Who was handed a reference or a handle: one per client process, 0 for one not watched.

// An O_PATH descriptor shared by the cache and the operations using it; closed when the
// last holder lets go.
class PathDescriptor {
 public:
  explicit PathDescriptor(int fd) : fd_(fd) {}
  ~PathDescriptor();
  PathDescriptor(const PathDescriptor&) = delete;
  PathDescriptor& operator=(const PathDescriptor&) = delete;

  int get() const { return fd_; }
  // "/proc/self/fd/N": the path that reopens the object or reaches its attributes.
  std::string procPath() const;

 private:
  const int fd_;
};

using Descriptor = std::shared_ptr<const PathDescriptor>;

struct ServedInode {
  ServedInode(uint64_t number, uint64_t generation, dev_t dev, ino_t ino, NodeType type)
      : number(number), generation(generation), dev(dev), ino(ino), type(type) {}
  ServedInode(const ServedInode&) = delete;
  ServedInode& operator=(const ServedInode&) = delete;

  const uint64_t number;
  const uint64_t generation;
  const dev_t dev;
  const ino_t ino;
  const NodeType type;

  // True when `st` (with STATX_TYPE and STATX_INO) describes this inode's object: the same
  // device, inode number and file type. A file system gives a freed inode number to new
  // objects of any type.
  bool isObject(const struct statx& st) const;

  // Guarded by NodeTable::mutex_.
  uint64_t lookups = 0;
  uint64_t pins = 0;      // open handles
  uint64_t children = 0;  // inodes in the table whose parent this is
  // Where the object was last seen: its directory and its name there. Without a parent
  // (other than the root) the object has no known name and is reached only through a
  // cached descriptor or an open handle.
  std::shared_ptr<ServedInode> parent;
  std::string name;
  std::shared_ptr<PathDescriptor> cached;       // null when not in the cache
  std::shared_ptr<PathDescriptor> kept;         // held while its name is gone (see above)
  std::list<ServedInode*>::iterator cacheSlot;  // valid while `cached` is set (not the root)
};

struct FileHandle {
  FileHandle(int fd, std::shared_ptr<ServedInode> inode, uint32_t access, ClientId client)
      : fd(fd), inode(std::move(inode)), access(access), client(client) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool readable() const { return (access & 1) != 0; }
  bool writable() const { return (access & 2) != 0; }

  const int fd;
  const std::shared_ptr<ServedInode> inode;
  const uint32_t access;  // 1 read, 2 write, 3 both
  const ClientId client;
};

struct DirectoryHandle {
  DirectoryHandle(int fd, std::shared_ptr<ServedInode> inode, ClientId client)
      : fd(fd), inode(std::move(inode)), client(client) {}
  ~DirectoryHandle();
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  const int fd;  // O_RDONLY | O_DIRECTORY, owned
  const std::shared_ptr<ServedInode> inode;
  const ClientId client;

  // The listing read at offset 0; offset k resumes after names[k - 1]. Guarded by `mutex`,
  // which also serialises the readdir calls of one handle.
  std::mutex mutex;
  bool listed = false;
  std::vector<std::string> names;
};

// Where an object's attributes are read: `at` itself (empty name) or the name in the
// directory `at`. Pass to statx with flags() | AT_SYMLINK_NOFOLLOW.
struct NodeLocation {
  Descriptor at;
  std::string name;

  const char* path() const { return name.c_str(); }
  int flags() const;
};

class NodeTable {
 public:
  // How many dropped objects keep their numbers for a later lookup.
  static constexpr size_t kRememberedNumbers = 1 << 20;

  // Takes ownership of the root's O_PATH descriptor; throws ServiceFailure when it is not a
  // directory. `descriptorCacheSize` bounds the descriptors kept for other inodes.
  NodeTable(int rootFd, size_t descriptorCacheSize);
  ~NodeTable();
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The inode with this number; ESTALE when the table does not hold it (a number of an
  // earlier process is looked for where its object was last seen, see above).
  std::shared_ptr<ServedInode> find(uint64_t number);

  // New numbers handed out before a later process could be started from a kept state are
  // at most this many beyond that state's last number.
  static constexpr uint64_t kRestartGap = uint64_t{1} << 24;
  // The numbers to keep for a later process (see above), as text; `restoreState` throws
  // std::runtime_error, changing nothing, when the text is not one it wrote.
  std::string keptState() const;
  void restoreState(const std::string& state);
  // An earlier process handed out numbers whose record is lost: new ones avoid them.
  void startClearOfLostState();
  // Handles from `first` on, for a table inside a tree that maps handles into a narrower
  // range of its own (and keeps no handles across processes). Call before the first open.
  void numberHandlesFrom(uint64_t first);
  // Everything the table holds for a new process (see ServedTree::handOver): the kept
  // state, what each client holds, and every handle with its descriptor.
  ServedTree::HandOver handOver() const;
  void takeOver(const std::string& state, std::vector<int> descriptors);
  // Rises whenever keptState() would say something new.
  uint64_t stateVersion() const { return stateVersion_.load(); }

  // An O_PATH descriptor of the inode's object, from the cache or opened through its
  // parent (see above). ESTALE when its object is no longer reached that way.
  Descriptor descriptor(const std::shared_ptr<ServedInode>& inode);
  // The inode's object opened anew with `flags` (access mode, O_DIRECTORY), through its
  // checked descriptor; the caller owns the descriptor. ESTALE when the object there is
  // not the inode's.
  int reopen(const std::shared_ptr<ServedInode>& inode, int flags);
  // Where to read the inode's attributes without opening anything: its cached descriptor,
  // else its name in its parent's descriptor. The caller checks the identity it reads and
  // asks `descriptor()` when it does not match.
  NodeLocation location(const std::shared_ptr<ServedInode>& inode);

  // How the object given to `reference` came to be there: found by a lookup or a listing,
  // or just created through the service, and so an object no number was handed out for.
  enum class Origin { found, created };
  // Adds one lookup reference for the object found as `name` in `parent` (whose statx is
  // `st`), and records that path as the object's. An object created through the service
  // always gets a new number: an inode the table holds for the same (dev, ino) was removed
  // outside the service and its number freed for reuse, and must not be taken for it.
  std::shared_ptr<ServedInode> reference(const std::shared_ptr<ServedInode>& parent, const std::string& name,
                                         const struct statx& st, ClientId client, Origin origin = Origin::found);

  // Changes made through the service. `renamed`: the object now at `name` in `parent`
  // (statx `st`) is known there from now on. `removed`: the object `st` lost its name
  // `name` in `parent`; when that was its last link its identity is released, since the
  // file system may give it to a new object. `kept`, from `holdBeforeRemoval`, keeps the
  // object reachable while the inode stays in the table.
  void renamed(const std::shared_ptr<ServedInode>& parent, const std::string& name, const struct statx& st);
  void removed(const std::shared_ptr<ServedInode>& parent, const std::string& name, const struct statx& st,
               std::shared_ptr<PathDescriptor> kept);
  // Before `name` in `parent` (the directory `at`, whose entry's statx is `st`) is removed
  // or replaced: a descriptor of the object when the table reaches an inode by that name,
  // else null.
  std::shared_ptr<PathDescriptor> holdBeforeRemoval(const std::shared_ptr<ServedInode>& parent, const Descriptor& at,
                                                    const std::string& name, const struct statx& st);

  // Drops n of the client's lookup references of each inode. The whole batch is checked
  // first: an unknown number (ESTALE) or more references than the client holds (EINVAL)
  // changes nothing.
  void forget(const std::vector<std::pair<uint64_t, uint64_t>>& forgets, ClientId client);
  // Gives back every reference and handle the client still holds.
  void releaseClient(ClientId client);

  // Handles. `add*` takes ownership of the descriptor and pins the inode (ESTALE if it has
  // left the table in the meantime; the descriptor is then closed).
  uint64_t addFile(int fd, uint64_t inode, uint32_t access, ClientId client);
  uint64_t addDirectory(int fd, uint64_t inode, ClientId client);
  // EBADF unless the handle exists and belongs to `inode`.
  std::shared_ptr<FileHandle> file(uint64_t handle, uint64_t inode) const;
  std::shared_ptr<DirectoryHandle> directory(uint64_t handle, uint64_t inode) const;
  void removeFile(uint64_t handle, uint64_t inode);
  void removeDirectory(uint64_t handle, uint64_t inode);

  NodeAccounting accounting() const;
  // What one client holds now.
  NodeAccounting accounting(ClientId client) const;
  // Descriptors the cache holds now (the root's not counted).
  size_t cachedDescriptors() const;

  // The served type of a mode; nothing for FIFOs, sockets and devices, which are not served.
  static std::optional<NodeType> typeOf(uint32_t mode);

  // The one way an object the table knows is opened: `path` relative to `at` with `flags`
  // (O_PATH, or an access mode), never waiting, and kept only when it is `inode`'s object.
  // Returns the descriptor (the caller's), or -1 with errno set (ESTALE for another object).
  static int openObject(const ServedInode& inode, int at, const std::string& path, int flags);

 private:
  // Opens `name` in `at` and checks that it is `inode`'s object; else reaches it through
  // one of its handles, else throws.
  Descriptor open(const std::shared_ptr<ServedInode>& inode, const Descriptor& at, const std::string& name);
  Descriptor throughHandle(const std::shared_ptr<ServedInode>& inode);
  Descriptor keepLocked(const std::shared_ptr<ServedInode>& inode, std::shared_ptr<PathDescriptor> opened);
  void touchLocked(ServedInode& inode);
  void uncacheLocked(ServedInode& inode);
  // Records `parent`/`name` as the inode's path, unless that would make it its own ancestor.
  void placeLocked(const std::shared_ptr<ServedInode>& inode, const std::shared_ptr<ServedInode>& parent,
                   const std::string& name);
  void unplaceLocked(const std::shared_ptr<ServedInode>& inode);
  // The object behind `known` is gone and the file system gave its (dev, ino) to another:
  // the inode keeps its number for the references the client holds, but neither that
  // identity nor a path.
  void retireLocked(std::map<std::pair<dev_t, ino_t>, uint64_t>::iterator known);
  bool holdsLocked(const std::shared_ptr<ServedInode>& inode) const;
  std::shared_ptr<ServedInode> pinLocked(uint64_t number);
  void unpinLocked(const std::shared_ptr<ServedInode>& inode);
  void dropIfUnusedLocked(std::shared_ptr<ServedInode> inode);

  // What a client holds; an entry goes when the client holds nothing.
  struct ClientHoldings {
    std::map<uint64_t, uint64_t> lookups;  // inode number -> references
    std::set<uint64_t> files;
    std::set<uint64_t> directories;
    bool empty() const { return lookups.empty() && files.empty() && directories.empty(); }
  };
  void unholdLocked(ClientId client, uint64_t handle);

  const size_t descriptorCacheSize_;
  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  std::map<uint64_t, std::shared_ptr<ServedInode>> inodes_;
  std::map<std::pair<dev_t, ino_t>, uint64_t> byIdentity_;
  // Dropped objects' numbers and generations, by identity (see above). Emptied when full:
  // an object forgotten then gets a new number, as any object new to the table does.
  struct RememberedNumbers {
    uint64_t number;
    uint64_t generation;
    NodeType type;
    uint64_t parent = 0;  // where it was last seen; 0: nowhere known
    std::string name;
  };
  std::map<std::pair<dev_t, ino_t>, RememberedNumbers> remembered_;
  std::map<uint64_t, std::pair<dev_t, ino_t>> rememberedByNumber_;
  void rememberLocked(const std::pair<dev_t, ino_t>& identity, RememberedNumbers numbers);
  void unrememberLocked(const std::pair<dev_t, ino_t>& identity);
  // Finds the object of an earlier process's number where it was last seen; null if not.
  std::shared_ptr<ServedInode> revive(uint64_t number, int depth);
  // Numbers below this came from an earlier process (0: none did).
  uint64_t inheritedBelow_ = 0;
  std::atomic<uint64_t> stateVersion_{0};
  std::map<uint64_t, std::shared_ptr<FileHandle>> files_;
  std::map<uint64_t, std::shared_ptr<DirectoryHandle>> directories_;
  std::map<ClientId, ClientHoldings> clients_;
  std::list<ServedInode*> cache_;  // most recently used first
  // Descriptors of inodes dropped under the lock, closed once it is let go: the last close
  // of a removed file frees its blocks, which is file-system work.
  std::vector<std::shared_ptr<PathDescriptor>> closing_;
  uint64_t nextInode_ = 2;
  uint64_t nextGeneration_ = 1;
  uint64_t nextHandle_ = 1;
};

}  // namespace velmora::service
