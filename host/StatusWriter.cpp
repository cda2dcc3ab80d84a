#include "host/StatusWriter.h"

#include <stdexcept>

#include "platform/AtomicFile.h"

namespace velmora::host {

StatusWriter::StatusWriter(std::string path) : path_(std::move(path)) {
  timer_ = std::thread([this] { runTimer(); });
}

StatusWriter::~StatusWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  timer_.join();
  try {
    flush();
  } catch (const std::exception&) {
    // The last progress document is lost; the next start writes the state afresh.
  }
}

void StatusWriter::update(const StatusDocument& document, Change) {
  std::unique_lock lock(mutex_);
  pending_ = document.encode();
  const auto now = std::chrono::steady_clock::now();
  if (now - lastWrite_ >= kMinimumInterval) {
    writeLocked(lock);
  } else {
    wake_.notify_all();
  }
}

void StatusWriter::flush() {
  std::unique_lock lock(mutex_);
  if (pending_) writeLocked(lock);
}

uint64_t StatusWriter::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

// Writes under the lock: documents reach the file in the order they were handed over,
// and a write is a few kilobytes to a local folder.
void StatusWriter::writeLocked(std::unique_lock<std::mutex>&) {
  std::string contents = std::move(*pending_);
  pending_.reset();
  lastWrite_ = std::chrono::steady_clock::now();
  AtomicFile::write(path_, contents, 0644);
  ++writes_;
}

void StatusWriter::runTimer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!pending_) {
      wake_.wait(lock, [&] { return stopping_ || pending_.has_value(); });
      continue;
    }
    const auto due = lastWrite_ + kMinimumInterval;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due, [&] { return stopping_; });
      continue;
    }
    try {
      writeLocked(lock);
    } catch (const std::exception&) {
      // Progress only: the next update tries again.
    }
  }
}

}  // namespace velmora::host
