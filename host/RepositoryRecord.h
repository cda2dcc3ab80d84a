// RepositoryRecord: what the host keeps of one repository across restarts: where it came
// from, whether it is kept downloaded or prepared as a working tree, its last error and
// its last operation.
//
// Value type, copied freely.
#pragma once

#include <optional>
#include <string>

#include "host/StatusDocument.h"

namespace velmora::host {

struct RepositoryError {
  std::string summary;  // one short line: the status file's "error"
  std::string details;  // the whole reason, git's own text included: `lumatrove status`

  bool operator==(const RepositoryError&) const = default;
};

struct RepositoryRecord {
  enum class Kind { virtualTree, prepared };

  std::string id;
  std::string url;
  bool pinned = false;
  Kind kind = Kind::virtualTree;
  std::optional<RepositoryError> lastError;
  std::optional<OperationStatus> lastOperation;

  bool operator==(const RepositoryRecord&) const = default;
};

}  // namespace velmora::host
