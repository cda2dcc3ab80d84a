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

#include "finder/BoxedOptional.h"
#include "finder/CompactString.h"
#include "finder/FinderOperationStatus.h"
#include "platform/URL.h"

namespace velmora {

struct FinderRepositoryStatus {
  // Written out (not defaulted) so that a new record is built from its members'
  // initializers alone: a defaulted constructor would first zero all 120 bytes, and a
  // reload creates 100,000 records.
  FinderRepositoryStatus() noexcept {}
  // Texts in compact form (see CompactString): ids, state words and local kinds stay in
  // place, and a record takes 120 bytes.
  CompactString id;
  BasicCompactString<16> state;
  bool pinned = false;
  CompactOptionalString<16> error;
  CompactOptionalString<16> localPath;
  CompactOptionalString<16> localKind;  // "adopted" or "materialized"
  std::int64_t downloadedBytes = 0;
  BoxedOptional<FinderOperationStatus> operation;  // present for few repositories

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
