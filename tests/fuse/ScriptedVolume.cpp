/*
 * An in-memory tree of nodes keyed by inode number, answering the volume calls a host makes. The
 * host holds items that carry only an inode; a call that works on an item turns it into that
 * number, finds the node under mutex_, changes or copies what it needs, and unlocks before it
 * replies. Replying unlocked matters because the mutex is not recursive: a reply that calls
 * straight back into the volume would otherwise deadlock. Tests seed the tree with addNode and
 * afterwards compare the log, the reference counts and the file contents.
 */
#include "tests/fuse/ScriptedVolume.h"

#include <algorithm>
#include <cstring>

#include "platform/DarwinErrno.h"

namespace velmora::fuse::testing {

// The handle the host holds for a node. It carries the number alone, so a node's data and modes
// outlive the handle and a new one can be made for the same inode.
struct ScriptedVolume::Item final : FSItem {
  explicit Item(uint64_t inode) : inode(inode) {}
  const uint64_t inode;
};

namespace {

// Copies by length rather than up to a terminator, so a zero byte inside a name is kept.
std::string text(const FSFileName& name) { return std::string(name.data().begin(), name.data().end()); }
FSError posix(int code) { return PlatformError::posix(code); }

}  // namespace

// The root takes inode 1, which is why nextInode_ starts at 2. Its parent keeps the default of 1,
// so ".." in the root names the root itself.
ScriptedVolume::ScriptedVolume() : FSVolume(FSVolumeIdentifier{}, FSFileName("scripted")) {
  Node root;
  root.type = FSItemType::directory;
  root.mode = 0755;
  nodes_[1] = root;
  items_[1] = std::make_shared<Item>(1);
}

// Gives the same handle for an inode until reclaimItem erases it; the next request then makes a
// fresh one for the same node.
std::shared_ptr<FSItem> ScriptedVolume::itemFor(uint64_t inode) {
  auto& item = items_[inode];
  if (!item) item = std::make_shared<Item>(inode);
  return item;
}

// Answers 0 for a null item or one of another class, a number that addNode does not hand out. It
// reads only a const field of the item, so it needs no lock.
uint64_t ScriptedVolume::inodeOf(const std::shared_ptr<FSItem>& item) const {
  auto* scripted = dynamic_cast<Item*>(item.get());
  return scripted ? scripted->inode : 0;
}

// Seeds the tree for tests and also does the insertion for the two create calls. The parent must
// exist already, since nodes_[parent] would quietly make a default node for an unknown number. A
// name already in use is pointed at the new inode, while the older node stays in nodes_. No
// reference is counted and nothing is logged here.
uint64_t ScriptedVolume::addNode(uint64_t parent, const std::string& name, FSItemType type, std::string contents) {
  // Taken here, so a caller must not already hold mutex_.
  std::lock_guard guard(mutex_);
  const uint64_t inode = nextInode_++;
  Node node;
  node.type = type;
  node.mode = type == FSItemType::directory ? 0755 : 0644;
  node.parent = parent;
  // A link's contents become its target and its data stays empty; attributesOf picks the size from
  // the matching field.
  if (type == FSItemType::symlink) {
    node.target = contents;
  } else {
    node.data.assign(contents.begin(), contents.end());
  }
  nodes_[inode] = node;
  nodes_[parent].children[name] = inode;
  return inode;
}

void ScriptedVolume::limitWrites(size_t bytes) {
  std::lock_guard guard(mutex_);
  writeLimit_ = bytes;
}

std::vector<std::string> ScriptedVolume::log() const {
  std::lock_guard guard(mutex_);
  return log_;
}

std::map<uint64_t, int64_t> ScriptedVolume::referencesHeld() const {
  std::lock_guard guard(mutex_);
  std::map<uint64_t, int64_t> held;
  // reclaimItem leaves an entry with count 0 behind, so those are dropped: an empty result means
  // the host holds nothing.
  for (const auto& [inode, count] : references_) {
    if (count != 0) held[inode] = count;
  }
  return held;
}

std::string ScriptedVolume::contents(uint64_t inode) const {
  std::lock_guard guard(mutex_);
  // An inode that was never added makes at() throw std::out_of_range instead of reading as an
  // empty file.
  const auto& data = nodes_.at(inode).data;
  return std::string(data.begin(), data.end());
}

// Takes no lock itself; the caller must hold mutex_.
void ScriptedVolume::note(std::string line) { log_.push_back(std::move(line)); }

// Must run with mutex_ held, and throws for an unknown inode. The change time is fixed, so
// setAttributes does not move it.
FSItemAttributes ScriptedVolume::attributesOf(uint64_t inode) const {
  const Node& node = nodes_.at(inode);
  FSItemAttributes attributes;
  attributes.type = node.type;
  attributes.mode = node.mode;
  attributes.linkCount = node.type == FSItemType::directory ? 2 : 1;
  attributes.uid = node.uid;
  attributes.gid = 0;
  attributes.size = node.type == FSItemType::symlink ? node.target.size() : node.data.size();
  // The reported ID is one above the inode used in the log: the root reports 2. enumerateDirectory
  // adds the same 1, and the two must stay in step.
  attributes.fileID = inode + 1;
  attributes.modifyTime = node.modifyTime;
  attributes.accessTime = node.accessTime;
  attributes.changeTime = timespec{1000, 0};
  return attributes;
}

FSStatFSResult ScriptedVolume::volumeStatistics() const {
  FSStatFSResult result("scripted");
  // Free and available blocks differ, so a host that mixed them up would show a wrong number.
  result.totalBlocks = 1000;
  result.freeBlocks = 500;
  result.availableBlocks = 400;
  return result;
}

// A hit counts one reference for the host in the same locked section as the search. A miss is
// logged and answered with ENOENT, and leaves the counts alone.
void ScriptedVolume::lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory, ItemNameReply reply) {
  std::unique_lock lock(mutex_);
  auto& children = nodes_.at(inodeOf(directory)).children;
  auto found = children.find(text(name));
  if (found == children.end()) {
    note("lookup missing " + text(name));
    lock.unlock();
    return reply(nullptr, std::nullopt, posix(darwin::kENOENT));
  }
  note("lookup " + text(name));
  ++references_[found->second];
  // The handle is copied out before unlocking, because another thread could erase the directory
  // entry behind `found` afterwards.
  auto item = itemFor(found->second);
  lock.unlock();
  reply(item, name, std::nullopt);
}

