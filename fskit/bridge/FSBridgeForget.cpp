#include "fskit/bridge/FSBridgeForget.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

bool read(Element e, FSBridgeForget& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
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

Json toJSON(const FSBridgeForget& value) {
  Json json = Json::object();
  json["inode"] = value.inode;
  json["n"] = value.n;
  return json;
}

}  // namespace wirejson

std::string FSBridgeForget::encode() const { return wirejson::dump(wirejson::toJSON(*this)); }

std::optional<FSBridgeForget> FSBridgeForget::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeForget>(json, [] { return FSBridgeForget{}; });
}

}  // namespace velmora
