/*
 * Turns the repository records into a JSON document and back. Loading checks the entries one by
 * one and gives up at the first bad one; after that, lookups use the map in memory. put and erase
 * change that map first and then rewrite the whole document through save. An edit made through the
 * pointer that find returns reaches the disk only with the next save.
 */
#include "host/HostState.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/AtomicFile.h"
#include "host/RepositoryId.h"

namespace velmora::host {

namespace {

using nlohmann::json;


// Absent and null both give no value; a value of the wrong type, such as a string, throws and so
// fails the whole load. The contains test must come first, because indexing a const json with a
// missing key is undefined.
std::optional<int64_t> optionalInteger(const json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return std::nullopt;
  return object.at(key).get<int64_t>();
}

OperationStatus decodeOperation(const json& value) {
  OperationStatus operation;
  operation.action = value.at("action").get<std::string>();
  operation.status = value.at("status").get<std::string>();
  operation.completedBlobs = optionalInteger(value, "completedBlobs");
  operation.totalBlobs = optionalInteger(value, "totalBlobs");
  operation.downloadedBytes = optionalInteger(value, "downloadedBytes");
  operation.totalBytes = optionalInteger(value, "totalBytes");
  if (value.contains("error") && !value["error"].is_null()) operation.error = value["error"].get<std::string>();
  return operation;
}

}  // namespace

HostState HostState::load(const std::string& path) {
  HostState state(path);
  std::ifstream file(path, std::ios::binary);
  if (!file) return state;
  std::stringstream text;
  text << file.rdbuf();
  try {
    const json document = json::parse(text.str());
    for (const json& entry : document.at("repositories")) {
      RepositoryRecord record;
      record.id = entry.at("id").get<std::string>();
      RepositoryId::check(record.id);
      record.url = entry.at("url").get<std::string>();
      record.pinned = entry.at("pinned").get<bool>();
      const std::string kind = entry.at("kind").get<std::string>();
      // Without this check the next line would take any unknown word for a virtual tree.
      if (kind != "virtual" && kind != "prepared") throw std::invalid_argument("unknown kind \"" + kind + "\"");
      record.kind = kind == "prepared" ? RepositoryRecord::Kind::prepared : RepositoryRecord::Kind::virtualTree;
      if (entry.contains("lastError") && !entry["lastError"].is_null()) {
        record.lastError = RepositoryError{entry["lastError"].at("summary").get<std::string>(),
                                           entry["lastError"].at("details").get<std::string>()};
      }
      if (entry.contains("lastOperation") && !entry["lastOperation"].is_null()) {
        record.lastOperation = decodeOperation(entry["lastOperation"]);
        // An operation that was running when the host went away did not finish.
        if (record.lastOperation->status == "running") record.lastOperation->status = "interrupted";
      }
      // The key is read before the move assignment empties the record. Of two entries with one id,
      // the later wins.
      state.repositories_[record.id] = std::move(record);
    }
  } catch (const std::exception& error) {
    // One bad entry refuses the whole file: if a partial list were returned, the next put would
    // write it over the entries left out.
    throw std::runtime_error("the state file " + path + " is not readable: " + error.what());
  }
  return state;
}

// Adding or erasing other ids leaves the pointer valid, since map nodes do not move.
RepositoryRecord* HostState::find(const std::string& id) {
  auto found = repositories_.find(id);
  return found == repositories_.end() ? nullptr : &found->second;
}

void HostState::put(const RepositoryRecord& record) {
  repositories_[record.id] = record;
  save();
}

void HostState::erase(const std::string& id) {
  repositories_.erase(id);
  save();
}

void HostState::save() const {
  json repositories = json::array();
  for (const auto& [id, record] : repositories_) {
    json entry = {{"id", record.id},
                  {"url", record.url},
                  {"pinned", record.pinned},
                  {"kind", record.kind == RepositoryRecord::Kind::prepared ? "prepared" : "virtual"}};
    if (record.lastError) {
      entry["lastError"] = {{"summary", record.lastError->summary}, {"details", record.lastError->details}};
    }
    if (record.lastOperation) entry["lastOperation"] = record.lastOperation->encode();
    repositories.push_back(std::move(entry));
  }
  const json document = {{"version", 1}, {"repositories", std::move(repositories)}};
  // Text that is not valid UTF-8 gets replacement characters; with the default handler dump would
  // throw and nothing would be saved.
  AtomicFile::write(path_, document.dump(2, ' ', false, json::error_handler_t::replace) + "\n", 0600);
}

}  // namespace velmora::host
