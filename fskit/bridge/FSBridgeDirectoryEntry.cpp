/*
 * Converts one directory entry between its struct and a JSON object. decode parses the text and
 * hands the root to read, while encode passes the struct to put; both leave the nested node to the
 * node's own reader and writer.
 */
#include "fskit/bridge/FSBridgeDirectoryEntry.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

bool read(Element e, FSBridgeDirectoryEntry& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  // Presence is tracked apart from the values, because an absent offset would otherwise pass as 0.
  bool name = false, offset = false, node = false;
  for (auto [key, value] : object) {
    bool ok = true;
    if (key == "name") ok = read(value, out.name), name = true;
    else if (key == "offset") ok = read(value, out.offset), offset = true;
    else if (key == "node") ok = read(value, out.node), node = true;
    if (!ok) return false;
  }
  return name && offset && node;
}

// A name that is not valid UTF-8 throws midway, and the partly written text is dropped with the
// writer.
void put(Writer& w, const FSBridgeDirectoryEntry& value) {
  w.beginObject();
  member(w, "name", std::string_view(value.name));
  member(w, "offset", value.offset);
  member(w, "node", value.node);
  w.endObject();
}

}  // namespace wirejson

std::string FSBridgeDirectoryEntry::encode() const { return wirejson::encodeRecord(*this); }

std::optional<FSBridgeDirectoryEntry> FSBridgeDirectoryEntry::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeDirectoryEntry>(json, [] { return FSBridgeDirectoryEntry{}; });
}

}  // namespace velmora
