// FSBridgeJSON: the JSON plumbing shared by the wire records (not for use outside the bridge).
//
// Decoding goes through simdjson's validating DOM parser: the whole text is checked (UTF-8,
// grammar, no trailing bytes) before a record is read from it, and one parser per thread is
// reused so a directory page costs no parser allocation. Each record's reader walks the
// object's fields once, so unknown keys cost nothing and the last of duplicate keys wins.
// Integers must be JSON integers that fit the field; a fraction or exponent is refused.
// (bench/bridge/DecodeBench.cpp: a 2048-entry page decodes in about 0.65 ms this way against
// about 9 ms for the same strict walk over an nlohmann::json tree.)
//
// Encoding goes through nlohmann::ordered_json, which keeps the declaration order of the
// keys and refuses strings that are not valid UTF-8.
#pragma once

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct FSBridgeAttributeChanges;
struct FSBridgeAttributes;
struct FSBridgeDirectoryEntry;
struct FSBridgeForget;
struct FSBridgeNode;
struct FSBridgeRequest;
struct FSBridgeResponse;
struct FSBridgeStat;

namespace wirejson {

using Element = simdjson::dom::element;
using Json = nlohmann::ordered_json;

// Scalar readers: false when the value has the wrong type or does not fit.
bool read(Element e, uint64_t& out);
bool read(Element e, uint32_t& out);
bool read(Element e, int64_t& out);
bool read(Element e, int32_t& out);
bool read(Element e, bool& out);
bool read(Element e, std::string& out);

// Record readers: false unless the element is an object with every required key valid.
bool read(Element e, FSBridgeAttributeChanges& out);
bool read(Element e, FSBridgeAttributes& out);
bool read(Element e, FSBridgeDirectoryEntry& out);
bool read(Element e, FSBridgeForget& out);
bool read(Element e, FSBridgeNode& out);
bool read(Element e, FSBridgeRequest& out);
bool read(Element e, FSBridgeResponse& out);
bool read(Element e, FSBridgeStat& out);

template <class T>
bool read(Element e, std::vector<T>& out) {
  simdjson::dom::array array;
  if (e.get_array().get(array) != simdjson::SUCCESS) return false;
  out.clear();
  out.reserve(array.size());
  for (Element item : array) {
    if (!read(item, out.emplace_back())) return false;
  }
  return true;
}

// An optional key: null means absent.
template <class T>
bool read(Element e, std::optional<T>& out) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  if (!out) out.emplace();
  if (!read(e, *out)) return false;
  return true;
}

// Parses a whole document with this thread's parser. The root stays valid until the next
// parse on the same thread.
bool parseDocument(std::string_view json, Element& root);

// Parses a document and reads one record (made by `make`) from it; nothing when the text is
// not valid JSON or the record does not read.
template <class T, class Make>
std::optional<T> decodeDocument(std::string_view json, Make make) {
  Element root;
  if (!parseDocument(json, root)) return std::nullopt;
  T value = make();
  if (!read(root, value)) return std::nullopt;
  return value;
}

// Writers of the nested records.
Json toJSON(const FSBridgeAttributeChanges& value);
Json toJSON(const FSBridgeAttributes& value);
Json toJSON(const FSBridgeDirectoryEntry& value);
Json toJSON(const FSBridgeForget& value);
Json toJSON(const FSBridgeNode& value);
Json toJSON(const FSBridgeStat& value);

// Compact text of a value. Throws FSBridgeError::invalidRequest when a string in it is not
// valid UTF-8.
std::string dump(const Json& value);

}  // namespace wirejson
}  // namespace velmora
