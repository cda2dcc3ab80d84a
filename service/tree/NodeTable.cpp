/*
 * Ties the inode numbers handed to clients to objects on disk, which are recognised by device,
 * inode number and type. A live inode sits in inodes_ with its parent and name; descriptors are
 * opened on demand along that chain, checked against the identity and cached, the least recently
 * used going first. Lookup references, open handles and children keep an inode live; once it has
 * none, it is dropped and its number remembered for a later lookup or process. Methods ending in
 * Locked expect the caller to hold mutex_. The table can be written out as text, alone or together
 * with open handles, and read back.
 */
#include "service/tree/NodeTable.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/DarwinErrno.h"
#include "platform/UUID.h"
#include "service/ServiceFailure.h"

namespace velmora::service {

namespace {

// The key of byIdentity_ and remembered_. statx reports the device as major and minor halves, so
// they are joined again to compare with a stored dev_t.
std::pair<dev_t, ino_t> identityOf(const struct statx& st) {
  return {makedev(st.stx_dev_major, st.stx_dev_minor), static_cast<ino_t>(st.stx_ino)};
}

// True when `fd` is the inode's object (and not some other one that took its name).
bool isObjectOf(const ServedInode& inode, int fd) {
  // AT_EMPTY_PATH with an empty name asks about the descriptor itself, so no name is resolved
  // again between the open and this check. A statx that fails counts as "not the object".
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) return false;
  return inode.isObject(st);
}

// A known object that cannot be reached where it was seen is stale to the client, which
// then looks its name up again; other failures (permissions, descriptors) are as they are.
[[noreturn]] void failReaching(int linuxErrno) {
  // ESTALE comes in from openObject, which sets it when the name now leads to another object;
  // ENOTDIR means that something on the way down is no longer a directory.
  if (linuxErrno == ENOENT || linuxErrno == ENOTDIR || linuxErrno == ESTALE) throw ServiceFailure(darwin::kESTALE);
  throw ServiceFailure::fromLinux(linuxErrno);
}

// `bound` must not be zero. The bounds used here, 2^48 and 2^52, divide 2^64 evenly, so the
// remainder favours no value.
uint64_t randomBelow(uint64_t bound) {
  uint64_t value = 0;
  fillRandomBytes(&value, sizeof value);
  return value % bound;
}

// How deep a chain of parents a number of an earlier process may be found through.
constexpr int kMaximumRevivalDepth = 4096;

// First line of the text keptState writes. restoreState compares it exactly and refuses anything
// else, so a change to the line format needs a new heading here.
constexpr std::string_view kStateHeading = "velmora-node-table 1";

}  // namespace

// The type is compared too, because a file system may give the number of a deleted object to a new
// one of another kind. An unserved kind makes typeOf return nullopt, which equals no NodeType.
bool ServedInode::isObject(const struct statx& st) const {
  return identityOf(st) == std::make_pair(dev, ino) && NodeTable::typeOf(st.stx_mode) == type;
}

// PathDescriptors are shared, so this runs when the last holder lets go: evicting one from the
// cache does not close it under an operation that still uses it.
PathDescriptor::~PathDescriptor() { ::close(fd_); }

// Opening this path reaches the object the descriptor refers to, even after a rename. The string
// is good only while the descriptor stays open, since its number could then go to another file.
std::string PathDescriptor::procPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

// An empty name means that the descriptor is the object itself, which the `*at` calls accept only
// with AT_EMPTY_PATH; otherwise the name is resolved in the parent's descriptor.
int NodeLocation::flags() const { return name.empty() ? AT_EMPTY_PATH : 0; }

FileHandle::~FileHandle() { ::close(fd); }

DirectoryHandle::~DirectoryHandle() { ::close(fd); }

// FIFOs, sockets and devices give nullopt, which reference turns into ENOENT.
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

