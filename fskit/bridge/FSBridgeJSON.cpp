#include "fskit/bridge/FSBridgeJSON.h"

#include <charconv>
#include <limits>

#include "fskit/bridge/FSBridgeError.h"

namespace velmora::wirejson {

bool read(Element e, uint64_t& out) { return e.get_uint64().get(out) == simdjson::SUCCESS; }

bool read(Element e, uint32_t& out) {
  uint64_t wide = 0;
  if (!read(e, wide) || wide > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(wide);
  return true;
}

bool read(Element e, int64_t& out) { return e.get_int64().get(out) == simdjson::SUCCESS; }

bool read(Element e, int32_t& out) {
  int64_t wide = 0;
  if (!read(e, wide) || wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  out = static_cast<int32_t>(wide);
  return true;
}

bool read(Element e, bool& out) { return e.get_bool().get(out) == simdjson::SUCCESS; }

bool read(Element e, std::string& out) {
  std::string_view text;
  if (e.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

bool parseDocument(std::string_view json, Element& root) {
  // One parser and one padded copy buffer per thread: parsing allocates only when a
  // document is larger than any this thread has seen.
  thread_local simdjson::dom::parser parser;
  thread_local std::string buffer;
  size_t needed = json.size() + simdjson::SIMDJSON_PADDING;
  if (buffer.size() < needed) buffer.resize(needed);
  std::copy(json.begin(), json.end(), buffer.begin());
  std::fill(buffer.begin() + static_cast<ptrdiff_t>(json.size()), buffer.begin() + static_cast<ptrdiff_t>(needed), '\0');
  return parser.parse(buffer.data(), json.size(), false).get(root) == simdjson::SUCCESS;
}

void Writer::key(std::string_view name) {
  if (out_.back() != '{') out_.push_back(',');
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
}

void Writer::unsignedNumber(uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void Writer::signedNumber(int64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void Writer::string(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const size_t size = value.size();
  size_t i = 0;
  while (i < size) {
    // Copy the longest run that needs neither escaping nor checking in one go.
    size_t run = i;
    while (run < size) {
      unsigned char c = static_cast<unsigned char>(value[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out_.append(value.data() + i, run - i);
    i = run;
    if (i == size) break;

    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default:
          out_.append("\\u00");
          out_.push_back(kHex[c >> 4]);
          out_.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }

    // One multi-byte UTF-8 sequence: the shortest form of a scalar value (no surrogates,
    // nothing above U+10FFFF), complete within the string.
    size_t length;
    uint32_t scalar;
    uint32_t smallest;
    if ((c & 0xE0) == 0xC0) {
      length = 2, scalar = c & 0x1F, smallest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, scalar = c & 0x0F, smallest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, scalar = c & 0x07, smallest = 0x10000;
    } else {
      throw FSBridgeError::invalidRequest();
    }
    if (size - i < length) throw FSBridgeError::invalidRequest();
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(value[i + k]);
      if ((next & 0xC0) != 0x80) throw FSBridgeError::invalidRequest();
      scalar = (scalar << 6) | (next & 0x3F);
    }
    if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
      throw FSBridgeError::invalidRequest();
    }
    out_.append(value.data() + i, length);
    i += length;
  }
  out_.push_back('"');
}

}  // namespace velmora::wirejson
