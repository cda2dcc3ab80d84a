// FinderOperationStatus: the operation the host application is running, or last ran, for
// one repository (the "operation" object of the status file), and the two texts that
// describe it in the menu.
//
// Plain value; copied freely, safe to share between threads.
//
//   FinderOperationStatus op{"keep", "running", 3, 12, 1'000'000, 4'000'000};
//   op.stageDescription();     // "Downloading files"
//   op.progressDescription();  // "3 of 12 files · 1 MB of 4 MB"
#pragma once

#include <cstdint>
#include <optional>
#include <string>


namespace velmora {

struct FinderOperationStatus {
  std::string action;  // "keep", "free", "refresh" or another word
  std::string status;  // "running" while in progress
  std::optional<std::int64_t> completedBlobs;
  std::optional<std::int64_t> totalBlobs;
  std::optional<std::int64_t> downloadedBytes;
  std::optional<std::int64_t> totalBytes;
  std::optional<std::string> error;

  bool isRunning() const { return status == "running"; }
  bool hasError() const { return error && !error->empty(); }

  // The download step 0..10 of a "keep" operation with usable file counts, or nothing.
  std::optional<int> downloadStep() const;

  std::string stageDescription() const;
  std::optional<std::string> progressDescription() const;

  bool operator==(const FinderOperationStatus&) const = default;
};

}  // namespace velmora