// Takes ownership of rootFd, also when it throws. The cache holds at least one descriptor: with a
// limit of 0, keepLocked would evict the very entry it had just added.
NodeTable::NodeTable(int rootFd, size_t descriptorCacheSize)
    : descriptorCacheSize_(std::max<size_t>(descriptorCacheSize, 1)) {
  struct statx st {};
  if (::statx(rootFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0) {
    // close may overwrite errno, so the reason is saved first.
    const int saved = errno;
    ::close(rootFd);
    throw ServiceFailure::fromLinux(saved);
  }
  if ((st.stx_mode & S_IFMT) != S_IFDIR) {
    ::close(rootFd);
    throw ServiceFailure(darwin::kENOTDIR);
  }
  const auto identity = identityOf(st);
  // The root is number 1 for good: dropIfUnusedLocked passes over that number, and touchLocked and
  // uncacheLocked skip it because its descriptor has no slot in cache_.
  auto root = std::make_shared<ServedInode>(1, nextGeneration_++, identity.first, identity.second, NodeType::dir);
  // Every path starts here, so the root's descriptor is held for good, outside the cache.
  root->cached = std::make_shared<PathDescriptor>(rootFd);
  inodes_.emplace(1, root);
  byIdentity_.emplace(identity, 1);
  // A handle of an earlier process of the service, which a client may still send, must be
  // unknown here: each process draws its own range (below 2^53, exact in any JSON reader).
  nextHandle_ = (uint64_t{1} << 32) + randomBelow(uint64_t{1} << 52);
}

NodeTable::~NodeTable() {
  // Parents are held by their children; cut the links so every inode is freed.
  for (auto& [number, inode] : inodes_) inode->parent.reset();
}

// Opens `path` and proves that the result is the inode's object. It does not throw: it answers -1
// with errno set, so that callers can try another way to the object before they report the
// failure.
int NodeTable::openObject(const ServedInode& inode, int at, const std::string& path, int flags) {
  // O_NONBLOCK: should the object be a FIFO or a device after all, the open returns at
  // once instead of waiting for a writer or a medium; it is refused right after.
  const int fd = ::openat(at, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (!isObjectOf(inode, fd)) {
    ::close(fd);
    // Set after the close, which could otherwise overwrite it.
    errno = ESTALE;
    return -1;
  }
  // I/O on the served file waits as it would on the disk.
  if ((flags & O_PATH) == 0) {
    // An O_PATH descriptor takes no F_SETFL, hence the condition above. The other status flags are
    // read first and written back unchanged.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      return -1;
    }
  }
  return fd;
}

// Turns the path descriptor into one opened with `flags`, for real I/O. `at` has to live until the
// open is done, as the /proc path names its descriptor by number.
int NodeTable::reopen(const std::shared_ptr<ServedInode>& inode, int flags) {
  const Descriptor at = descriptor(inode);
  // Through /proc the open reaches the object of the checked descriptor, not a name.
  const int fd = openObject(*inode, AT_FDCWD, at->procPath(), flags);
  if (fd < 0) failReaching(errno);
  return fd;
}

// Gives the live inode of a number. A number below inheritedBelow_ may come from an earlier
// process and gets a second chance through revive; one at or above it that is missing from inodes_
// is gone. The lock is released first because revive takes it itself and reads the disk.
std::shared_ptr<ServedInode> NodeTable::find(uint64_t number) {
  {
    std::lock_guard lock(mutex_);
    auto it = inodes_.find(number);
    if (it != inodes_.end()) return it->second;
    if (number >= inheritedBelow_) throw ServiceFailure(darwin::kESTALE);
  }
  if (auto revived = revive(number, 0)) return revived;
  throw ServiceFailure(darwin::kESTALE);
}

// Brings a remembered number back to life, or answers nullptr. It reads the record under the lock,
// checks the disk without it, then locks again to enter the inode. Missing parents are revived
// first: for file 12 in directory 7 under the root, revive(12, 0) calls revive(7, 1), which finds
// parent 1 live.
std::shared_ptr<ServedInode> NodeTable::revive(uint64_t number, int depth) {
  // Parent numbers read from a kept state are checked for range, not for loops; the depth limit
  // ends a chain that leads back to itself.
  if (depth > kMaximumRevivalDepth) return nullptr;
  std::pair<dev_t, ino_t> identity;
  RememberedNumbers numbers;
  std::shared_ptr<ServedInode> parent;
  {
    std::lock_guard lock(mutex_);
    if (auto it = inodes_.find(number); it != inodes_.end()) return it->second;
    auto known = rememberedByNumber_.find(number);
    if (known == rememberedByNumber_.end()) return nullptr;
    identity = known->second;
    numbers = remembered_.at(identity);
    // Parent 0 means that no name was known when the number was recorded, so there is no place to
    // look.
    if (numbers.parent == 0) return nullptr;
    if (auto it = inodes_.find(numbers.parent); it != inodes_.end()) parent = it->second;
  }
  if (!parent && numbers.parent < inheritedBelow_) parent = revive(numbers.parent, depth + 1);
  if (!parent || parent->type != NodeType::dir) return nullptr;
  Descriptor at;
  // The contract here is nullptr, not an exception: the adopt step of takeOver relies on it to
  // fall back to an open handle.
  try {
    at = descriptor(parent);
  } catch (const ServiceFailure&) {
    return nullptr;
  }
  // The same object where it was last seen, or nothing: never another one under its name.
  struct statx st {};
  if (::statx(at->get(), numbers.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0 ||
      identityOf(st) != identity || typeOf(st.stx_mode) != numbers.type) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  // The lock was released for the disk check, so everything is tested again: another request may
  // have revived this number, reference may have given the object a new one, or the parent may
  // have been dropped.
  if (auto it = inodes_.find(number); it != inodes_.end()) return it->second;
  if (byIdentity_.count(identity) != 0 || !holdsLocked(parent)) return nullptr;  // taken meanwhile
  auto inode = std::make_shared<ServedInode>(number, numbers.generation, identity.first, identity.second, numbers.type);
  // The identity moves from remembered_ to byIdentity_; leaving it in both would write the object
  // twice in keptState.
  unrememberLocked(identity);
  inodes_.emplace(number, inode);
  byIdentity_.emplace(identity, number);
  placeLocked(inode, parent, numbers.name);
  ++stateVersion_;
  return inode;
}

// Records where a number was last seen. At the limit the whole memory is cleared instead of
// evicting single entries; the price is that a forgotten object gets a new number at its next
// lookup.
void NodeTable::rememberLocked(const std::pair<dev_t, ino_t>& identity, RememberedNumbers numbers) {
  if (remembered_.size() >= kRememberedNumbers) {
    remembered_.clear();
    rememberedByNumber_.clear();
  }
  // The identity may still carry an older number, whose entry in rememberedByNumber_ would
  // otherwise be left behind.
  unrememberLocked(identity);
  rememberedByNumber_[numbers.number] = identity;
  remembered_[identity] = std::move(numbers);
}

// Removes both directions together, so that a number found in rememberedByNumber_ has its record
// in remembered_, as revive expects when it calls at().
void NodeTable::unrememberLocked(const std::pair<dev_t, ino_t>& identity) {
  auto it = remembered_.find(identity);
  if (it == remembered_.end()) return;
  rememberedByNumber_.erase(it->second.number);
  remembered_.erase(it);
}

// Writes a heading, the counters, one line for each live or remembered inode, and "end". Live and
// remembered inodes look alike, since after a restart both are just numbers to be found again.
std::string NodeTable::keptState() const {
  std::string text;
  std::lock_guard lock(mutex_);
  text.reserve(64 * (inodes_.size() + remembered_.size()) + 64);
  text += kStateHeading;
  text += "\nnext " + std::to_string(nextInode_) + " " + std::to_string(nextGeneration_) + "\n";
  // The name comes last and as a JSON string, so spaces and line breaks in it cannot split the
  // record. Bytes that are not valid UTF-8 are replaced instead of making dump throw.
  auto line = [&text](uint64_t number, uint64_t generation, dev_t dev, ino_t ino, NodeType type, uint64_t parent,
                      const std::string& name) {
    text += std::to_string(number) + " " + std::to_string(generation) + " " + std::to_string(dev) + " " +
            std::to_string(ino) + " " + std::string(nodeTypeWord(type)) + " " + std::to_string(parent) + " " +
            nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  };
  // An inode without a parent is written with parent 0 and an empty name; restoreState insists
  // that the two go together.
  for (const auto& [number, inode] : inodes_) {
    line(number, inode->generation, inode->dev, inode->ino, inode->type, inode->parent ? inode->parent->number : 0,
         inode->parent ? inode->name : std::string());
  }
  for (const auto& [identity, numbers] : remembered_) {
    line(numbers.number, numbers.generation, identity.first, identity.second, numbers.type, numbers.parent,
         numbers.name);
  }
  text += "end\n";
  return text;
}

// Reads the text of keptState into remembered_; the inodes become live later, when revive or
// reference meets them. Everything is parsed before the table is touched, so malformed text
// changes nothing.
void NodeTable::restoreState(const std::string& state) {
  struct Record {
    uint64_t number, generation, parent;
    std::pair<dev_t, ino_t> identity;
    NodeType type;
    std::string name;
  };
  auto malformed = [](const std::string& what) { throw std::runtime_error("the node table is malformed: " + what); };
  std::istringstream lines(state);
  std::string line;
  if (!std::getline(lines, line) || line != kStateHeading) malformed("not a node table of this version");
  uint64_t next = 0, nextGeneration = 0;
  {
    if (!std::getline(lines, line)) malformed("no counters");
    std::istringstream fields(line);
    std::string word;
    // Number 1 is the root's, so the first free number is 2 at the least; the root has used up a
    // generation as well.
    if (!(fields >> word >> next >> nextGeneration) || word != "next" || next < 2 || nextGeneration < 2) {
      malformed("bad counters");
    }
  }
  std::vector<Record> records;
  bool ended = false;
  while (std::getline(lines, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    std::istringstream fields(line);
    Record record{};
    uint64_t dev = 0, ino = 0;
    std::string type;
    if (!(fields >> record.number >> record.generation >> dev >> ino >> type >> record.parent)) malformed(line);
    std::string name;
    // The rest of the line is taken whole, because a quoted name may contain spaces.
    std::getline(fields >> std::ws, name);
    try {
      record.name = nlohmann::json::parse(name).get<std::string>();
    } catch (const std::exception&) {
      malformed(line);
    }
    const auto kind = nodeTypeFromWord(type);
    // Numbers and generations at or above the counters are refused, since the counters stand for
    // the first unused values. An empty name must go with parent 0, and a parent with a name.
    if (!kind || record.number == 0 || record.number >= next || record.generation >= nextGeneration ||
        record.parent >= next || (record.parent == 0) != record.name.empty()) {
      malformed(line);
    }
    record.type = *kind;
    record.identity = {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    records.push_back(std::move(record));
  }
  if (!ended) malformed("cut short");
  // Keeps the counters in the lower half of their range, so that adding kRestartGap below does not
  // wrap around.
  if (next > UINT64_MAX / 2 || nextGeneration > UINT64_MAX / 2) malformed("counters out of range");
  std::lock_guard lock(mutex_);
  const auto root = inodes_.at(1);
  for (auto& record : records) {
    if (record.number == 1) {
      // The served directory must be the one the numbers were handed out for.
      if (record.identity != std::make_pair(root->dev, root->ino)) {
        throw std::runtime_error("the node table was kept for another directory");
      }
      continue;
    }
    // An object this process has already numbered keeps that number; the old one is not taken in.
    if (byIdentity_.count(record.identity) != 0) continue;
    rememberLocked(record.identity,
                   {record.number, record.generation, record.type, record.parent, std::move(record.name)});
  }
  // Numbers the earlier process handed out after writing the text are not in it, and the gap skips
  // over them. With next = 500, numbers below 500 may be revived, new ones start at 500 +
  // kRestartGap or later, and an unknown one in between answers ESTALE.
  inheritedBelow_ = next;
  nextInode_ = std::max(nextInode_, next + kRestartGap);
  nextGeneration_ = std::max(nextGeneration_, nextGeneration + kRestartGap);
  ++stateVersion_;
}

// Describes the whole table for takeOver: the kept state, the next handle number, the clients'
// lookup references and the open handles. Descriptors travel beside the text and are named in it
// by their index. They still belong to the handles here, so the caller must not close them.
ServedTree::HandOver NodeTable::handOver() const {
  ServedTree::HandOver result;
  // keptState takes the lock itself, so it runs before this method does. The byte count lets
  // takeOver cut the text out exactly, although it has an "end" line of its own.
  std::string kept = keptState();
  std::string text = "velmora-hand-over 1\nkept " + std::to_string(kept.size()) + "\n" + kept;
  std::unique_lock lock(mutex_);
  text += "handles " + std::to_string(nextHandle_) + "\n";
  for (const auto& [client, holdings] : clients_) {
    for (const auto& [number, n] : holdings.lookups) {
      text += "lookups " + std::to_string(client) + " " + std::to_string(number) + " " + std::to_string(n) + "\n";
    }
  }
  for (const auto& [handle, file] : files_) {
    // The last field is the index the descriptor is about to get. Directories continue the count:
    // after two files with 0 and 1, the first directory has 2.
    text += "file " + std::to_string(handle) + " " + std::to_string(file->inode->number) + " " +
            std::to_string(file->access) + " " + std::to_string(file->client) + " " +
            std::to_string(result.descriptors.size()) + "\n";
    result.descriptors.push_back(file->fd);
  }
  // A listing's lock is taken after the table's by nobody else (readdir holds it while it
  // takes the table's): the handles are copied and their listings read after the table.
  const std::vector<std::pair<uint64_t, std::shared_ptr<DirectoryHandle>>> directories(directories_.begin(),
                                                                                       directories_.end());
  lock.unlock();
  for (const auto& [handle, directory] : directories) {
    std::lock_guard listing(directory->mutex);
    text += "dir " + std::to_string(handle) + " " + std::to_string(directory->inode->number) + " " +
            std::to_string(directory->client) + " " + std::to_string(result.descriptors.size()) + " " +
            (directory->listed ? "1 " : "0 ") + std::to_string(directory->names.size()) + "\n";
    // One JSON string to a line, so a line break inside a name cannot upset the count given above.
    for (const auto& name : directory->names) {
      text += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    result.descriptors.push_back(directory->fd);
  }
  text += "end\n";
  result.state = std::move(text);
  return result;
}

// Rebuilds the table from a hand-over. The kept state comes first, as the objects are looked for
// among its records; then handles, references and the next handle number are entered. It owns
// `descriptors` whether it succeeds or throws.
void NodeTable::takeOver(const std::string& state, std::vector<int> descriptors) {
  // Owned from here on: whatever no handle takes is closed on the way out.
  struct Owned {
    std::vector<int>& fds;
    ~Owned() {
      for (int fd : fds) {
        // A slot is set to -1 once a handle has taken its descriptor, so that it is not closed
        // here.
        if (fd >= 0) ::close(fd);
      }
    }
  } owned{descriptors};
  auto malformed = [](const std::string& what) {
    throw std::runtime_error("the handed-over node table is malformed: " + what);
  };
  std::istringstream lines(state);
  std::string line;
  if (!std::getline(lines, line) || line != "velmora-hand-over 1") malformed("not a hand-over of this version");
  size_t keptBytes = 0;
  {
    // Comparing at position 0 tests for the prefix: "kept 812" passes, and the five characters cut
    // off leave 812.
    if (!std::getline(lines, line) || line.rfind("kept ", 0) != 0) malformed("no kept state");
    keptBytes = std::stoul(line.substr(5));
  }
  std::string kept(keptBytes, '\0');
  if (!lines.read(kept.data(), static_cast<std::streamsize>(keptBytes))) malformed("kept state cut short");
  restoreState(kept);

  struct File {
    uint64_t handle, inode, client;
    uint32_t access;
    size_t fd;
  };
  struct Directory {
    uint64_t handle, inode, client;
    size_t fd;
    bool listed;
    std::vector<std::string> names;
  };
  struct Lookups {
    uint64_t client, inode, n;
  };
  std::vector<File> files;
  std::vector<Directory> directories;
  std::vector<Lookups> lookups;
  uint64_t handleBase = 0;
  bool ended = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "end") {
      ended = true;
      break;
    }
    if (kind == "handles") {
      if (!(fields >> handleBase)) malformed(line);
    } else if (kind == "lookups") {
      Lookups entry{};
      if (!(fields >> entry.client >> entry.inode >> entry.n)) malformed(line);
      lookups.push_back(entry);
    } else if (kind == "file") {
      File entry{};
      // The index is checked here because the descriptors are picked by it further down without
      // another test. The access value has to be 1, 2 or 3.
      if (!(fields >> entry.handle >> entry.inode >> entry.access >> entry.client >> entry.fd) ||
          entry.fd >= descriptors.size() || entry.access == 0 || entry.access > 3) {
        malformed(line);
      }
      files.push_back(entry);
    } else if (kind == "dir") {
      Directory entry{};
      int listed = 0;
      size_t count = 0;
      if (!(fields >> entry.handle >> entry.inode >> entry.client >> entry.fd >> listed >> count) ||
          entry.fd >= descriptors.size()) {
        malformed(line);
      }
      entry.listed = listed != 0;
      // The names follow on lines of their own, so they are read from `lines` and not from the
      // fields of this one.
      for (size_t i = 0; i < count; ++i) {
        if (!std::getline(lines, line)) malformed("names cut short");
        try {
          entry.names.push_back(nlohmann::json::parse(line).get<std::string>());
        } catch (const std::exception&) {
          malformed(line);
        }
      }
      directories.push_back(std::move(entry));
    } else {
      malformed(line);
    }
  }
  // A handle counter of 0 means that the "handles" line was missing; without it, new handles could
  // repeat numbers that clients still hold.
  if (!ended || handleBase == 0) malformed("cut short");

  // The objects that are held: found where they were last seen, or, for a file whose last
  // name went while it was open, through its handle alone.
  auto adopt = [this](uint64_t number) -> std::shared_ptr<ServedInode> {
    // The normal way: the object is still where it was last seen, and gets its place in the tree
    // back.
    if (auto found = revive(number, 0)) return found;
    std::lock_guard lock(mutex_);
    if (auto it = inodes_.find(number); it != inodes_.end()) return it->second;
    auto known = rememberedByNumber_.find(number);
    if (known == rememberedByNumber_.end()) return nullptr;
    const auto identity = known->second;
    // Copied, because unrememberLocked below erases the record. The inode made from it has no
    // parent, so descriptor can reach it only through a handle, by way of throughHandle.
    const RememberedNumbers numbers = remembered_.at(identity);
    auto inode = std::make_shared<ServedInode>(number, numbers.generation, identity.first, identity.second,
                                               numbers.type);
    unrememberLocked(identity);
    inodes_.emplace(number, inode);
    // If another number already stands for this identity, that one stays; the inode made here is
    // then found by its number alone.
    if (byIdentity_.count(identity) == 0) byIdentity_.emplace(identity, number);
    return inode;
  };
  for (const auto& entry : files) {
    auto inode = adopt(entry.inode);
    // The descriptor stays in its slot and is closed on the way out; the client's handle number is
    // then unknown and answers EBADF.
    if (!inode) continue;
    std::lock_guard lock(mutex_);
    // One pin for each handle, given back by unpinLocked when the handle goes.
    ++inode->pins;
    files_.emplace(entry.handle,
                   std::make_shared<FileHandle>(std::exchange(descriptors[entry.fd], -1), inode, entry.access,
                                                entry.client));
    clients_[entry.client].files.insert(entry.handle);
  }
  for (auto& entry : directories) {
    auto inode = adopt(entry.inode);
    if (!inode) continue;
    std::lock_guard lock(mutex_);
    ++inode->pins;
    auto handle = std::make_shared<DirectoryHandle>(std::exchange(descriptors[entry.fd], -1), inode, entry.client);
    handle->listed = entry.listed;
    handle->names = std::move(entry.names);
    directories_.emplace(entry.handle, std::move(handle));
    clients_[entry.client].directories.insert(entry.handle);
  }
  for (const auto& entry : lookups) {
    auto inode = entry.inode == 1 ? find(1) : adopt(entry.inode);
    if (!inode) continue;  // gone meanwhile: its forget changes nothing
    std::lock_guard lock(mutex_);
    // Added, not set, because several clients may hold the same inode: 2 references of one and 3
    // of another make 5 on the inode, while each client's own count stays separate for forget.
    inode->lookups += entry.n;
    clients_[entry.client].lookups[entry.inode] += entry.n;
  }
  std::lock_guard lock(mutex_);
  // The larger of the two avoids both the handed-over numbers and those this process may have
  // given out already.
  nextHandle_ = std::max(nextHandle_, handleBase);
}

// `first` must lie above the handles in use: the handle maps are filled with emplace, which leaves
// an existing entry of the same number in place.
void NodeTable::numberHandlesFrom(uint64_t first) {
  std::lock_guard lock(mutex_);
  nextHandle_ = first;
}

// Moves the counters alone; inodes already in the table keep their numbers.
void NodeTable::startClearOfLostState() {
  std::lock_guard lock(mutex_);
  // Far from any number the lost state could have reached, and below 2^53.
  nextInode_ = (uint64_t{1} << 32) + randomBelow(uint64_t{1} << 48);
  nextGeneration_ = (uint64_t{1} << 32) + randomBelow(uint64_t{1} << 48);
  ++stateVersion_;
}

// Compares the object as well as the number. A caller that had released the lock may hold an inode
// that was dropped meanwhile, while its number was revived as a new ServedInode.
bool NodeTable::holdsLocked(const std::shared_ptr<ServedInode>& inode) const {
  auto it = inodes_.find(inode->number);
  return it != inodes_.end() && it->second == inode;
}

// Moves the inode to the front of the cache, the recently used end. splice relinks the list node,
// so cacheSlot stays valid.
void NodeTable::touchLocked(ServedInode& inode) {
  if (inode.number == 1 || !inode.cached) return;
  cache_.splice(cache_.begin(), cache_, inode.cacheSlot);
}

void NodeTable::uncacheLocked(ServedInode& inode) {
  if (inode.number == 1 || !inode.cached) return;
  cache_.erase(inode.cacheSlot);
  inode.cached.reset();  // closes once no operation uses it any more
}

// Stores a freshly opened descriptor and returns the one the caller should use, which may be
// another request's.
Descriptor NodeTable::keepLocked(const std::shared_ptr<ServedInode>& inode, std::shared_ptr<PathDescriptor> opened) {
  if (inode->cached) {
    // Another request opened it meanwhile: use that one, close ours.
    touchLocked(*inode);
    return inode->cached;
  }
  // An inode dropped meanwhile serves this one operation and is not kept.
  if (!holdsLocked(inode)) return opened;
  inode->cached = opened;
  cache_.push_front(inode.get());
  inode->cacheSlot = cache_.begin();
  // Evicts from the back, the least recently used end. Only the cache's share is given up; an
  // operation holding the Descriptor keeps it open. The raw pointers stay valid because
  // dropIfUnusedLocked uncaches an inode before letting it go.
  while (cache_.size() > descriptorCacheSize_) {
    ServedInode* oldest = cache_.back();
    cache_.pop_back();
    oldest->cached.reset();
  }
  return opened;
}

// Finds a path descriptor for the inode. Under the lock it climbs the parents to the nearest one
// with a descriptor, at the latest the root; then, without the lock, it opens its way down. For
// a/b/c with only a cached, the steps are c and b: b is opened in a, then c in b.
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
      if (!node->parent) {
        // Its last known name was removed through the service; the descriptor held since then
        // still reaches the object.
        if (node->kept) {
          at = node->kept;
          break;
        }
        unplaced = node;
        break;
      }
      steps.emplace_back(node, node->name);
      node = node->parent;
    }
  }
  if (!at) {
    // No known name: only an open handle still reaches the object.
    at = throughHandle(unplaced);
    if (!at) throw ServiceFailure(darwin::kESTALE);
  }
  // The steps were collected from the bottom up, hence the reverse order. Each open checks the
  // identity and caches the result, so the next request nearby starts lower down.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) at = open(step->first, at, step->second);
  return at;
}

