/*
 * Converts a request between its struct and a JSON object in which most keys may be missing.
 * decode goes through the shared parser to read, which insists on version and op alone. encode
 * drives the writer itself instead of going through put and encodeRecord, and its key names must
 * stay in step with those that read compares.
 */
#include "fskit/bridge/FSBridgeRequest.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

bool read(Element e, FSBridgeRequest& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  // Only the two required keys have flags. Any other key that is absent leaves its field as the
  // factory in decode made it.
  bool version = false, op = false;
  for (auto [key, value] : object) {
    bool ok = true;
    if (key == "version") ok = read(value, out.version), version = true;
    else if (key == "op") ok = read(value, out.op), op = true;
    else if (key == "inode") ok = read(value, out.inode);
    else if (key == "parent") ok = read(value, out.parent);
    else if (key == "name") ok = read(value, out.name);
    else if (key == "handle") ok = read(value, out.handle);
    else if (key == "offset") ok = read(value, out.offset);
    else if (key == "size") ok = read(value, out.size);
    else if (key == "mode") ok = read(value, out.mode);
    else if (key == "access") ok = read(value, out.access);
    else if (key == "old_parent") ok = read(value, out.oldParent);
    else if (key == "old_name") ok = read(value, out.oldName);
    else if (key == "new_parent") ok = read(value, out.newParent);
    else if (key == "new_name") ok = read(value, out.newName);
    else if (key == "target") ok = read(value, out.target);
    else if (key == "n") ok = read(value, out.n);
    else if (key == "attributes") ok = read(value, out.attributes);
    else if (key == "forgets") ok = read(value, out.forgets);
    else if (key == "require_size") ok = read(value, out.requireSize);
    // A key with a value of the wrong type or range refuses the whole request, even when the key
    // itself may be left out.
    if (!ok) return false;
  }
  return version && op;
}

}  // namespace wirejson

std::string FSBridgeRequest::encode() const {
  using wirejson::member;
  wirejson::Writer w;
  w.beginObject();
  // The order of these calls is the order of the keys in the text. Fields held in a std::optional
  // are skipped when empty, so no null is written for them.
  member(w, "version", version);
  member(w, "op", op);
  member(w, "inode", inode);
  member(w, "parent", parent);
  member(w, "name", name);
  member(w, "handle", handle);
  member(w, "offset", offset);
  member(w, "size", size);
  member(w, "mode", mode);
  member(w, "access", access);
  member(w, "old_parent", oldParent);
  member(w, "old_name", oldName);
  member(w, "new_parent", newParent);
  member(w, "new_name", newName);
  member(w, "target", target);
  member(w, "n", n);
  member(w, "attributes", attributes);
  member(w, "forgets", forgets);
  member(w, "require_size", requireSize);
  w.endObject();
  return w.take();
}

// The factory lets decodeDocument create a request through its constructor argument. A returned
// request has had version and op replaced from the text, since read fails without them.
std::optional<FSBridgeRequest> FSBridgeRequest::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeRequest>(json, [] { return FSBridgeRequest(std::string()); });
}

}  // namespace velmora
