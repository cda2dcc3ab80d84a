/*
 * Turns what a client sent, a JSON body or a query string, into typed values, and refuses
 * malformed input by throwing EINVAL through invalid(). A JSON body is parsed and searched for
 * repeated keys first; then one pass over its top-level members fills the scalar fields, and the
 * nested attributes and forgets follow. A query string is split at "&" and percent-decoded into a
 * map at construction, while numbers are checked when they are asked for. The JSON parser and its
 * input buffer are kept per thread, so strings are copied out before decode returns.
 */
#include "service/ServiceRequest.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <simdjson.h>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"

namespace velmora::service {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

[[noreturn]] void invalid() { throw ServiceFailure(darwin::kEINVAL); }

// A present, non-null value of `object[key]`.
std::optional<element> member(const object& from, std::string_view key) {
  element value;
  if (from.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  return value;
}

// Only a number written without a fraction or an exponent is an integer here; an unsigned
// value also refuses a sign.
uint64_t unsignedValue(element value, uint64_t maximum) {
  uint64_t number = 0;
  const element_type type = value.type();
  // The type test refuses 1.0 and 1e3, which the parser holds as doubles; get_uint64 then refuses
  // a negative value such as -1.
  if ((type != element_type::INT64 && type != element_type::UINT64) || value.get_uint64().get(number)) invalid();
  // With a maximum of kU32, 4294967296 is refused here, which is what makes the later narrowing to
  // 32 bits lossless.
  if (number > maximum) invalid();
  return number;
}

int64_t signedValue(element value) {
  int64_t number = 0;
  if (value.get_int64().get(number)) invalid();  // a fraction, or past the signed range
  return number;
}

std::string stringValue(element value) {
  std::string_view text;
  if (value.get_string().get(text)) invalid();
  // The view points into the parser's own memory, which the thread's next parse overwrites, so the
  // text must be copied.
  return std::string(text);
}

bool boolValue(element value) {
  bool flag = false;
  if (value.get_bool().get(flag)) invalid();
  return flag;
}

std::optional<uint64_t> unsignedField(const object& from, std::string_view key, uint64_t maximum) {
  const auto value = member(from, key);
  if (!value) return std::nullopt;
  return unsignedValue(*value, maximum);
}

std::optional<int64_t> signedField(const object& from, std::string_view key) {
  const auto value = member(from, key);
  if (!value) return std::nullopt;
  return signedValue(*value);
}

constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();

// A key repeated within one object, at any depth, is refused: a reader that kept the
// first value and one that kept the last would understand the request differently.
void refuseRepeatedKeys(element root) {
  // An explicit list of values still to visit replaces recursion, so deep nesting uses heap rather
  // than call stack.
  std::vector<element> pending{root};
  std::vector<std::string_view> keys;
  while (!pending.empty()) {
    const element current = pending.back();
    pending.pop_back();
    if (current.type() == element_type::ARRAY) {
      for (element child : simdjson::dom::array(current)) pending.push_back(child);
    } else if (current.type() == element_type::OBJECT) {
      // Keys are compared within one object, so the same key in a parent and in its child is no
      // repetition.
      keys.clear();
      for (auto field : object(current)) {
        keys.push_back(field.key);
        pending.push_back(field.value);
      }
      std::sort(keys.begin(), keys.end());
      if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) invalid();
    }
  }
}

// Parses with a parser and a padded copy kept per thread: a request is at most 64 KiB, and
// both are reused by the next request the thread decodes.
element parseStrictly(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(text);
  // simdjson may read past the end of its input, so the copy carries padding. The length passed
  // below excludes it, and false tells the parser not to make a padded copy of its own.
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  element root;
  if (parser.parse(padded.data(), text.size(), false).get(root)) invalid();
  refuseRepeatedKeys(root);
  return root;
}

}  // namespace