// Opens one step of a path, as a link itself where it is one. When the name no longer leads to the
// object, an open handle may still do so.
Descriptor NodeTable::open(const std::shared_ptr<ServedInode>& inode, const Descriptor& at, const std::string& name) {
  const int fd = openObject(*inode, at->get(), name, O_PATH | O_NOFOLLOW);
  if (fd >= 0) {
    auto opened = std::make_shared<PathDescriptor>(fd);
    std::lock_guard lock(mutex_);
    return keepLocked(inode, std::move(opened));
  }
  // Saved because throughHandle makes system calls of its own; the client should get the reason
  // the name failed.
  const int failure = errno;
  if (auto reached = throughHandle(inode)) return reached;
  failReaching(failure);
}

// Reaches an object through a handle some client has open on it, or answers nullptr so that the
// caller reports its own error.
Descriptor NodeTable::throughHandle(const std::shared_ptr<ServedInode>& inode) {
  // The handle is held while its descriptor is reopened, so the number cannot be reused.
  std::shared_ptr<FileHandle> file;
  std::shared_ptr<DirectoryHandle> directory;
  {
    std::lock_guard lock(mutex_);
    // Pins count open handles, so this spares the search through both handle maps when there is
    // nothing to find.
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
  const int fd = openObject(*inode, AT_FDCWD, "/proc/self/fd/" + std::to_string(handleFd), O_PATH);
  if (fd < 0) return nullptr;
  auto opened = std::make_shared<PathDescriptor>(fd);
  std::lock_guard lock(mutex_);
  return keepLocked(inode, std::move(opened));
}

// Gives a place at which the attributes can be read with as few opens as possible: the inode's own
// cached descriptor, or the parent's with a name. When a name is returned, the object behind it
// has not been checked, so the caller has to compare what it finds using isObject.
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
  // Without a parent, the kept descriptor or an open handle is left, and descriptor throws ESTALE
  // if there is neither. Otherwise the parent is opened and not the inode, so siblings can share
  // one descriptor.
  if (!parent) return NodeLocation{descriptor(inode), {}};
  return NodeLocation{descriptor(parent), std::move(name)};
}

