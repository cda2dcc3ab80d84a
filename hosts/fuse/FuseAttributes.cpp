#include "hosts/fuse/FuseAttributes.h"

#include <cstdint>
#include <limits>

#include "fskit/volume/VelmoraVolume.h"

namespace velmora::fuse {
namespace {

// The block size the kernel hands to programs that size their buffers by it.
constexpr blksize_t kPreferredBlockSize = 131072;

mode_t typeBits(FSItemType type) {
  switch (type) {
    case FSItemType::directory:
      return S_IFDIR;
    case FSItemType::symlink:
      return S_IFLNK;
    default:
      return S_IFREG;
  }
}

timespec fromNanoseconds(int64_t ns) {
  // Floor division, so times before 1970 keep a non-negative nanosecond part.
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return timespec{static_cast<time_t>(seconds), static_cast<long>(rest)};
}

void setSize(struct stat& st, uint64_t size) {
  st.st_size = static_cast<off_t>(size);
  st.st_blocks = static_cast<blkcnt_t>(size / 512 + (size % 512 != 0 ? 1 : 0));
  st.st_blksize = kPreferredBlockSize;
}

}  // namespace

FSItemGetAttributesRequest wantedAttributes() {
  return FSItemGetAttributesRequest(kFSItemAttributeType | kFSItemAttributeMode | kFSItemAttributeLinkCount |
                                    kFSItemAttributeUID | kFSItemAttributeGID | kFSItemAttributeSize |
                                    kFSItemAttributeFileID | kFSItemAttributeAccessTime |
                                    kFSItemAttributeModifyTime | kFSItemAttributeChangeTime);
}

std::optional<NodeSnapshot> snapshotOf(const FSItemAttributes& attributes) {
  if (!attributes.fileID || *attributes.fileID < 2 || *attributes.fileID == std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  NodeSnapshot snapshot;
  snapshot.node = *attributes.fileID - 1;
  struct stat& st = snapshot.attributes;
  st.st_ino = snapshot.node;
  st.st_mode = typeBits(attributes.type.value_or(FSItemType::file)) | (attributes.mode.value_or(0) & 07777);
  st.st_nlink = attributes.linkCount.value_or(1);
  st.st_uid = attributes.uid.value_or(0);
  st.st_gid = attributes.gid.value_or(0);
  setSize(st, attributes.size.value_or(0));
  if (attributes.accessTime) st.st_atim = *attributes.accessTime;
  if (attributes.modifyTime) st.st_mtim = *attributes.modifyTime;
  if (attributes.changeTime) st.st_ctim = *attributes.changeTime;
  return snapshot;
}

std::optional<NodeSnapshot> itemSnapshot(FSVolume& volume, const std::shared_ptr<FSItem>& item) {
  auto* velmora = dynamic_cast<VelmoraVolume*>(&volume);
  if (!velmora || !item) return std::nullopt;
  ItemState state;
  try {
    state = velmora->state(item);
  } catch (...) {
    return std::nullopt;
  }
  const FSBridgeAttributes& a = state.attributes;
  if (a.sizeKnown == false || !state.item) return std::nullopt;
  NodeSnapshot snapshot;
  snapshot.node = state.item->inode();
  snapshot.generation = state.item->generation();
  struct stat& st = snapshot.attributes;
  st.st_ino = snapshot.node;
  // The same reduction the volume applies to its own attribute answers: permission bits
  // only, and link counts as the platform sees them.
  switch (a.type) {
    case FileType::dir:
      st.st_mode = S_IFDIR;
      st.st_nlink = state.removed ? 0 : std::max<uint32_t>(a.nlink, 2);
      break;
    case FileType::symlink:
      st.st_mode = S_IFLNK;
      st.st_nlink = state.removed ? 0 : 1;
      break;
    case FileType::file:
      st.st_mode = S_IFREG;
      st.st_nlink = state.removed ? 0 : 1;
      break;
  }
  st.st_mode |= a.mode & 0777;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  setSize(st, a.size);
  st.st_atim = fromNanoseconds(a.atimeNS);
  st.st_mtim = fromNanoseconds(a.mtimeNS);
  st.st_ctim = fromNanoseconds(a.ctimeNS);
  return snapshot;
}

}  // namespace velmora::fuse
