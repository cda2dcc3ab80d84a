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
// Encoding is a small writer of our own that keeps the declaration order of the keys and
// refuses strings that are not valid UTF-8; it writes a 2048-entry page several times faster
// than building an nlohmann::ordered_json tree and dumping it (bench/bridge/DecodeBench.cpp).
#pragma once

#include <simdjson.h>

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

// A compact JSON text writer. Keys are the records' own ASCII constants and are written as
// they are; string values are escaped and must be valid UTF-8 (otherwise
// FSBridgeError::invalidRequest is thrown, as a request that cannot be encoded must not be sent).
class Writer {
 public:
  Writer() { out_.reserve(256); }

  void beginObject() { out_.push_back('{'); }
  void endObject() { out_.push_back('}'); }
  void beginArray() { out_.push_back('['); }
  void endArray() { out_.push_back(']'); }
  // Starts a member of the object being written.
  void key(std::string_view name);
  // Starts the next element of the array being written.
  void element() {
    if (out_.back() != '[') out_.push_back(',');
  }

  void unsignedNumber(uint64_t value);
  void signedNumber(int64_t value);
  void boolean(bool value) { out_.append(value ? "true" : "false"); }
  void string(std::string_view value);

  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

inline void put(Writer& w, uint64_t v) { w.unsignedNumber(v); }
inline void put(Writer& w, uint32_t v) { w.unsignedNumber(v); }
inline void put(Writer& w, int64_t v) { w.signedNumber(v); }
inline void put(Writer& w, int32_t v) { w.signedNumber(v); }
inline void put(Writer& w, bool v) { w.boolean(v); }
inline void put(Writer& w, std::string_view v) { w.string(v); }
void put(Writer& w, const char*) = delete;  // would otherwise be taken as a boolean

// Writers of the nested records.
void put(Writer& w, const FSBridgeAttributeChanges& value);
void put(Writer& w, const FSBridgeAttributes& value);
void put(Writer& w, const FSBridgeDirectoryEntry& value);
void put(Writer& w, const FSBridgeForget& value);
void put(Writer& w, const FSBridgeNode& value);
void put(Writer& w, const FSBridgeStat& value);

template <class T>
void put(Writer& w, const std::vector<T>& values) {
  w.beginArray();
  for (const T& value : values) {
    w.element();
    put(w, value);
  }
  w.endArray();
}

// A required member.
template <class T>
void member(Writer& w, std::string_view name, const T& value) {
  w.key(name);
  put(w, value);
}

// An optional member: written only when it holds a value, never as null.
template <class T>
void member(Writer& w, std::string_view name, const std::optional<T>& value) {
  if (value) member(w, name, *value);
}

// The whole text of one record.
template <class T>
std::string encodeRecord(const T& value) {
  Writer w;
  put(w, value);
  return w.take();
}

}  // namespace wirejson
}  // namespace velmora