// Records where an inode was seen, and keeps the parents' child counts in step.
void NodeTable::placeLocked(const std::shared_ptr<ServedInode>& inode, const std::shared_ptr<ServedInode>& parent,
                            const std::string& name) {
  if (inode->parent == parent) {
    inode->name = name;
    return;
  }
  // Reached by its name again: the descriptor kept while it had none may go.
  if (inode->kept) closing_.push_back(std::move(inode->kept));
  // Paths recorded earlier may lag behind moves made outside the service; a directory
  // never becomes its own ancestor, it keeps the path it had.
  for (auto up = parent; up; up = up->parent) {
    // If the table has b inside a, and b now turns up as the parent of a, linking them would make
    // a loop that descriptor would climb without end.
    if (up == inode) return;
  }
  auto previous = std::move(inode->parent);
  inode->parent = parent;
  inode->name = name;
  // The new parent is counted before the old one is dropped, because dropping can climb to the new
  // parent. Moving p/q/x to p/x takes p from 1 child to 2; q then goes and p is back at 1, where
  // it would otherwise have reached 0 and been dropped too.
  ++parent->children;
  if (previous) {
    --previous->children;
    dropIfUnusedLocked(std::move(previous));
  }
}

// Takes the inode's name and parent away but does not drop the inode itself, which the callers go
// on using; just the old parent may go.
void NodeTable::unplaceLocked(const std::shared_ptr<ServedInode>& inode) {
  auto previous = std::move(inode->parent);
  inode->parent.reset();
  inode->name.clear();
  if (previous) {
    --previous->children;
    dropIfUnusedLocked(std::move(previous));
  }
}

