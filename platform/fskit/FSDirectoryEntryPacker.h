// FSDirectoryEntryPacker: where a volume puts the entries of a directory enumeration.
//
// The platform provides the packer; the volume offers one entry at a time and stops when
// the packer answers false (no room left for this entry, which is then not taken).
//
// Thread safety: a packer is used by one enumeration at a time.
#pragma once

#include <cstdint>

#include "platform/fskit/FSFileName.h"
#include "platform/fskit/FSItem.h"
#include "platform/fskit/FSItemAttributes.h"

namespace velmora {

class FSDirectoryEntryPacker {
 public:
  virtual ~FSDirectoryEntryPacker() = default;

  // Takes one entry; false when it has no room for it. `attributes` is null when the
  // enumeration was asked without attributes.
  virtual bool packEntry(const FSFileName& name, FSItemType itemType, uint64_t itemID,
                         FSDirectoryCookie nextCookie, const FSItemAttributes* attributes) = 0;
};

}  // namespace velmora
