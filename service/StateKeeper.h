// StateKeeper: keeps a served tree's state (ServedTree::keptState) on disk, so that the next
// process of the service, after a crash or a restart, answers the numbers this one handed
// out.
//
// The state is the file "nodes" in the state directory (the service's resource folder,
// beside the kept token), mode 0600. A writer thread saves it whenever the tree's
// stateVersion has moved, at most every kInterval (longer when saving takes long, so that a
// large table costs a bounded share of the service's time), and stop() saves it a last
// time. Each save goes to a temporary file that is synced and renamed over the old one, so
// a crash loses at most the last moments and never leaves a partial file. The file starts
// with its length and SHA-256: a file damaged on disk or cut short is refused as a whole.
//
// restore(), before the first request: a state that reads back is handed to the tree; a
// refused one (damaged, another user's or mode, malformed for the tree) is reported in one
// line, and the tree then starts clear of every number the lost state could have held, as
// it does when there is no state but an earlier process may have served (its token was
// kept).
//
// Thread safety: restore(), start() and stop() are called by one owner thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "service/tree/ServedTree.h"

namespace velmora::service {

class StateKeeper {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};
  static constexpr const char* kFileName = "nodes";

  StateKeeper(ServedTree& tree, std::string directory);
  ~StateKeeper();
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  // Hands the kept state to the tree. Returns the line saying why a kept state was refused,
  // or nothing. `earlierProcessServed`: without a state, numbers may still be out there.
  std::optional<std::string> restore(bool earlierProcessServed);
  // Saves from now on; stop() saves a last time and ends the writer. Returns false when
  // that last save failed. `save` false: the writer ends without saving (the state went to
  // another process, which keeps it from now on).
  void start();
  bool stop(bool save = true);

  // The file's contents as written for `state`, and the state read back from them; throws
  // std::runtime_error saying what is wrong. Exposed for tests of damaged files.
  static std::string frame(const std::string& state);
  static std::string unframe(const std::string& contents);

 private:
  void run();
  bool saveIfChanged();

  ServedTree& tree_;
  const std::string directory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  uint64_t savedVersion_ = UINT64_MAX;
  bool failureLogged_ = false;
  std::thread writer_;
};

}  // namespace velmora::service