// Separates a number from an identity that now belongs to another object. The inode stays in
// inodes_ while it is held, so clients can still give back their references to it. The iterator is
// used up.
void NodeTable::retireLocked(std::map<std::pair<dev_t, ino_t>, uint64_t>::iterator known) {
  auto inode = inodes_.at(known->second);
  byIdentity_.erase(known);
  unplaceLocked(inode);
  ++stateVersion_;
}

// Hands out one lookup reference to the object seen as `name` in `parent`. A known object keeps
// its number, a remembered one gets its old number back, and others get a new one. An origin other
// than `found` rules out both kinds of reuse, so the same identity is then taken for an earlier
// object's.
std::shared_ptr<ServedInode> NodeTable::reference(const std::shared_ptr<ServedInode>& parent, const std::string& name,
                                                  const struct statx& st, ClientId client, Origin origin) {
  const auto type = typeOf(st.stx_mode);
  if (!type) throw ServiceFailure(darwin::kENOENT);
  const auto identity = identityOf(st);
  std::vector<std::shared_ptr<PathDescriptor>> closing;  // closed after the lock
  std::lock_guard lock(mutex_);
  auto handOut = [&](const std::shared_ptr<ServedInode>& inode) {
    // The client's count and the inode's rise together; forget and releaseClient take from both.
    ++clients_[client].lookups[inode->number];
    closing.swap(closing_);
    return inode;
  };
  // A parent given back meanwhile cannot hold a path any more.
  if (!holdsLocked(parent)) throw ServiceFailure(darwin::kESTALE);
  if (auto known = byIdentity_.find(identity); known != byIdentity_.end()) {
    auto inode = inodes_.at(known->second);
    if (inode->type == *type && origin == Origin::found) {
      ++inode->lookups;
      placeLocked(inode, parent, name);
      return handOut(inode);
    }
    // The object the table knew is gone (removed outside the service) and the file system
    // gave its number to this one: a new inode, and the old one keeps no path. Taking the
    // old one would give the client's cached names of it the new object's contents.
    retireLocked(known);
  }
  std::shared_ptr<ServedInode> inode;
  ++stateVersion_;
  if (auto dropped = remembered_.find(identity); dropped != remembered_.end()) {
    // The type must agree as well, for the same reason as above: a different kind shows that the
    // inode number was reused.
    if (dropped->second.type == *type && origin == Origin::found) {
      inode = std::make_shared<ServedInode>(dropped->second.number, dropped->second.generation, identity.first,
                                            identity.second, *type);
    }
    unrememberLocked(identity);
  }
  if (!inode) {
    inode = std::make_shared<ServedInode>(nextInode_++, nextGeneration_++, identity.first, identity.second, *type);
  }
  inode->lookups = 1;
  inodes_.emplace(inode->number, inode);
  byIdentity_.emplace(identity, inode->number);
  placeLocked(inode, parent, name);
  return handOut(inode);
}

