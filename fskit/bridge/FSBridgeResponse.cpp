/*
 * Maps a service reply to and from JSON, with one key table for reading and one for writing. No
 * code ties the two tables together, so a new field needs a line in both under the same spelling.
 */
#include "fskit/bridge/FSBridgeResponse.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

// Fields are filled as their keys are met, so a false return can leave `out` partly written.
bool read(Element e, FSBridgeResponse& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  bool version = false, errorNumber = false;
  for (auto [key, value] : object) {
    bool ok = true;
    // The comma expression marks the key as seen whatever `ok` says; a refused value still fails
    // the whole read below.
    if (key == "version") ok = read(value, out.version), version = true;
    else if (key == "errno") ok = read(value, out.errorNumber), errorNumber = true;
    else if (key == "node") ok = read(value, out.node);
    else if (key == "handle") ok = read(value, out.handle);
    else if (key == "entries") ok = read(value, out.entries);
    else if (key == "next_offset") ok = read(value, out.nextOffset);
    else if (key == "eof") ok = read(value, out.eof);
    else if (key == "target") ok = read(value, out.target);
    else if (key == "written") ok = read(value, out.written);
    else if (key == "stat") ok = read(value, out.stat);
    else if (key == "xattr_names") ok = read(value, out.xattrNames);
    else if (key == "xattr_missing") ok = read(value, out.xattrMissing);
    if (!ok) return false;
  }
  // Success needs an explicit errno: {"version":1} is refused, while {"version":1,"errno":0}
  // passes.
  return version && errorNumber;
}

}  // namespace wirejson

std::optional<FSBridgeResponse> FSBridgeResponse::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeResponse>(json, [] { return FSBridgeResponse{}; });
}

std::string FSBridgeResponse::encode() const {
  using wirejson::member;
  wirejson::Writer w;
  w.beginObject();
  member(w, "version", version);
  member(w, "errno", errorNumber);
  member(w, "node", node);
  member(w, "handle", handle);
  member(w, "entries", entries);
  member(w, "next_offset", nextOffset);
  member(w, "eof", eof);
  member(w, "target", target);
  member(w, "written", written);
  member(w, "stat", stat);
  member(w, "xattr_names", xattrNames);
  member(w, "xattr_missing", xattrMissing);
  w.endObject();
  return w.take();
}

}  // namespace velmora
