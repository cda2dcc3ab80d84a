// FSItem: the platform's handle for one file-system object, and the small numberings that
// travel with items (item types, open modes, directory cookies and verifiers).
//
// Items are created by the volume and held by the platform, which hands the same objects
// back in later calls; the volume recognises them by identity. FSItem is only a
// polymorphic base: a volume derives its own item type.
//
// Thread safety: an FSItem has no mutable state of its own.
#pragma once

#include <cstdint>
#include <memory>

namespace velmora {

class FSItem {
 public:
  virtual ~FSItem() = default;

 protected:
  FSItem() = default;
  FSItem(const FSItem&) = delete;
  FSItem& operator=(const FSItem&) = delete;
};

// The platform's item-type numbering.
enum class FSItemType : int {
  unknown = 0,
  file = 1,
  directory = 2,
  symlink = 3,
};

// The platform's item identifiers: the parent of the root is 1, the root directory 2.
inline constexpr uint64_t kFSItemIDParentOfRoot = 1;
inline constexpr uint64_t kFSItemIDRootDirectory = 2;

// Open modes granted for an item: a bit set of read (1) and write (2).
using FSOpenModes = uint32_t;
inline constexpr FSOpenModes kFSOpenModeRead = 1;
inline constexpr FSOpenModes kFSOpenModeWrite = 2;

// Directory enumeration position and session token handed back by the platform.
using FSDirectoryCookie = uint64_t;
using FSDirectoryVerifier = uint64_t;

}  // namespace velmora
