// Feeds arbitrary bytes to the service's request decoding: the JSON body of "/v1/fs"
// (ServiceRequest::decode) and the query of the raw endpoints (QueryParameters).
//
// The first input byte picks what is decoded: JSON, or the query of one of the raw
// endpoints. Decoding may only refuse with EINVAL. A decoded request, written back as
// JSON with every field it carries, must decode to the same request (the decoder keeps
// nothing it did not read and loses nothing it accepted). Query numbers must be the
// decimal text they came from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"
#include "service/ServiceRequest.h"

using nlohmann::json;
using velmora::service::QueryParameters;
using velmora::service::ServiceFailure;
using velmora::service::ServiceRequest;

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

template <typename T>
void put(json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

json encode(const ServiceRequest& request) {
  json body{{"version", 1}, {"op", request.op}};
  put(body, "inode", request.inode);
  put(body, "parent", request.parent);
  put(body, "name", request.name);
  put(body, "handle", request.handle);
  put(body, "offset", request.offset);
  put(body, "size", request.size);
  put(body, "mode", request.mode);
  put(body, "access", request.access);
  put(body, "old_parent", request.oldParent);
  put(body, "old_name", request.oldName);
  put(body, "new_parent", request.newParent);
  put(body, "new_name", request.newName);
  put(body, "target", request.target);
  put(body, "n", request.n);
  put(body, "require_size", request.requireSize);
  if (request.attributes) {
    json attributes = json::object();
    put(attributes, "size", request.attributes->size);
    put(attributes, "mode", request.attributes->mode);
    put(attributes, "uid", request.attributes->uid);
    put(attributes, "gid", request.attributes->gid);
    put(attributes, "atime_ns", request.attributes->atimeNS);
    put(attributes, "mtime_ns", request.attributes->mtimeNS);
    body["attributes"] = attributes;
  }
  if (request.forgets) {
    json forgets = json::array();
    for (const auto& [inode, n] : *request.forgets) forgets.push_back({{"inode", inode}, {"n", n}});
    body["forgets"] = forgets;
  }
  return body;
}

void decodeJSON(std::string_view text) {
  std::optional<ServiceRequest> request;
  try {
    request = ServiceRequest::decode(text);
  } catch (const ServiceFailure& failure) {
    check(failure.errorNumber() == velmora::darwin::kEINVAL);
    return;
  }
  check(!request->op.empty());
  const ServiceRequest again = ServiceRequest::decode(encode(*request).dump());
  check(again == *request);
}

void decodeQuery(std::string_view query, const std::vector<std::string_view>& allowed) {
  std::optional<QueryParameters> parameters;
  try {
    parameters.emplace(query, allowed);
  } catch (const ServiceFailure& failure) {
    check(failure.errorNumber() == velmora::darwin::kEINVAL);
    return;
  }
  for (auto key : allowed) {
    const std::string name(key);
    if (!parameters->contains(name)) continue;
    const std::string& text = parameters->text(name);
    try {
      check(std::to_string(parameters->number(name)) == text);
    } catch (const ServiceFailure& failure) {
      check(failure.errorNumber() == velmora::darwin::kEINVAL);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      decodeJSON(text);
      break;
    case 1:
      decodeQuery(text, {"inode", "handle", "offset", "size"});
      break;
    case 2:
      decodeQuery(text, {"inode", "handle", "offset"});
      break;
    default:
      decodeQuery(text, {"inode", "name", "policy"});
      break;
  }
  return 0;
}