// Moves a known object to its new name after a rename. An object without a number needs nothing,
// as its next lookup records the place.
void NodeTable::renamed(const std::shared_ptr<ServedInode>& parent, const std::string& name, const struct statx& st) {
  std::vector<std::shared_ptr<PathDescriptor>> closing;
  std::lock_guard lock(mutex_);
  auto known = byIdentity_.find(identityOf(st));
  if (known == byIdentity_.end() || !holdsLocked(parent)) return;
  placeLocked(inodes_.at(known->second), parent, name);
  ++stateVersion_;
  closing.swap(closing_);
}

// To be called while the name still exists; the result goes to removed. Once the last name is gone
// there is no path left by which to open the object.
std::shared_ptr<PathDescriptor> NodeTable::holdBeforeRemoval(const std::shared_ptr<ServedInode>& parent,
                                                             const Descriptor& at, const std::string& name,
                                                             const struct statx& st) {
  std::shared_ptr<ServedInode> inode;
  {
    std::lock_guard lock(mutex_);
    auto known = byIdentity_.find(identityOf(st));
    if (known == byIdentity_.end()) return nullptr;
    inode = inodes_.at(known->second);
    // The table knows the object by another name, such as a second hard link, and that path
    // survives the removal.
    if (inode->parent != parent || inode->name != name) return nullptr;
  }
  const int fd = openObject(*inode, at->get(), name, O_PATH | O_NOFOLLOW);
  return fd < 0 ? nullptr : std::make_shared<PathDescriptor>(fd);
}

