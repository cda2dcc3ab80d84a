/*
 * Turns an operation's optional counts into a download step and two menu texts; counts that are
 * absent or out of range lead to a general text, a clamped value or no value.
 */
#include "finder/FinderOperationStatus.h"

#include "platform/finder/ByteCountFormatter.h"

namespace velmora {

std::optional<int> FinderOperationStatus::downloadStep() const {
  if (action != "keep" || !totalBlobs || *totalBlobs <= 0 || !completedBlobs) return std::nullopt;
  std::int64_t completed = *completedBlobs;
  std::int64_t total = *totalBlobs;
  if (completed < 0) return 0;
  // Step 10 is kept for a full count: below it the division gives at most 9, as 11 of 12 gives 110
  // / 12 = 9.
  if (completed >= total) return 10;
  // The integer part of 10 x completed / total, exactly (no floating-point rounding).
  return static_cast<int>((static_cast<__int128>(completed) * 10) / total);
}

std::string FinderOperationStatus::stageDescription() const {
  if (action == "keep") {
    if (!totalBlobs || *totalBlobs <= 0 || !completedBlobs) return "Preparing download";
    return *completedBlobs >= *totalBlobs ? "Creating local checkout" : "Downloading files";
  }
  if (action == "free") return "Freeing space";
  if (action == "refresh") return "Refreshing repository";
  return "Preparing repository";
}

std::optional<std::string> FinderOperationStatus::progressDescription() const {
  std::string text;
  if (totalBlobs && *totalBlobs >= 1 && completedBlobs) {
    // A negative count reads as 0, but one above the total is shown unchanged, as in "13 of 12
    // files".
    std::int64_t completed = *completedBlobs < 1 ? 0 : *completedBlobs;
    text = std::to_string(completed) + " of " + std::to_string(*totalBlobs) + " files";
  }
  if (downloadedBytes && *downloadedBytes >= 0 && totalBytes && *totalBytes > 0) {
    if (!text.empty()) text += " \u00B7 ";
    text += ByteCountFormatter::fileStyle(*downloadedBytes) + " of " + ByteCountFormatter::fileStyle(*totalBytes);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace velmora
