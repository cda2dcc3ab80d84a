#include "fskit/bridge/FSBridgeRequest.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

bool read(Element e, FSBridgeRequest& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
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
    if (!ok) return false;
  }
  return version && op;
}

}  // namespace wirejson

std::string FSBridgeRequest::encode() const {
  wirejson::Json json = wirejson::Json::object();
  json["version"] = version;
  json["op"] = op;
  if (inode) json["inode"] = *inode;
  if (parent) json["parent"] = *parent;
  if (name) json["name"] = *name;
  if (handle) json["handle"] = *handle;
  if (offset) json["offset"] = *offset;
  if (size) json["size"] = *size;
  if (mode) json["mode"] = *mode;
  if (access) json["access"] = *access;
  if (oldParent) json["old_parent"] = *oldParent;
  if (oldName) json["old_name"] = *oldName;
  if (newParent) json["new_parent"] = *newParent;
  if (newName) json["new_name"] = *newName;
  if (target) json["target"] = *target;
  if (n) json["n"] = *n;
  if (attributes) json["attributes"] = wirejson::toJSON(*attributes);
  if (forgets) {
    wirejson::Json list = wirejson::Json::array();
    for (const FSBridgeForget& forget : *forgets) list.push_back(wirejson::toJSON(forget));
    json["forgets"] = std::move(list);
  }
  if (requireSize) json["require_size"] = *requireSize;
  return wirejson::dump(json);
}

std::optional<FSBridgeRequest> FSBridgeRequest::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeRequest>(json, [] { return FSBridgeRequest(std::string()); });
}

}  // namespace velmora
