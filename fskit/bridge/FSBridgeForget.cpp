/*
 * Converts one forget record between its struct and a JSON object. decode reaches read through the
 * shared parser, and encode reaches put through the shared writer.
 */
#include "fskit/bridge/FSBridgeForget.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

bool read(Element e, FSBridgeForget& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  // Both counts default to 0, so these flags are what tells a missing key from a sent zero. Keys
  // other than the two are skipped.
  bool inode = false, n = false;
  for (auto [key, value] : object) {
    if (key == "inode") {
      if (!read(value, out.inode)) return false;
      inode = true;
    } else if (key == "n") {
      if (!read(value, out.n)) return false;
      n = true;
    }
  }
  return inode && n;
}

void put(Writer& w, const FSBridgeForget& value) {
  w.beginObject();
  member(w, "inode", value.inode);
  member(w, "n", value.n);
  w.endObject();
}

}  // namespace wirejson

std::string FSBridgeForget::encode() const { return wirejson::encodeRecord(*this); }

std::optional<FSBridgeForget> FSBridgeForget::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeForget>(json, [] { return FSBridgeForget{}; });
}

}  // namespace velmora
