// FSProbeResult, FSContainerIdentifier and FSContainerStatus: what a file system reports
// about a resource it was asked to probe or has loaded.
//
// Value types.
#pragma once

#include <optional>
#include <string>

#include "platform/UUID.h"
#include "platform/fskit/PlatformError.h"

namespace velmora {

// Identifies the container (the resource) a volume lives in.
struct FSContainerIdentifier {
  UUID uuid;
  bool operator==(const FSContainerIdentifier&) const = default;
};

struct FSProbeResult {
  enum class Result { notRecognized, recognized, usableButLimited, usable };

  Result result = Result::notRecognized;
  std::string name;
  std::optional<FSContainerIdentifier> containerID;

  static FSProbeResult usable(std::string name, FSContainerIdentifier containerID) {
    return {Result::usable, std::move(name), containerID};
  }
  static FSProbeResult notRecognized() { return {}; }
};

// The state the platform shows for the file system's container.
struct FSContainerStatus {
  enum class State { notReady, ready };

  State state = State::notReady;
  std::optional<PlatformError> status;  // why it is not ready, when known

  static FSContainerStatus ready() { return {State::ready, std::nullopt}; }
  static FSContainerStatus notReady(PlatformError status) { return {State::notReady, status}; }

  bool operator==(const FSContainerStatus&) const = default;
};

}  // namespace velmora
