// ServiceRequest: strict decoding of what a client sends to the file service.
//
// `decode` reads the JSON body of a POST to "/v1/fs": an object with "version" 1 and an
// "op" string, and the optional fields of the wire request (snake_case keys). It refuses
// invalid JSON or UTF-8, trailing bytes, a key that appears twice in one object, a value
// of the wrong JSON type, and any number that does not fit its field (fractions and
// exponents included). A null optional value counts as absent; unknown keys are ignored.
// Which fields an operation needs is checked by the operation itself.
//
// `QueryParameters` parses the query of the raw endpoints: "k=v" pairs separated by "&",
// each key at most once and from the endpoint's list, values percent-decoded strictly.
//
// Failures throw ServiceFailure(EINVAL). Value types; `decode` is safe from any thread.
//
//   ServiceRequest request = ServiceRequest::decode(body);
//   uint64_t inode = request.require(request.inode);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"

namespace velmora::service {

struct ServiceAttributeChanges {
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<int64_t> atimeNS;
  std::optional<int64_t> mtimeNS;

  bool operator==(const ServiceAttributeChanges&) const = default;
};

struct ServiceRequest {
  std::string op;
  std::optional<uint64_t> inode;
  std::optional<uint64_t> parent;
  std::optional<std::string> name;
  std::optional<uint64_t> handle;
  std::optional<uint64_t> offset;
  std::optional<int64_t> size;
  std::optional<uint32_t> mode;
  std::optional<uint32_t> access;
  std::optional<uint64_t> oldParent;
  std::optional<std::string> oldName;
  std::optional<uint64_t> newParent;
  std::optional<std::string> newName;
  std::optional<std::string> target;
  std::optional<uint64_t> n;
  std::optional<ServiceAttributeChanges> attributes;
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> forgets;  // (inode, n)
  std::optional<bool> requireSize;

  static ServiceRequest decode(std::string_view json);

  bool operator==(const ServiceRequest&) const = default;

  // The value of a field the operation needs; EINVAL when it is absent.
  template <typename T>
  static const T& require(const std::optional<T>& field) {
    if (!field) throw ServiceFailure(darwin::kEINVAL);
    return *field;
  }
};

class QueryParameters {
 public:
  // Parses `query` (the text after "?", possibly empty); every key must be in `allowed`.
  QueryParameters(std::string_view query, const std::vector<std::string_view>& allowed);

  // Decimal without sign or leading zeros, fitting 64 bits; EINVAL when absent or malformed.
  uint64_t number(const std::string& key) const;
  // The decoded bytes; EINVAL when absent.
  const std::string& text(const std::string& key) const;
  bool contains(const std::string& key) const { return values_.count(key) != 0; }

 private:
  std::map<std::string, std::string> values_;
};

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF): only such names can travel in a JSON string.
bool isValidUTF8(std::string_view bytes);

}  // namespace velmora::service
