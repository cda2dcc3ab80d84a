// StatusDocument: what the status file says, as the file managers' badges and menus read
// it: the catalogue folder and, per repository, its state word, pin, error line, local
// checkout, bytes held and the operation running or last run. `encode` gives the exact
// JSON (keys the readers expect; optional ones left out when absent).
//
// Value types, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::host {

struct OperationStatus {
  std::string action;  // "keep", "free", "refresh", "prepare", "add", "remove"
  std::string status;  // "running", "done", "failed", "interrupted"
  std::optional<int64_t> completedBlobs;
  std::optional<int64_t> totalBlobs;
  std::optional<int64_t> downloadedBytes;
  std::optional<int64_t> totalBytes;
  std::optional<std::string> error;

  // Its JSON form, keys as the status file spells them (the error whole).
  nlohmann::json encode() const;

  bool operator==(const OperationStatus&) const = default;
};

struct RepositoryStatus {
  std::string id;
  std::string state;  // "available", "ready", "preparing", "downloading", "pinning", ...
  bool pinned = false;
  std::optional<std::string> error;  // one short line; non-empty marks the repository as failed
  std::optional<std::string> localPath;
  std::optional<std::string> localKind;  // "materialized"
  int64_t downloadedBytes = 0;
  std::optional<OperationStatus> operation;

  bool operator==(const RepositoryStatus&) const = default;
};

struct StatusDocument {
  std::string mountRoot;
  std::vector<RepositoryStatus> repositories;

  std::string encode() const;
  bool operator==(const StatusDocument&) const = default;
};

}  // namespace velmora::host