// The request is ignored: the reply carries the full set of attributes whatever was asked for.
void ScriptedVolume::getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item,
                                   AttributesReply reply) {
  std::unique_lock lock(mutex_);
  auto attributes = attributesOf(inodeOf(item));
  lock.unlock();
  reply(attributes, std::nullopt);
}

// Applies the attributes present in the request and marks each one taken in consumedAttributes,
// which is how the host learns what really changed. Bits already set by the caller stay set.
void ScriptedVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, std::shared_ptr<FSItem> item,
                                   AttributesReply reply) {
  std::unique_lock lock(mutex_);
  const uint64_t inode = inodeOf(item);
  Node& node = nodes_.at(inode);
  if (request->mode) {
    // Checked before anything is changed, so a refused request leaves the node as it was, even if
    // it also carried a size. A mode of 010000 is refused and 07777 is accepted.
    if (*request->mode > 07777) {
      lock.unlock();
      return reply(std::nullopt, posix(darwin::kENOTSUP));
    }
    node.mode = *request->mode;
    request->consumedAttributes |= kFSItemAttributeMode;
  }
  if (request->size) {
    // Growing the file fills the new part with zeros; shrinking it drops the tail.
    node.data.resize(*request->size);
    request->consumedAttributes |= kFSItemAttributeSize;
  }
  if (request->uid) {
    node.uid = *request->uid;
    request->consumedAttributes |= kFSItemAttributeUID;
  }
  // Groups are left alone without saying so: the host must not report them as changed.
  if (request->accessTime) {
    node.accessTime = *request->accessTime;
    request->consumedAttributes |= kFSItemAttributeAccessTime;
  }
  if (request->modifyTime) {
    node.modifyTime = *request->modifyTime;
    request->consumedAttributes |= kFSItemAttributeModifyTime;
  }
  // The second number is the consumed mask in decimal, including bits set before the call.
  note("setattr " + std::to_string(inode) + " " + std::to_string(request->consumedAttributes));
  auto attributes = attributesOf(inode);
  lock.unlock();
  reply(attributes, std::nullopt);
}

void ScriptedVolume::reclaimItem(std::shared_ptr<FSItem> item, ErrorReply reply) {
  std::unique_lock lock(mutex_);
  const uint64_t inode = inodeOf(item);
  // One reclaim gives back all references at once: after three lookups the count goes from 3 to 0,
  // not to 2. The node itself stays in nodes_.
  references_[inode] = 0;
  items_.erase(inode);
  note("reclaim " + std::to_string(inode));
  lock.unlock();
  reply(std::nullopt);
}

void ScriptedVolume::readSymbolicLink(std::shared_ptr<FSItem> item, NameReply reply) {
  std::unique_lock lock(mutex_);
  // A node that is not a link has an empty target, so it is answered with an empty name and not
  // with an error.
  FSFileName target(nodes_.at(inodeOf(item)).target);
  lock.unlock();
  reply(target, std::nullopt);
}

