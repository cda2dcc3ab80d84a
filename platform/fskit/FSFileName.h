// FSFileName: a name in the file system as the platform hands it over: raw bytes, with a
// string form only when the bytes are valid UTF-8.
//
// Value type.
//
//   FSFileName name("a.txt");
//   name.string();  // "a.txt"
//   FSFileName::fromBytes({0xff}).string();  // nothing
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class FSFileName {
 public:
  FSFileName() = default;
  // From text; the bytes are the text's bytes.
  explicit FSFileName(std::string_view text);
  static FSFileName fromBytes(std::vector<uint8_t> bytes);

  const std::vector<uint8_t>& data() const { return bytes_; }
  // The UTF-8 string form; nothing when the bytes are not valid UTF-8.
  std::optional<std::string> string() const;

  bool operator==(const FSFileName&) const = default;

 private:
  std::vector<uint8_t> bytes_;
};

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool isValidUTF8(std::string_view bytes);

}  // namespace velmora