void NodeTable::removed(const std::shared_ptr<ServedInode>& parent, const std::string& name, const struct statx& st,
                        std::shared_ptr<PathDescriptor> kept) {
  std::vector<std::shared_ptr<PathDescriptor>> closing{std::move(kept)};  // unless kept below
  std::lock_guard lock(mutex_);
  // `st` has to date from before the removal: a link count of 1 means that the name removed was
  // the last, while 2 leaves one. Directories are judged by type, since their link count does not
  // count names.
  const bool lastName = (st.stx_mode & S_IFMT) == S_IFDIR || st.stx_nlink <= 1;
  if (lastName) unrememberLocked(identityOf(st));
  ++stateVersion_;
  auto known = byIdentity_.find(identityOf(st));
  if (known == byIdentity_.end()) return;
  auto inode = inodes_.at(known->second);
  // When a different hard link was removed, the recorded place still leads to the object and
  // stays.
  if (inode->parent == parent && inode->name == name) {
    // This may drop the old parent and erase its entry in byIdentity_. `known` stays valid, as
    // erasing from a std::map leaves iterators to other entries alone.
    unplaceLocked(inode);
    // Without a name, the kept descriptor is how the client's references reach it.
    if (holdsLocked(inode) && closing.front()) inode->kept = std::move(closing.front());
  }
  // Its last name gone, the object lives on only through open descriptors; its number may
  // go to a new object once they close, which must not be taken for this one.
  if (lastName) byIdentity_.erase(known);
  // Appended instead of swapped: `closing` may still hold the descriptor passed in, and a swap
  // would leave that one waiting in closing_.
  closing.insert(closing.end(), std::make_move_iterator(closing_.begin()), std::make_move_iterator(closing_.end()));
  closing_.clear();
}

// Gives back references in two passes: the first checks the batch and adds up the counts by inode,
// the second applies them. A refused batch thus changes nothing.
void NodeTable::forget(const std::vector<std::pair<uint64_t, uint64_t>>& forgets, ClientId client) {
  // Declared before the lock and so destroyed after it: the descriptors are closed once mutex_ is
  // free.
  std::vector<std::shared_ptr<PathDescriptor>> closing;
  std::lock_guard lock(mutex_);
  // Check the whole batch first (the same inode may appear more than once).
  auto holder = clients_.find(client);
  std::map<uint64_t, uint64_t> totals;
  for (const auto& [number, n] : forgets) {
    // A number of an earlier process: the client may give back references that process
    // handed out, which this one never did; only what it holds here is dropped.
    const bool inherited = number < inheritedBelow_;
    auto it = inodes_.find(number);
    if (it == inodes_.end()) {
      if (inherited) continue;
      throw ServiceFailure(darwin::kESTALE);
    }
    uint64_t held = 0;
    if (holder != clients_.end()) {
      auto references = holder->second.lookups.find(number);
      if (references != holder->second.lookups.end()) held = references->second;
    }
    uint64_t& total = totals[number];
    // Written as a subtraction so that large counts cannot overflow. With 5 held, entries of 3 and
    // 2 bring the total to 5; a further 1 fails because 5 > 5 - 1. For an inherited number the
    // total is cut to the 5 held instead.
    if (n > held || total > held - n) {
      if (!inherited) throw ServiceFailure(darwin::kEINVAL);
      total = held;
      continue;
    }
    total += n;
  }
  for (const auto& [number, n] : totals) {
    // Also guards the next line: a total above 0 means that the client had references, so `holder`
    // is a real entry.
    if (n == 0) continue;
    auto references = holder->second.lookups.find(number);
    // Entries at zero are removed so that empty() can tell when the client holds nothing more.
    if ((references->second -= n) == 0) holder->second.lookups.erase(references);
    auto it = inodes_.find(number);
    if (it == inodes_.end()) continue;  // dropped with an earlier entry's last child
    it->second->lookups -= n;
    dropIfUnusedLocked(it->second);
  }
  if (holder != clients_.end() && holder->second.empty()) clients_.erase(holder);
  closing.swap(closing_);
}

void NodeTable::releaseClient(ClientId client) {
  // Closed after the lock: the last close of a removed file frees its blocks.
  std::vector<std::shared_ptr<FileHandle>> files;
  std::vector<std::shared_ptr<DirectoryHandle>> directories;
  std::vector<std::shared_ptr<PathDescriptor>> closing;
  std::lock_guard lock(mutex_);
  auto holder = clients_.find(client);
  if (holder == clients_.end()) return;
  // Moved out, and the client's entry erased, before anything is released; the loops then work on
  // a list that nothing else changes.
  const ClientHoldings holdings = std::move(holder->second);
  clients_.erase(holder);
  for (const uint64_t number : holdings.files) {
    auto it = files_.find(number);
    if (it == files_.end()) continue;
    // The local list keeps the handle alive past the erase, so its inode can still be unpinned. A
    // request that is using the handle has its own share, and the descriptor stays open until that
    // ends.
    files.push_back(std::move(it->second));
    files_.erase(it);
    unpinLocked(files.back()->inode);
  }
  for (const uint64_t number : holdings.directories) {
    auto it = directories_.find(number);
    if (it == directories_.end()) continue;
    directories.push_back(std::move(it->second));
    directories_.erase(it);
    unpinLocked(directories.back()->inode);
  }
  for (const auto& [number, n] : holdings.lookups) {
    auto it = inodes_.find(number);
    if (it == inodes_.end()) continue;
    // Limited to what the inode has, so the unsigned count cannot wrap below zero.
    it->second->lookups -= std::min(n, it->second->lookups);
    dropIfUnusedLocked(it->second);
  }
  closing.swap(closing_);
}

