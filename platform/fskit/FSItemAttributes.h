// FSItemAttributes: the attributes of an item as the platform exchanges them, and the
// platform's get/set attribute requests.
//
// Every attribute is optional: an attribute is "valid" when it is set. The attribute bits
// are the platform's numbering and are used both to ask for attributes (get requests) and
// to report which changes were applied (set requests' consumedAttributes).
//
// Value types. A set request is shared between the platform and the volume that answers
// it (the volume records consumedAttributes), so it is passed as a shared_ptr.
//
//   FSItemGetAttributesRequest want(kFSItemAttributeSize | kFSItemAttributeMode);
//   want.isAttributeWanted(kFSItemAttributeSize);  // true
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>

#include "platform/fskit/FSItem.h"

namespace velmora {

using FSItemAttribute = uint64_t;
inline constexpr FSItemAttribute kFSItemAttributeType = 1;
inline constexpr FSItemAttribute kFSItemAttributeMode = 2;
inline constexpr FSItemAttribute kFSItemAttributeLinkCount = 4;
inline constexpr FSItemAttribute kFSItemAttributeUID = 8;
inline constexpr FSItemAttribute kFSItemAttributeGID = 16;
inline constexpr FSItemAttribute kFSItemAttributeFlags = 32;
inline constexpr FSItemAttribute kFSItemAttributeSize = 64;
inline constexpr FSItemAttribute kFSItemAttributeAllocSize = 128;
inline constexpr FSItemAttribute kFSItemAttributeFileID = 256;
inline constexpr FSItemAttribute kFSItemAttributeParentID = 512;
inline constexpr FSItemAttribute kFSItemAttributeAccessTime = 1024;
inline constexpr FSItemAttribute kFSItemAttributeModifyTime = 2048;
inline constexpr FSItemAttribute kFSItemAttributeChangeTime = 4096;
inline constexpr FSItemAttribute kFSItemAttributeBirthTime = 8192;
inline constexpr FSItemAttribute kFSItemAttributeBackupTime = 16384;
inline constexpr FSItemAttribute kFSItemAttributeAddedTime = 32768;
inline constexpr FSItemAttribute kFSItemAttributeSupportsLimitedXAttrs = 0x10000;
inline constexpr FSItemAttribute kFSItemAttributeInhibitKernelOffloadedIO = 0x20000;

struct FSItemAttributes {
  std::optional<FSItemType> type;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> linkCount;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> flags;
  std::optional<uint64_t> size;
  std::optional<uint64_t> allocSize;
  std::optional<uint64_t> fileID;
  std::optional<uint64_t> parentID;
  std::optional<timespec> accessTime;
  std::optional<timespec> modifyTime;
  std::optional<timespec> changeTime;
  std::optional<timespec> birthTime;
  std::optional<timespec> backupTime;
  std::optional<timespec> addedTime;
  std::optional<bool> supportsLimitedXAttrs;
  std::optional<bool> inhibitKernelOffloadedIO;

  // Whether the attribute of this bit is set (one bit at a time).
  bool isValid(FSItemAttribute attribute) const;
  // The bits of all set attributes.
  FSItemAttribute validAttributes() const;
};

// Which attributes the platform wants in an answer.
class FSItemGetAttributesRequest {
 public:
  FSItemGetAttributesRequest() = default;
  explicit FSItemGetAttributesRequest(FSItemAttribute wanted) : wantedAttributes_(wanted) {}

  FSItemAttribute wantedAttributes() const { return wantedAttributes_; }
  bool isAttributeWanted(FSItemAttribute attribute) const { return (wantedAttributes_ & attribute) != 0; }

 private:
  FSItemAttribute wantedAttributes_ = 0;
};

// The changes the platform asks for: the valid attributes are the ones to change. The
// volume ORs the bits of the changes it applied into consumedAttributes.
struct FSItemSetAttributesRequest : FSItemAttributes {
  FSItemAttribute consumedAttributes = 0;

  bool wasAttributeConsumed(FSItemAttribute attribute) const { return (consumedAttributes & attribute) != 0; }
};

}  // namespace velmora
