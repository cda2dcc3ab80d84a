// FakeContentSource: a ContentSource over blobs the test gives it, writing each content
// it "downloads" into a folder, counting every call; it can hold every content call
// until the test lets them go (to see how many wait at once) and can fail them all.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/catalogue/ContentSource.h"

namespace velmora::host::testing {

class FakeContentSource final : public ContentSource {
 public:
  explicit FakeContentSource(std::string folder) : folder_(std::move(folder)) {}

  // A blob the "remote" has.
  void add(const std::string& oid, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    remote_[oid] = bytes;
  }
  // Content calls wait until release() (or their deadline).
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  void failAll(bool fail) {
    std::lock_guard lock(mutex_);
    failing_ = fail;
  }
  // Waits (bounded) until `count` content calls wait at once.
  bool waitForWaiting(size_t count, std::chrono::seconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return waiting_ >= count; });
  }
  // Replaces a held content with other bytes (a content of the wrong size).
  void corrupt(const std::string& oid, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    writeLocked(oid, bytes);
  }

  size_t contentCalls() const {
    std::lock_guard lock(mutex_);
    return contentCalls_;
  }
  std::vector<std::vector<std::string>> fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  size_t mostWaiting() const {
    std::lock_guard lock(mutex_);
    return mostWaiting_;
  }

  std::string content(const std::string& id, const std::string& oid, Deadline deadline) override {
    std::unique_lock lock(mutex_);
    ++contentCalls_;
    ++waiting_;
    mostWaiting_ = std::max(mostWaiting_, waiting_);
    changed_.notify_all();
    const bool released = changed_.wait_until(lock, deadline, [&] { return !holding_; });
    --waiting_;
    if (!released) throw ContentUnavailable(id + ": timed out");
    if (failing_) throw ContentUnavailable(id + ": the remote refused");
    if (!held_.count(oid)) downloadLocked(id, oid);
    return path(oid);
  }

  std::optional<uint64_t> heldSize(const std::string&, const std::string& oid) override {
    std::lock_guard lock(mutex_);
    auto it = held_.find(oid);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }

  void fetch(const std::string& id, const std::vector<std::string>& oids, Deadline) override {
    std::lock_guard lock(mutex_);
    fetches_.push_back(oids);
    if (failing_) throw ContentUnavailable(id + ": the remote refused");
    for (const auto& oid : oids) downloadLocked(id, oid);
  }

 private:
  std::string path(const std::string& oid) const { return folder_ + "/" + oid; }

  void downloadLocked(const std::string& id, const std::string& oid) {
    auto it = remote_.find(oid);
    if (it == remote_.end()) throw ContentUnavailable(id + ": no blob " + oid);
    writeLocked(oid, it->second);
  }

  void writeLocked(const std::string& oid, const std::string& bytes) {
    const int fd = ::open(path(oid).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      if (fd >= 0) ::close(fd);
      throw ContentUnavailable("cannot write " + path(oid));
    }
    ::close(fd);
    held_[oid] = bytes.size();
  }

  const std::string folder_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> remote_;
  std::map<std::string, uint64_t> held_;
  bool holding_ = false;
  bool failing_ = false;
  size_t waiting_ = 0;
  size_t mostWaiting_ = 0;
  size_t contentCalls_ = 0;
  std::vector<std::vector<std::string>> fetches_;
};

}  // namespace velmora::host::testing
