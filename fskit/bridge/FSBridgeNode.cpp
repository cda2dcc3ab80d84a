/*
 * Converts a node between its struct and a JSON object. read and put handle the two numbers here
 * and pass the attributes to their own reader and writer, and a directory entry reuses the same
 * pair for its nested node.
 */
#include "fskit/bridge/FSBridgeNode.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

bool read(Element e, FSBridgeNode& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  // All three flags must end up set; without them a missing inode would read as 0. On failure
  // `out` may be partly filled, which decode hides by returning nothing.
  bool inode = false, generation = false, attributes = false;
  for (auto [key, value] : object) {
    bool ok = true;
    if (key == "inode") ok = read(value, out.inode), inode = true;
    else if (key == "generation") ok = read(value, out.generation), generation = true;
    else if (key == "attributes") ok = read(value, out.attributes), attributes = true;
    if (!ok) return false;
  }
  return inode && generation && attributes;
}

void put(Writer& w, const FSBridgeNode& value) {
  w.beginObject();
  member(w, "inode", value.inode);
  member(w, "generation", value.generation);
  member(w, "attributes", value.attributes);
  w.endObject();
}

}  // namespace wirejson

std::string FSBridgeNode::encode() const { return wirejson::encodeRecord(*this); }

std::optional<FSBridgeNode> FSBridgeNode::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeNode>(json, [] { return FSBridgeNode{}; });
}

}  // namespace velmora
