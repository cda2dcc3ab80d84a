/*
 * Keeps file names as unchecked raw bytes, and runs a strict UTF-8 scan only when a string form is
 * asked for.
 */
#include "platform/fskit/FSFileName.h"

namespace velmora {

FSFileName::FSFileName(std::string_view text) : bytes_(text.begin(), text.end()) {}

FSFileName FSFileName::fromBytes(std::vector<uint8_t> bytes) {
  FSFileName name;
  name.bytes_ = std::move(bytes);
  return name;
}

std::optional<std::string> FSFileName::string() const {
  std::string text(bytes_.begin(), bytes_.end());
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

bool isValidUTF8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    // C0 and C1 are refused as lead bytes because they could only start overlong two-byte forms,
    // so the range check below needs no length 2 case.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation loop, which would otherwise read past the end of a
    // truncated sequence.
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      auto d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = (code << 6) | (d & 0x3F);
    }
    // E0 80 80 decodes to 0, overlong for three bytes; ED A0 80 decodes to 0xD800, a surrogate.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace velmora
