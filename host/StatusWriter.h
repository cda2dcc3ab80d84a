// StatusWriter: keeps the status file up to date with the host's state.
//
// Each update hands the writer the whole document. Writes are at least kMinimumInterval
// apart, whatever changed, so the file managers that watch the file re-read it at most
// four times a second: a change of state (a repository added, an operation started or
// ended, an error) is written at once when the last write is that old, and otherwise,
// like progress (counts of a download), by a small timer thread when it is, with the
// latest document. Every write goes
// through a new file in the same folder and a rename, so readers never see half a
// document; the folder is created when missing.
//
// Thread safety: update() and flush() from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/StatusDocument.h"

namespace velmora::host {

class StatusWriter {
 public:
  enum class Change { state, progress };
  static constexpr std::chrono::milliseconds kMinimumInterval{260};

  explicit StatusWriter(std::string path);
  ~StatusWriter();  // writes what is pending, stops the timer
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  // Throws std::runtime_error when a state change written at once cannot be written; a
  // write of the timer's that fails is retried with the next update.
  void update(const StatusDocument& document, Change change);
  // Writes a pending document now, whatever the interval: a command's answer follows its
  // state on disk, and commands are few.
  void flush();

  const std::string& path() const { return path_; }
  // Documents written so far.
  uint64_t writes() const;

 private:
  void writeLocked(std::unique_lock<std::mutex>& lock);
  void runTimer();

  const std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;
  std::chrono::steady_clock::time_point lastWrite_{};
  uint64_t writes_ = 0;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace velmora::host