ServiceRequest ServiceRequest::decode(std::string_view text) {
  object body;
  if (parseStrictly(text).get_object().get(body)) invalid();
  ServiceRequest request;
  bool versioned = false;
  // One pass over the members the client sent (a request carries a few of the twenty
  // known ones; keys are unique, see refuseRepeatedKeys). A null member counts as absent,
  // and members this version does not know are passed over.
  for (const auto field : body) {
    const element value = field.value;
    // Nulls are skipped before the type checks, so a null "version" leaves versioned false and is
    // refused after the loop.
    if (value.is_null()) continue;
    const std::string_view key = field.key;
    if (key == "version") {
      if (signedValue(value) != 1) invalid();
      versioned = true;
    } else if (key == "op") {
      request.op = stringValue(value);
    } else if (key == "inode") {
      request.inode = unsignedValue(value, kU64);
    } else if (key == "parent") {
      request.parent = unsignedValue(value, kU64);
    } else if (key == "name") {
      request.name = stringValue(value);
    } else if (key == "handle") {
      request.handle = unsignedValue(value, kU64);
    } else if (key == "offset") {
      request.offset = unsignedValue(value, kU64);
    } else if (key == "size") {
      // Unlike offset, size is signed: -1 gets through decoding and is left to the operation to
      // judge.
      request.size = signedValue(value);
    } else if (key == "mode") {
      request.mode = static_cast<uint32_t>(unsignedValue(value, kU32));
    } else if (key == "access") {
      request.access = static_cast<uint32_t>(unsignedValue(value, kU32));
    } else if (key == "old_parent") {
      request.oldParent = unsignedValue(value, kU64);
    } else if (key == "old_name") {
      request.oldName = stringValue(value);
    } else if (key == "new_parent") {
      request.newParent = unsignedValue(value, kU64);
    } else if (key == "new_name") {
      request.newName = stringValue(value);
    } else if (key == "target") {
      request.target = stringValue(value);
    } else if (key == "n") {
      request.n = unsignedValue(value, kU64);
    } else if (key == "require_size") {
      request.requireSize = boolValue(value);
    }
  }
  // Tested after the loop because members may come in any order; an empty op is refused like a
  // missing one.
  if (!versioned || request.op.empty()) invalid();
  // An empty object still sets request.attributes, with no change in it, which differs from
  // leaving the member out.
  if (const auto attributes = member(body, "attributes")) {
    object changesObject;
    if (attributes->get_object().get(changesObject)) invalid();
    ServiceAttributeChanges changes;
    changes.size = unsignedField(changesObject, "size", kU64);
    changes.mode = unsignedField(changesObject, "mode", kU32);
    changes.uid = unsignedField(changesObject, "uid", kU32);
    changes.gid = unsignedField(changesObject, "gid", kU32);
    changes.atimeNS = signedField(changesObject, "atime_ns");
    changes.mtimeNS = signedField(changesObject, "mtime_ns");
    request.attributes = changes;
  }
  if (const auto forgets = member(body, "forgets")) {
    simdjson::dom::array entries;
    if (forgets->get_array().get(entries)) invalid();
    std::vector<std::pair<uint64_t, uint64_t>> list;
    list.reserve(entries.size());
    for (element entry : entries) {
      object forget;
      if (entry.get_object().get(forget)) invalid();
      auto inode = unsignedField(forget, "inode", kU64);
      auto n = unsignedField(forget, "n", kU64);
      // Both numbers are required, and one incomplete entry, such as an inode without n, refuses
      // the whole request.
      if (!inode || !n) invalid();
      list.emplace_back(*inode, *n);
    }
    request.forgets = std::move(list);
  }
  return request;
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
      // Two characters must follow the percent sign: "%4" has size 2, and 0 + 2 >= 2 refuses it
      // before anything past the end is read.
      if (i + 2 >= text.size()) invalid();
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) invalid();
      // "%2F" gives 2 * 16 + 15 = 47, the slash. The result may be any byte, NUL included;
      // validity as UTF-8 is not checked here.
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
  // Without this return an empty query would enter the loop as one empty pair and be refused for
  // lacking "=".
  if (query.empty()) return;
  size_t start = 0;
  // The comparison includes the end so that a trailing "&" is noticed: "a=1&" leaves start at 4,
  // equal to the size, and the empty last pair is refused. For "a=1" start also becomes 4, past
  // the size of 3, and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos || equals == 0) invalid();
    // Keys are matched as sent, without percent-decoding. The split is at the first "=", so a
    // later one belongs to the value.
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
    // Tests for overflow before multiplying. After 1844674407370955161 a final 5 is accepted, as
    // (kU64 - 5) / 10 is that same number; a final 6 lowers the bound by one and is refused.
    if (result > (kU64 - digit) / 10) invalid();
    result = result * 10 + digit;
  }
  return result;
}

const std::string& QueryParameters::text(const std::string& key) const {
  auto it = values_.find(key);
  // A key sent as "k=" is present with an empty value, so text() returns it while number() refuses
  // it. The returned reference lives as long as this object's map.
  if (it == values_.end()) invalid();
  return it->second;
}

// Reads the sequence length from the lead byte, gathers six bits from each following byte, then
// checks the resulting code point. C3 BC gives 3 * 64 + 60 = 252, U+00FC. Empty input is valid.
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
      // A continuation byte without a lead byte (80 to BF), or a byte from F8 up.
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. C0 AF decodes to 0x2F, below
    // 0x80, so it is an overlong form and is refused.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace velmora::service
