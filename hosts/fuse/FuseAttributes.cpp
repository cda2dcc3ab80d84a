/*
 * Turns volume attributes into the stat data the kernel receives, and decides access from such
 * data. Attributes reported by the platform go through snapshotOf; itemSnapshot builds the same
 * kind from the volume's cached state, sends them through snapshotOf too, and then adds the
 * generation, which snapshotOf leaves at zero.
 */
#include "hosts/fuse/FuseAttributes.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "fskit/volume/VelmoraVolume.h"

namespace velmora::fuse {
namespace {

// The block size the kernel hands to programs that size their buffers by it.
constexpr blksize_t kPreferredBlockSize = 131072;

void setSize(struct stat& st, uint64_t size) {
  st.st_size = static_cast<off_t>(size);
  // Rounds up to 512-byte units without adding to the size first, which could overflow: 1000 bytes
  // give 1 + 1 = 2 blocks, 1024 give 2, 0 gives 0.
  st.st_blocks = static_cast<blkcnt_t>(size / 512 + (size % 512 != 0 ? 1 : 0));
  st.st_blksize = kPreferredBlockSize;
}

}  // namespace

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

FSItemGetAttributesRequest wantedAttributes() {
  return FSItemGetAttributesRequest(kFSItemAttributeType | kFSItemAttributeMode | kFSItemAttributeLinkCount |
                                    kFSItemAttributeUID | kFSItemAttributeGID | kFSItemAttributeSize |
                                    kFSItemAttributeFileID | kFSItemAttributeAccessTime |
                                    kFSItemAttributeModifyTime | kFSItemAttributeChangeTime);
}

std::optional<NodeSnapshot> snapshotOf(const FSItemAttributes& attributes) {
  // The root's 2 becomes node 1, the root id FUSE expects; 1 would become node 0 and 0 would wrap
  // around.
  if (!attributes.fileID || *attributes.fileID < 2 || *attributes.fileID == std::numeric_limits<uint64_t>::max()) {
    return std::nullopt;
  }
  NodeSnapshot snapshot;
  snapshot.node = *attributes.fileID - 1;
  struct stat& st = snapshot.attributes;
  st.st_ino = snapshot.node;
  // The mask keeps permission, set-id and sticky bits, so type bits in the reported mode cannot
  // mix with those of typeBits.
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
  try {
    const ItemState state = velmora->state(item);
    if (state.attributes.sizeKnown == false || !state.item) return std::nullopt;
    // The same conversion the volume's own attribute answers use.
    auto snapshot = snapshotOf(VelmoraVolume::makeAttributes(state.attributes, state.item->inode(), state.parent,
                                                              wantedAttributes(), state.removed));
    if (snapshot) snapshot->generation = state.item->generation();
    return snapshot;
  } catch (...) {
    return std::nullopt;
  }
}

bool accessAllowed(const struct stat& attributes, int mask, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // F_OK is 0, so a pure existence check leaves nothing wanted and passes for every caller.
  const int wanted = mask & (R_OK | W_OK | X_OK);
  const mode_t mode = attributes.st_mode;
  if (uid == 0) {
    return (wanted & X_OK) == 0 || S_ISDIR(mode) || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  }
  int shift = 0;  // the "other" bits
  // The first class that matches decides alone: with mode 0077 the owner gets shift 6, is granted
  // 0 and is refused, whatever group and others may do.
  if (uid == attributes.st_uid) {
    shift = 6;
  } else if (gid == attributes.st_gid ||
             std::find(groups.begin(), groups.end(), attributes.st_gid) != groups.end()) {
    shift = 3;
  }
  // Mode 0640 with shift 3 grants 4: R_OK (4) passes, W_OK (2) remains after the mask and is
  // refused.
  const int granted = static_cast<int>((mode >> shift) & 7);
  return (wanted & ~granted) == 0;
}

}  // namespace velmora::fuse
