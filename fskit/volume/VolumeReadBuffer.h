// VolumeReadBuffer: the platform's buffer of one read, as the read fills it piece by piece.
//
// The capacity is taken once, when the read arrives, so that the read can refuse a length
// the buffer cannot hold before it asks the service for anything. Each piece is received
// straight into its final position.
//
// Thread safety: used by one read at a time.
//
//   auto target = std::make_shared<VolumeReadBuffer>(buffer);
//   if (target->capacity() < length) throw PosixError(darwin::kEINVAL);
//   client->readInto(inode, handle, offset, target->window(total, piece), timeout, stop);
#pragma once

#include <cstdint>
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

  // The `size` bytes at byte `position`, for a piece to be received straight into place.
  // A window that would end past the capacity is refused (EIO) rather than handed out.
  std::span<uint8_t> window(int64_t position, int64_t size) {
    if (position < 0 || size < 0 || position > capacity_ || size > capacity_ - position) {
      throw PosixError(darwin::kEIO);
    }
    if (size == 0) return {};
    return {buffer_->mutableBytes() + position, static_cast<size_t>(size)};
  }

 private:
  std::shared_ptr<FSMutableFileDataBuffer> buffer_;
  int64_t capacity_;
};

}  // namespace velmora
