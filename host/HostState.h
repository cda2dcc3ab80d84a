// HostState: the host's repositories as kept in <data>/state.json, rewritten whole
// (a new file and a rename) at each change, so that a crash leaves the last state or the
// one before, never a torn file.
//
//   {"version": 1, "repositories": [{"id", "url", "pinned", "kind": "virtual"|"prepared",
//     "lastError": {"summary", "details"}?, "lastOperation": {"action", "status", ...}?}]}
//
// Not thread-safe: the daemon guards it with its own lock.
#pragma once

#include <map>
#include <string>

#include "host/RepositoryRecord.h"

namespace velmora::host {

class HostState {
 public:
  // The state at `path`; an absent file is an empty state. Throws std::runtime_error
  // naming the file when it exists but cannot be read or is not a state document.
  static HostState load(const std::string& path);

  explicit HostState(std::string path) : path_(std::move(path)) {}

  const std::map<std::string, RepositoryRecord>& repositories() const { return repositories_; }
  RepositoryRecord* find(const std::string& id);
  // Adds or replaces a record, or takes one out, and writes the file. Throws
  // std::runtime_error when it cannot be written (the change stays in memory).
  void put(const RepositoryRecord& record);
  void erase(const std::string& id);
  void save() const;

 private:
  std::string path_;
  std::map<std::string, RepositoryRecord> repositories_;
};

}  // namespace velmora::host
