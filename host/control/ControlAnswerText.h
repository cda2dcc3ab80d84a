// ControlAnswerText: what `lumatrove list` and `lumatrove status ID` print, built from the
// "data" of the host's answer: a table of the repositories, or one repository's block.
// Data of another shape gives nothing, and the command prints the answer's message instead.
//
//   REPOSITORY   STATE      KEPT  HELD     OPERATION
//   alice/tools  ready      yes   1.2 MB   -
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::host {

class ControlAnswerText {
 public:
  // {"repositories": [{"id", "state", "pinned", "downloadedBytes", "operation"?...}], "mountRoot"?}
  static std::optional<std::string> repositoryTable(const nlohmann::json& data);
  // One repository as the list holds it, with "url", "path", "kind" and "lastError" where known.
  static std::optional<std::string> repositoryBlock(const nlohmann::json& repository);
  // 1234567 → "1.2 MB" (decimal units, as file managers show sizes).
  static std::string byteCount(int64_t bytes);
};

}  // namespace velmora::host