void ScriptedVolume::createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem> directory,
                                std::shared_ptr<FSItemSetAttributesRequest> attributes, ItemNameReply reply) {
  // addNode locks mutex_ itself, so it has to finish before the lock below is taken.
  const uint64_t inode = addNode(inodeOf(directory), text(name), type);
  std::unique_lock lock(mutex_);
  Node& node = nodes_.at(inode);
  // Only the mode is taken from the requested attributes; the others are neither applied nor
  // marked as consumed.
  if (attributes && attributes->mode) node.mode = *attributes->mode;
  if (type == FSItemType::file) node.openModes = kFSOpenModeRead | kFSOpenModeWrite;  // the creation's handle
  // The created item goes to the host just as a looked-up one does, so it counts as a reference
  // too.
  ++references_[inode];
  note("create " + std::to_string(inode));
  auto item = itemFor(inode);
  lock.unlock();
  reply(item, name, std::nullopt);
}

void ScriptedVolume::createSymbolicLink(const FSFileName& name, std::shared_ptr<FSItem> directory,
                                        std::shared_ptr<FSItemSetAttributesRequest>, const FSFileName& linkContents,
                                        ItemNameReply reply) {
  // The requested attributes are ignored, so a link keeps the 0644 mode from addNode. Unlike
  // createItem, this call leaves no log line.
  const uint64_t inode = addNode(inodeOf(directory), text(name), FSItemType::symlink, text(linkContents));
  std::unique_lock lock(mutex_);
  ++references_[inode];
  auto item = itemFor(inode);
  lock.unlock();
  reply(item, name, std::nullopt);
}

void ScriptedVolume::removeItem(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                                ErrorReply reply) {
  std::unique_lock lock(mutex_);
  // Only the name goes. The node stays, so an item still held can be read and written after its
  // removal. A name that is not there is no error.
  nodes_.at(inodeOf(directory)).children.erase(text(name));
  note("remove " + std::to_string(inodeOf(item)) + " " + text(name));
  lock.unlock();
  reply(std::nullopt);
}

void ScriptedVolume::renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                                const FSFileName& sourceName, const FSFileName& destinationName,
                                std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                                NameReply reply) {
  std::unique_lock lock(mutex_);
  const uint64_t inode = inodeOf(item);
  // The old name is erased before the new one is set. In the other order, renaming an entry to its
  // own name would delete it.
  nodes_.at(inodeOf(sourceDirectory)).children.erase(text(sourceName));
  nodes_.at(inodeOf(destinationDirectory)).children[text(destinationName)] = inode;
  note("rename " + std::to_string(inode) + " over " + std::to_string(overItem ? inodeOf(overItem) : 0));
  lock.unlock();
  reply(destinationName, std::nullopt);
}

// Copies the listing under the lock, then packs it unlocked, since the packer is the host's code.
// A cookie is the index to resume from: with children "a" and "b" and no attributes, "a" has index
// 2 and cookie 3. If the packer refuses "a", the last cookie taken is 2, and the next call starts
// at "a" again.
void ScriptedVolume::enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                        FSDirectoryVerifier verifier,
                                        std::optional<FSItemGetAttributesRequest> withAttributes,
                                        std::shared_ptr<FSDirectoryEntryPacker> packer, VerifierReply reply) {
  std::unique_lock lock(mutex_);
  const uint64_t inode = inodeOf(directory);
  const Node& node = nodes_.at(inode);
  note("enumerate " + std::to_string(cookie) + " " + std::to_string(verifier));
  // As the volume does: asked without attributes the listing starts with "." and "..";
  // asked with them it holds the children only, each with its attributes. Cookies: i + 1
  // after the i-th entry.
  struct Entry {
    std::string name;
    FSItemType type;
    uint64_t inode;
    std::optional<FSItemAttributes> attributes;
  };
  std::vector<Entry> entries;
  if (!withAttributes) {
    entries.push_back({".", FSItemType::directory, inode, std::nullopt});
    entries.push_back({"..", FSItemType::directory, node.parent, std::nullopt});
  }
  for (const auto& [name, child] : node.children) {
    entries.push_back({name, nodes_.at(child).type, child,
                       withAttributes ? std::optional<FSItemAttributes>(attributesOf(child)) : std::nullopt});
  }
  lock.unlock();
  // A cookie at or past the end packs nothing and still succeeds, which is how a listing ends.
  for (size_t i = cookie; i < entries.size(); ++i) {
    const FSItemAttributes* attributes = entries[i].attributes ? &*entries[i].attributes : nullptr;
    if (!packer->packEntry(FSFileName(entries[i].name), entries[i].type, entries[i].inode + 1, i + 1, attributes)) {
      break;
    }
  }
  reply(77, std::nullopt);
}

