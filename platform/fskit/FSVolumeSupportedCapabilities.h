// FSVolumeSupportedCapabilities: what a volume tells the platform it supports.
//
// Value type; every flag starts false.
#pragma once

namespace velmora {

struct FSVolumeSupportedCapabilities {
  enum class CaseFormat { sensitive, insensitive, insensitiveCasePreserving };

  bool supportsSymbolicLinks = false;
  bool supportsHardLinks = false;
  bool supportsPersistentObjectIDs = false;
  bool supports64BitObjectIDs = false;
  bool supportsSparseFiles = false;
  bool supportsZeroRuns = false;
  bool supports2TBFiles = false;
  bool supportsFastStatFS = false;
  bool supportsHiddenFiles = false;
  bool doesNotSupportImmutableFiles = false;
  bool doesNotSupportRootTimes = false;
  bool doesNotSupportSettingFilePermissions = false;
  bool doesNotSupportVolumeSizes = false;
  CaseFormat caseFormat = CaseFormat::sensitive;
};

}  // namespace velmora
