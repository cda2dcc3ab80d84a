/*
 * Turns the JSON text of a status document into a FinderStatusSnapshot through simdjson's DOM.
 * Both entry points parse the text and hand its root to decodeDocument, which decodes the list
 * record by record and, for each record, the operation nested in it. A value of the wrong type or
 * a missing required field fails the whole document, while unknown keys are skipped. An observer,
 * when given, can refuse the list by its length and then sees each record as soon as it is
 * decoded.
 */
#include "finder/FinderStatusSnapshot.h"

#include <simdjson.h>

namespace velmora {

namespace {

using simdjson::dom::element;

// Each helper answers false when the value has the wrong type; optional ones take null
// as absent.
bool readString(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  // The text lies in the parser's own storage, which the next parse overwrites, so it is copied.
  out.assign(text);
  return true;
}

bool readOptionalString(element value, std::optional<std::string>& out) {
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) {
    out.emplace(text);
    return true;
  }
  // Only null counts as absent; a number or a boolean here is an error.
  if (!value.is_null()) return false;
  out.reset();
  return true;
}

bool readOptionalInteger(element value, std::optional<std::int64_t>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::int64_t number;
  if (value.get_int64().get(number) != simdjson::SUCCESS) return false;  // doubles, > INT64_MAX
  out = number;
  return true;
}

bool decodeOperation(element value, FinderOperationStatus& out) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  bool hasAction = false;
  bool hasStatus = false;
  for (auto field : object) {
    std::string_view key = field.key;
    bool ok = true;
    switch (key.size()) {  // as for repositories: the length picks the candidates
      case 5:
        if (key == "error") ok = readOptionalString(field.value, out.error);
        break;
      case 6:
        if (key == "action") {
          // The flag takes the result of the read, and a failed read ends the decoding below, so a
          // flag once set stays set. When a key is repeated, the last value wins.
          ok = hasAction = readString(field.value, out.action);
        } else if (key == "status") {
          ok = hasStatus = readString(field.value, out.status);
        }
        break;
      case 10:
        if (key == "totalBlobs") {
          ok = readOptionalInteger(field.value, out.totalBlobs);
        } else if (key == "totalBytes") {
          ok = readOptionalInteger(field.value, out.totalBytes);
        }
        break;
      case 14:
        if (key == "completedBlobs") ok = readOptionalInteger(field.value, out.completedBlobs);
        break;
      case 15:
        if (key == "downloadedBytes") ok = readOptionalInteger(field.value, out.downloadedBytes);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return hasAction && hasStatus;
}

bool decodeRepository(element value, FinderRepositoryStatus& out) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  bool hasID = false;
  bool hasState = false;
  bool hasPinned = false;
  for (auto field : object) {
    std::string_view key = field.key;
    bool ok = true;
    // 100,000 repositories per reload: the key's length picks the few candidates.
    switch (key.size()) {
      case 2:
        if (key == "id") ok = hasID = readString(field.value, out.id);
        break;
      case 5:
        if (key == "state") {
          ok = hasState = readString(field.value, out.state);
        } else if (key == "error") {
          ok = readOptionalString(field.value, out.error);
        }
        break;
      case 6:
        // hasPinned records that a boolean was read, not its value, so "pinned": false still meets
        // the requirement.
        if (key == "pinned") ok = hasPinned = field.value.get_bool().get(out.pinned) == simdjson::SUCCESS;
        break;
      case 9:
        if (key == "localPath") {
          ok = readOptionalString(field.value, out.localPath);
        } else if (key == "localKind") {
          ok = readOptionalString(field.value, out.localKind);
        } else if (key == "operation") {
          if (field.value.is_null()) {
            out.operation.reset();
          } else {
            // emplace starts from a fresh record, so a repeated "operation" key inherits nothing
            // from the one before.
            ok = decodeOperation(field.value, out.operation.emplace());  // a failure discards the record
          }
        }
        break;
      case 15:
        if (key == "downloadedBytes") {
          // Null reads as 0 here because this field, unlike an operation's, is a plain integer
          // with no absent state.
          if (field.value.is_null()) {
            out.downloadedBytes = 0;
          } else {
            ok = field.value.get_int64().get(out.downloadedBytes) == simdjson::SUCCESS;
          }
        }
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  return hasID && hasState && hasPinned;
}

std::optional<FinderStatusSnapshot> decodeDocument(element root,
                                                   FinderStatusSnapshot::RepositoryObserver* observer,
                                                   std::vector<FinderRepositoryStatus> storage) {
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  FinderStatusSnapshot snapshot;
  // The old records are passed in for their vector's capacity, which clear() keeps. They can't
  // leak into a result: without a "repositories" key the function returns nothing.
  snapshot.repositories = std::move(storage);  // emptied when the list arrives
  bool hasMountRoot = false;
  bool hasRepositories = false;
  for (auto field : object) {
    std::string_view key = field.key;
    if (key == "mountRoot") {
      if (!readString(field.value, snapshot.mountRoot)) return std::nullopt;
      hasMountRoot = true;
    } else if (key == "virtualRoot") {
      if (!readOptionalString(field.value, snapshot.virtualRoot)) return std::nullopt;
    } else if (key == "repositories") {
      simdjson::dom::array array;
      if (field.value.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
      snapshot.repositories.clear();
      if (observer) {
        // The observer's limits come before any space is reserved: a list of millions of
        // small elements fits in a file of a few megabytes.
        if (!observer->startList(array.size())) return std::nullopt;
        snapshot.repositories.reserve(array.size());
      }
      for (element item : array) {
        auto& repository = snapshot.repositories.emplace_back();
        if (!decodeRepository(item, repository)) return std::nullopt;
        if (observer) observer->decoded(repository);
      }
      hasRepositories = true;
    }
  }
  // Checked after the loop because the keys may come in any order; virtualRoot may be missing.
  if (!hasMountRoot || !hasRepositories) return std::nullopt;
  return snapshot;
}

}  // namespace

const std::size_t FinderStatusSnapshot::kPadding = simdjson::SIMDJSON_PADDING;

struct FinderStatusSnapshot::Decoder::Parser {
  simdjson::dom::parser parser;
};

FinderStatusSnapshot::Decoder::Decoder() : parser_(std::make_unique<Parser>()) {}
// Defined here, where Parser is complete, because the unique_ptr must be able to delete it.
FinderStatusSnapshot::Decoder::~Decoder() = default;

std::optional<FinderStatusSnapshot> FinderStatusSnapshot::Decoder::decodePadded(
    const char* data, std::size_t length, RepositoryObserver* observer,
    std::vector<FinderRepositoryStatus> storage) {
  element root;
  // The bytes are parsed in place, and simdjson may read up to kPadding bytes past `length`, so
  // the caller must provide them. The parser keeps its buffers between calls, so one Decoder can
  // serve only one call at a time.
  if (parser_->parser.parse(data, length, /*realloc_if_needed=*/false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return decodeDocument(root, observer, std::move(storage));
}

std::optional<FinderStatusSnapshot> FinderStatusSnapshot::decode(std::string_view json) {
  simdjson::dom::parser parser;
  element root;
  // Here simdjson may copy the text into a padded buffer of its own, so the caller's view needs no
  // padding.
  if (parser.parse(json.data(), json.size(), /*realloc_if_needed=*/true).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return decodeDocument(root, nullptr, {});
}

}  // namespace velmora
