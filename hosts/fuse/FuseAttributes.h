// FuseAttributes: what the kernel is told about a node: its id, generation and struct stat,
// from the platform's attributes or from the item the volume just refreshed.
//
// Node ids are the service's inode numbers: the volume reports fileID = inode + 1 (the
// platform's numbering, where 2 is the root), so the node id is fileID - 1. `st_blocks` is
// derived from the size, since the volume never reports an allocation size and `du` would
// otherwise show nothing.
//
// `itemSnapshot` reads the volume's item table (the public `VelmoraVolume::state`) so that
// an entry reply after a lookup or creation needs no second request; it answers nothing
// for other volumes, for items the table no longer holds, and for sizes the service did
// not know, and the caller then asks `getAttributes`.
//
// Thread safety: pure functions; itemSnapshot takes the volume's own lock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fskit/FSItemAttributes.h"
#include "platform/fskit/FSVolume.h"

namespace velmora::fuse {

struct NodeSnapshot {
  uint64_t node = 0;
  uint64_t generation = 0;
  struct stat attributes {};
};

// The file-type bits of st_mode for a platform item type (a regular file for any other).
mode_t typeBits(FSItemType type);

// The attributes the host asks the volume for.
FSItemGetAttributesRequest wantedAttributes();

// The platform attributes as the kernel wants them; nothing when the file id is missing
// or not mappable.
std::optional<NodeSnapshot> snapshotOf(const FSItemAttributes& attributes);

// Whether a caller may access a node as access(2) asks (the R_OK, W_OK and X_OK bits of
// `mask`), by the node's mode and owners, as the kernel's own check would: root reads and
// writes anything and executes what has an execute bit or is a directory. `groups` are
// the caller's supplementary groups.
bool accessAllowed(const struct stat& attributes, int mask, uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// The cached state of an item of a VelmoraVolume (see above).
std::optional<NodeSnapshot> itemSnapshot(FSVolume& volume, const std::shared_ptr<FSItem>& item);

}  // namespace velmora::fuse
