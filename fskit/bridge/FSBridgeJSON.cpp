/*
 * Supplies the scalar readers, the document parser and the text writer on which the record types
 * build. parseDocument fills a per-thread parser, and the readers then copy values out of its
 * tree, so reading must finish before the same thread parses again. Writer appends to one string
 * in call order.
 */
#include "fskit/bridge/FSBridgeJSON.h"

#include <charconv>
#include <limits>

#include "fskit/bridge/FSBridgeError.h"
#include "platform/JSONString.h"

namespace velmora::wirejson {

bool read(Element e, uint64_t& out) { return e.get_uint64().get(out) == simdjson::SUCCESS; }

// Reads at 64 bits and then narrows: 4294967295 passes, 4294967296 is refused and leaves `out`
// unchanged.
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
  // Copies the text, because the view points into parser memory that the next parse reuses.
  out.assign(text);
  return true;
}

bool parseDocument(std::string_view json, Element& root) {
  // One parser and one padded copy buffer per thread: parsing allocates only when a
  // document is larger than any this thread has seen.
  thread_local simdjson::dom::parser parser;
  thread_local std::string buffer;
  // simdjson may read past the end of the text, so the buffer needs this many extra bytes. The
  // `false` passed to parse says they are present and no padded copy is needed.
  size_t needed = json.size() + simdjson::SIMDJSON_PADDING;
  if (buffer.size() < needed) buffer.resize(needed);
  std::copy(json.begin(), json.end(), buffer.begin());
  // Clears what a longer earlier document may have left in the padding.
  std::fill(buffer.begin() + static_cast<ptrdiff_t>(json.size()), buffer.begin() + static_cast<ptrdiff_t>(needed), '\0');
  return parser.parse(buffer.data(), json.size(), false).get(root) == simdjson::SUCCESS;
}

void Writer::key(std::string_view name) {
  // Needs beginObject first, as back() requires a non-empty string. After "{" no comma is added;
  // after a finished member one is.
  if (out_.back() != '{') out_.push_back(',');
  out_.push_back('"');
  out_.append(name);
  out_.append("\":");
}

void Writer::unsignedNumber(uint64_t value) {
  // The longest values, 64-bit maximum and signed minimum, take 20 characters, so to_chars cannot
  // run out of room.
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
  if (!appendJSONString(out_, value)) throw FSBridgeError::invalidRequest();
}

}  // namespace velmora::wirejson
