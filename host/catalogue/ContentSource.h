// ContentSource: where the catalogue gets the contents of a virtual repository's files.
//
// The host implements it (downloads through git, in batches, kept on disk); the catalogue
// calls it from the service's worker threads, never under a lock of its own, and any
// number of calls may wait at once: calls that arrive together for one repository are
// served by one download.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::host {

// A content that could not be had; `what()` is one line for a log, the host keeps the
// whole reason for `lumatrove status`.
struct ContentUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ContentSource {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~ContentSource() = default;

  // The path of the held content of blob `oid` of repository `id`: a regular file, whole
  // and never changed again (it may be removed when the repository is freed, so open it
  // at once). Downloads it first when it is not held, waiting until `deadline` at most.
  // Throws ContentUnavailable when the download failed or the deadline passed.
  virtual std::string content(const std::string& id, const std::string& oid, Deadline deadline) = 0;

  // The size of blob `oid` when its content is held, else nothing. Never downloads.
  virtual std::optional<uint64_t> heldSize(const std::string& id, const std::string& oid) = 0;

  // Downloads the blobs `oids` of repository `id` in one batch (a listing of a folder
  // whose sizes the remote did not tell), waiting until `deadline` at most. Throws
  // ContentUnavailable as content() does.
  virtual void fetch(const std::string& id, const std::vector<std::string>& oids, Deadline deadline) = 0;
};

}  // namespace velmora::host
