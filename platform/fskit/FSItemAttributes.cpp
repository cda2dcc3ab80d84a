/*
 * Derives the mask of valid attributes from the optionals that hold a value, so no stored mask can
 * fall out of step with the fields.
 */
#include "platform/fskit/FSItemAttributes.h"

namespace velmora {

// A stored 0 or false still counts as set. Zero, unknown bits and combined masks such as 66 (mode
// and size) match no case and give false.
bool FSItemAttributes::isValid(FSItemAttribute attribute) const {
  switch (attribute) {
    case kFSItemAttributeType: return type.has_value();
    case kFSItemAttributeMode: return mode.has_value();
    case kFSItemAttributeLinkCount: return linkCount.has_value();
    case kFSItemAttributeUID: return uid.has_value();
    case kFSItemAttributeGID: return gid.has_value();
    case kFSItemAttributeFlags: return flags.has_value();
    case kFSItemAttributeSize: return size.has_value();
    case kFSItemAttributeAllocSize: return allocSize.has_value();
    case kFSItemAttributeFileID: return fileID.has_value();
    case kFSItemAttributeParentID: return parentID.has_value();
    case kFSItemAttributeAccessTime: return accessTime.has_value();
    case kFSItemAttributeModifyTime: return modifyTime.has_value();
    case kFSItemAttributeChangeTime: return changeTime.has_value();
    case kFSItemAttributeBirthTime: return birthTime.has_value();
    case kFSItemAttributeBackupTime: return backupTime.has_value();
    case kFSItemAttributeAddedTime: return addedTime.has_value();
    case kFSItemAttributeSupportsLimitedXAttrs: return supportsLimitedXAttrs.has_value();
    case kFSItemAttributeInhibitKernelOffloadedIO: return inhibitKernelOffloadedIO.has_value();
    default: return false;
  }
}

FSItemAttribute FSItemAttributes::validAttributes() const {
  FSItemAttribute bits = 0;
  // Tests one bit per pass, from 1 up to 0x20000; with only mode and size set the result is 2 | 64
  // = 66. An attribute with a higher bit needs a new bound here and a case in isValid.
  for (FSItemAttribute bit = 1; bit <= kFSItemAttributeInhibitKernelOffloadedIO; bit <<= 1) {
    if (isValid(bit)) bits |= bit;
  }
  return bits;
}

}  // namespace velmora