void ScriptedVolume::openItem(std::shared_ptr<FSItem> item, FSOpenModes modes, ErrorReply reply) {
  std::unique_lock lock(mutex_);
  const uint64_t inode = inodeOf(item);
  // Modes add up over several opens: read, then write, leaves both.
  nodes_.at(inode).openModes |= modes;
  note("open " + std::to_string(inode) + " " + std::to_string(modes));
  lock.unlock();
  reply(std::nullopt);
}

void ScriptedVolume::closeItem(std::shared_ptr<FSItem> item, FSOpenModes keepingModes, ErrorReply reply) {
  std::unique_lock lock(mutex_);
  const uint64_t inode = inodeOf(item);
  // Replaces the modes instead of clearing some, so keepingModes is what remains open and 0 closes
  // the file fully.
  nodes_.at(inode).openModes = keepingModes;
  note("close " + std::to_string(inode) + " " + std::to_string(keepingModes));
  lock.unlock();
  reply(std::nullopt);
}

void ScriptedVolume::read(std::shared_ptr<FSItem> item, off_t offset, size_t length,
                          std::shared_ptr<FSMutableFileDataBuffer> buffer, CountReply reply) {
  std::unique_lock lock(mutex_);
  const auto& data = nodes_.at(inodeOf(item)).data;
  size_t count = 0;
  // A read at or past the end gives 0 bytes without an error, and one that crosses it is cut: 10
  // bytes of data, offset 8 and length 5 give 2. The buffer must have room for `count` bytes.
  if (static_cast<size_t>(offset) < data.size()) {
    count = std::min(length, data.size() - static_cast<size_t>(offset));
    std::memcpy(buffer->mutableBytes(), data.data() + offset, count);
  }
  lock.unlock();
  reply(count, std::nullopt);
}

void ScriptedVolume::write(std::vector<uint8_t> contents, std::shared_ptr<FSItem> item, off_t offset,
                           CountReply reply) {
  std::unique_lock lock(mutex_);
  Node& node = nodes_.at(inodeOf(item));
  if (!(node.openModes & kFSOpenModeWrite)) {
    lock.unlock();
    return reply(0, posix(darwin::kEBADF));
  }
  // The limit holds for each write, not for their sum. With a limit of 4, a write of 10 bytes
  // stores 4 and replies with both the count 4 and EIO.
  const size_t accepted = std::min(contents.size(), writeLimit_);
  // Writing past the end fills the gap with zeros: 2 bytes at offset 5 of a 3-byte file make it 7
  // long.
  if (node.data.size() < offset + accepted) node.data.resize(offset + accepted);
  std::copy_n(contents.begin(), accepted, node.data.begin() + offset);
  const bool cut = accepted < contents.size();
  lock.unlock();
  reply(accepted, cut ? posix(darwin::kEIO) : std::nullopt);
}

void ScriptedVolume::getXattr(const FSFileName& name, std::shared_ptr<FSItem> item, BytesReply reply) {
  std::unique_lock lock(mutex_);
  auto& xattrs = nodes_.at(inodeOf(item)).xattrs;
  auto found = xattrs.find(text(name));
  if (found == xattrs.end()) {
    lock.unlock();
    return reply(std::nullopt, posix(darwin::kENOATTR));
  }
  auto value = found->second;
  lock.unlock();
  reply(value, std::nullopt);
}

void ScriptedVolume::listXattrs(std::shared_ptr<FSItem> item, NamesReply reply) {
  std::unique_lock lock(mutex_);
  std::vector<FSFileName> names;
  for (const auto& [name, value] : nodes_.at(inodeOf(item)).xattrs) names.emplace_back(name);
  lock.unlock();
  reply(names, std::nullopt);
}

void ScriptedVolume::setXattr(const FSFileName& name, std::optional<std::vector<uint8_t>> value,
                              std::shared_ptr<FSItem> item, FSSetXattrPolicy policy, ErrorReply reply) {
  std::unique_lock lock(mutex_);
  const uint64_t inode = inodeOf(item);
  auto& xattrs = nodes_.at(inode).xattrs;
  note("setxattr " + std::to_string(inode) + " " + text(name) + " " + std::to_string(policy));
  // Policy 3 removes the attribute and fails with ENOATTR if there was none; other policies store
  // the value whether or not the name exists. The log line above is written even when the removal
  // fails.
  if (policy == 3) {
    const bool existed = xattrs.erase(text(name)) > 0;
    lock.unlock();
    return reply(existed ? std::nullopt : posix(darwin::kENOATTR));
  }
  // A missing value is stored as an empty one, which getXattr returns as a value and not as
  // ENOATTR.
  xattrs[text(name)] = value.value_or(std::vector<uint8_t>{});
  lock.unlock();
  reply(std::nullopt);
}

}  // namespace velmora::fuse::testing