// Drops an inode that nothing holds, then climbs: with a/b/c where only c was held, dropping c
// leaves b without children, and then a. The parameter is a copy because callers pass the map's
// own pointer, which the erase below destroys.
void NodeTable::dropIfUnusedLocked(std::shared_ptr<ServedInode> inode) {
  // Dropping a child may leave its parent unused in turn.
  while (inode && inode->number != 1 && inode->lookups == 0 && inode->pins == 0 && inode->children == 0 &&
         holdsLocked(inode)) {
    // After a removal or a reuse the identity is gone or belongs to another number. Such an inode
    // is not remembered, or its number could come back for a different object.
    auto identity = byIdentity_.find(std::make_pair(inode->dev, inode->ino));
    if (identity != byIdentity_.end() && identity->second == inode->number) {
      byIdentity_.erase(identity);
      // Done while parent and name are still set, since revive needs both to find the object
      // again.
      rememberLocked(std::make_pair(inode->dev, inode->ino),
                     {inode->number, inode->generation, inode->type, inode->parent ? inode->parent->number : 0,
                      inode->parent ? inode->name : std::string()});
    }
    ++stateVersion_;
    inodes_.erase(inode->number);
    // cache_ holds a plain pointer to the inode, which must be out of the list before the inode is
    // freed.
    uncacheLocked(*inode);
    if (inode->kept) closing_.push_back(std::move(inode->kept));
    auto parent = std::move(inode->parent);
    inode->parent.reset();
    inode->name.clear();
    if (parent) --parent->children;
    inode = std::move(parent);
  }
}

// A pin stands for an open handle and is counted apart from lookup references, so an open file
// stays in the table after the client has forgotten it.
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

// Takes ownership of fd in either case: the handle closes it later, or it is closed here when the
// number is not live. The pin is taken under the same lock that enters the handle, so the inode
// cannot be dropped in between.
uint64_t NodeTable::addFile(int fd, uint64_t number, uint32_t access, ClientId client) {
  std::unique_lock lock(mutex_);
  auto inode = pinLocked(number);
  if (!inode) {
    lock.unlock();
    ::close(fd);
    throw ServiceFailure(darwin::kESTALE);
  }
  const uint64_t handle = nextHandle_++;
  files_.emplace(handle, std::make_shared<FileHandle>(fd, std::move(inode), access, client));
  clients_[client].files.insert(handle);
  return handle;
}

uint64_t NodeTable::addDirectory(int fd, uint64_t number, ClientId client) {
  std::unique_lock lock(mutex_);
  auto inode = pinLocked(number);
  if (!inode) {
    lock.unlock();
    ::close(fd);
    throw ServiceFailure(darwin::kESTALE);
  }
  const uint64_t handle = nextHandle_++;
  directories_.emplace(handle, std::make_shared<DirectoryHandle>(fd, std::move(inode), client));
  clients_[client].directories.insert(handle);
  return handle;
}

// The handle must belong to the inode named with it; a mismatch answers EBADF like an unknown
// handle. The returned share keeps the descriptor open even if the handle is removed while it is
// in use.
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
  std::vector<std::shared_ptr<PathDescriptor>> closing;
  std::lock_guard lock(mutex_);
  auto it = files_.find(handle);
  if (it == files_.end() || it->second->inode->number != inode) throw ServiceFailure(darwin::kEBADF);
  removed = std::move(it->second);
  files_.erase(it);
  // `removed` still supplies the client and the inode after the map entry is gone, which is why it
  // was moved out first.
  unholdLocked(removed->client, handle);
  unpinLocked(removed->inode);
  closing.swap(closing_);
}

void NodeTable::removeDirectory(uint64_t handle, uint64_t inode) {
  std::shared_ptr<DirectoryHandle> removed;
  std::vector<std::shared_ptr<PathDescriptor>> closing;
  std::lock_guard lock(mutex_);
  auto it = directories_.find(handle);
  if (it == directories_.end() || it->second->inode->number != inode) throw ServiceFailure(darwin::kEBADF);
  removed = std::move(it->second);
  directories_.erase(it);
  unholdLocked(removed->client, handle);
  unpinLocked(removed->inode);
  closing.swap(closing_);
}

// Takes a handle off its client's list, and the client's entry with it when nothing is left. A
// client without an entry is passed over.
void NodeTable::unholdLocked(ClientId client, uint64_t handle) {
  auto holder = clients_.find(client);
  if (holder == clients_.end()) return;
  // Handle numbers are never reused, so one set or the other has it.
  holder->second.files.erase(handle);
  holder->second.directories.erase(handle);
  if (holder->second.empty()) clients_.erase(holder);
}

// What one client holds; a client without holdings gets the default counts.
NodeAccounting NodeTable::accounting(ClientId client) const {
  std::lock_guard lock(mutex_);
  NodeAccounting result;
  auto holder = clients_.find(client);
  if (holder == clients_.end()) return result;
  for (const auto& [number, n] : holder->second.lookups) result.lookupReferences += n;
  result.handles = holder->second.files.size();
  result.directoryHandles = holder->second.directories.size();
  return result;
}

NodeAccounting NodeTable::accounting() const {
  std::lock_guard lock(mutex_);
  NodeAccounting result;
  // The inodes' own counts cover the references of all clients, so the clients need not be walked.
  for (const auto& [number, inode] : inodes_) result.lookupReferences += inode->lookups;
  result.handles = files_.size();
  result.directoryHandles = directories_.size();
  return result;
}

// Counts the evictable descriptors. The root's is not in cache_, nor are those kept for removed
// objects.
size_t NodeTable::cachedDescriptors() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

}  // namespace velmora::service
