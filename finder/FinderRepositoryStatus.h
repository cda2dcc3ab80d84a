// FinderRepositoryStatus: one repository of the status file, and the values derived from
// it: its local checkout directory, whether it is busy, whether it was adopted, its badge
// and whether its local space can be freed.
//
// Plain value; every derived value is computed on demand and never fails.
//
//   FinderRepositoryStatus repo;
//   repo.id = "owner/name";
//   repo.state = "ready";
//   repo.badgeIdentifier();  // "ready"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "finder/FinderOperationStatus.h"
#include "platform/URL.h"

namespace velmora {

struct FinderRepositoryStatus {
  std::string id;
  std::string state;
  bool pinned = false;
  std::optional<std::string> error;
  std::optional<std::string> localPath;
  std::optional<std::string> localKind;  // "adopted" or "materialized"
  std::int64_t downloadedBytes = 0;
  std::optional<FinderOperationStatus> operation;

  std::optional<URL> localURL() const;
  // Whether localURL gives a URL, without building it.
  bool hasLocalURL() const;
  bool isWorking() const;
  bool isAdopted() const;
  std::string badgeIdentifier() const;
  bool canFreeStorage() const;

  // A non-empty error on the repository or on its operation.
  bool hasError() const;
  // Neither "localPath" nor "localKind" is present.
  bool hasNoLocalDirectory() const { return !localPath && !localKind; }

  static bool isWorkingState(std::string_view state);
  static bool isFailedState(std::string_view state);
  static bool isReadyState(std::string_view state);

  bool operator==(const FinderRepositoryStatus&) const = default;
};

}  // namespace velmora
