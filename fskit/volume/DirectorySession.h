// DirectorySession and DirectoryPage: one directory enumeration in progress, holding the
// service's directory handle and at most one page of entries at a time.
//
// A session is keyed in the volume by its session id, which is also the verifier handed to
// the platform. Value types; the table's copies are guarded by the volume's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "fskit/bridge/FSBridgeDirectoryEntry.h"
#include "fskit/bridge/FSBridgeForget.h"

namespace velmora {

// One "readdir" answer held by a session.
struct DirectoryPage {
  uint64_t startOffset = 0;                     // the offset sent in "readdir"
  std::vector<FSBridgeDirectoryEntry> entries;  // as received; at most 2048
  uint64_t nextOffset = 0;                      // 0 when the answer had none
  bool eof = false;
  std::vector<FSBridgeForget> pendingForgets;   // lookup references still to give back
  bool cleanupFailed = false;                   // a "batchforget" for this page failed
};

struct DirectorySession {
  uint64_t inode = 0;        // the directory being enumerated
  uint64_t handle = 0;       // from "opendir"; never 0
  bool includesDotEntries = false;  // "." and ".." are handed out first
  std::chrono::steady_clock::time_point lastUsed;  // monotonic: a clock step must not evict
  std::optional<uint64_t> eofOffset;
  std::optional<DirectoryPage> page;

  // The session as finishing or retiring it needs it: its handle, none of the entries.
  DirectorySession withoutPage() const { return {inode, handle, includesDotEntries, lastUsed, eofOffset, std::nullopt}; }
};

}  // namespace velmora
