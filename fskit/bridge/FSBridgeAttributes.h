// FSBridgeAttributes: the attributes of an item as the service reports them, and FileType.
//
// All keys are required except "size_known", whose absence is distinct from false (the
// service did not say whether the size is exact). Times are signed nanoseconds since 1970.
// "type" is one of "file", "dir", "symlink"; any other text fails the decode.
//
// Value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class FileType { file, dir, symlink };

// "file", "dir", "symlink".
std::string_view rawValue(FileType type);
// The type for its raw value; nothing for any other text.
std::optional<FileType> fileTypeFromRawValue(std::string_view raw);

struct FSBridgeAttributes {
  using FileType = ::velmora::FileType;

  uint64_t size = 0;
  uint32_t nlink = 0;
  uint32_t mode = 0;
  FileType type = FileType::file;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t atimeNS = 0;
  int64_t mtimeNS = 0;
  int64_t ctimeNS = 0;
  int64_t birthtimeNS = 0;
  std::optional<bool> sizeKnown;

  std::string encode() const;
  static std::optional<FSBridgeAttributes> decode(std::string_view json);

  bool operator==(const FSBridgeAttributes&) const = default;
};

}  // namespace velmora
