#include "service/ServiceRequest.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"

namespace velmora::service {

namespace {

using nlohmann::json;

[[noreturn]] void invalid() { throw ServiceFailure(darwin::kEINVAL); }

// A present, non-null value of `object[key]`, or nullptr.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<uint64_t> unsignedField(const json& object, const char* key, uint64_t maximum) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number_unsigned()) invalid();
  const uint64_t number = value->get<uint64_t>();
  if (number > maximum) invalid();
  return number;
}

std::optional<int64_t> signedField(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const uint64_t number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) invalid();
    return static_cast<int64_t>(number);
  }
  if (!value->is_number_integer()) invalid();
  return value->get<int64_t>();
}

std::optional<std::string> stringField(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) invalid();
  return value->get<std::string>();
}

std::optional<bool> boolField(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) invalid();
  return value->get<bool>();
}

constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

// Parses with a callback that refuses a key repeated within one object; the library would
// otherwise keep the last value silently.
json parseStrictly(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  auto callback = [&keys](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (keys.empty() || !keys.back().insert(parsed.get<std::string>()).second) invalid();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), callback);
  } catch (const json::exception&) {
    invalid();
  }
}

}  // namespace

ServiceRequest ServiceRequest::decode(std::string_view text) {
  const json body = parseStrictly(text);
  if (!body.is_object()) invalid();
  try {
    const json* version = member(body, "version");
    if (!version || !version->is_number_integer() || version->get<int64_t>() != 1) invalid();
    ServiceRequest request;
    request.op = stringField(body, "op").value_or("");
    if (request.op.empty()) invalid();
    request.inode = unsignedField(body, "inode", kU64);
    request.parent = unsignedField(body, "parent", kU64);
    request.name = stringField(body, "name");
    request.handle = unsignedField(body, "handle", kU64);
    request.offset = unsignedField(body, "offset", kU64);
    request.size = signedField(body, "size");
    request.mode = unsignedField(body, "mode", kU32);
    request.access = unsignedField(body, "access", kU32);
    request.oldParent = unsignedField(body, "old_parent", kU64);
    request.oldName = stringField(body, "old_name");
    request.newParent = unsignedField(body, "new_parent", kU64);
    request.newName = stringField(body, "new_name");
    request.target = stringField(body, "target");
    request.n = unsignedField(body, "n", kU64);
    request.requireSize = boolField(body, "require_size");
    if (const json* attributes = member(body, "attributes")) {
      if (!attributes->is_object()) invalid();
      ServiceAttributeChanges changes;
      changes.size = unsignedField(*attributes, "size", kU64);
      changes.mode = unsignedField(*attributes, "mode", kU32);
      changes.uid = unsignedField(*attributes, "uid", kU32);
      changes.gid = unsignedField(*attributes, "gid", kU32);
      changes.atimeNS = signedField(*attributes, "atime_ns");
      changes.mtimeNS = signedField(*attributes, "mtime_ns");
      request.attributes = changes;
    }
    if (const json* forgets = member(body, "forgets")) {
      if (!forgets->is_array()) invalid();
      std::vector<std::pair<uint64_t, uint64_t>> list;
      list.reserve(forgets->size());
      for (const json& entry : *forgets) {
        if (!entry.is_object()) invalid();
        auto inode = unsignedField(entry, "inode", kU64);
        auto n = unsignedField(entry, "n", kU64);
        if (!inode || !n) invalid();
        list.emplace_back(*inode, *n);
      }
      request.forgets = std::move(list);
    }
    return request;
  } catch (const json::exception&) {
    invalid();
  }
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) invalid();
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) invalid();
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '+') {
      // A space must be sent encoded; "+" is not a space here and is refused as ambiguous.
      invalid();
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QueryParameters::QueryParameters(std::string_view query, const std::vector<std::string_view>& allowed) {
  if (query.empty()) return;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) invalid();
    const std::string key(pair.substr(0, equals));
    bool known = false;
    for (auto name : allowed) known = known || name == key;
    if (!known) invalid();
    if (!values_.emplace(key, percentDecode(pair.substr(equals + 1))).second) invalid();
    start = end + 1;
  }
}

uint64_t QueryParameters::number(const std::string& key) const {
  const std::string& value = text(key);
  if (value.empty() || value.size() > 20 || (value.size() > 1 && value[0] == '0')) invalid();
  uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') invalid();
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (kU64 - digit) / 10) invalid();
    result = result * 10 + digit;
  }
  return result;
}

const std::string& QueryParameters::text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) invalid();
  return it->second;
}

bool isValidUTF8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t length;
    uint32_t codePoint;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace velmora::service
