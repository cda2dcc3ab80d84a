// VolumeReadBuffer: the platform's buffer of one read, as the read fills it piece by piece.
//
// The capacity is taken once, when the read arrives, so that the read can refuse a length
// the buffer cannot hold before it asks the service for anything. Each piece is copied
// straight to its final position.
//
// Thread safety: used by one read at a time.
//
//   auto target = std::make_shared<VolumeReadBuffer>(buffer);
//   if (target->capacity() < length) throw PosixError(darwin::kEINVAL);
//   target->copy(bytes, total);
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "platform/DarwinErrno.h"
#include "platform/fskit/FSMutableFileDataBuffer.h"
#include "platform/fskit/PlatformError.h"

namespace velmora {

class VolumeReadBuffer {
 public:
  explicit VolumeReadBuffer(std::shared_ptr<FSMutableFileDataBuffer> buffer)
      : buffer_(std::move(buffer)),
        capacity_(buffer_ && buffer_->mutableBytes() ? static_cast<int64_t>(buffer_->length()) : 0) {}

  // Writable bytes of the platform buffer; 0 when it has no storage.
  int64_t capacity() const { return capacity_; }

  // Copies all of `data` to byte `position`; empty data copies nothing. A copy that would
  // end past the capacity is refused (EIO) rather than written out of bounds.
  void copy(std::span<const uint8_t> data, int64_t position) {
    if (data.empty()) return;
    if (position < 0 || position > capacity_ || static_cast<int64_t>(data.size()) > capacity_ - position) {
      throw PosixError(darwin::kEIO);
    }
    std::memcpy(buffer_->mutableBytes() + position, data.data(), data.size());
  }

 private:
  std::shared_ptr<FSMutableFileDataBuffer> buffer_;
  int64_t capacity_;
};

}  // namespace velmora
