// FSMutableFileDataBuffer: the platform's buffer that a read fills.
//
// A fixed number of writable bytes; the volume copies data into it at byte positions.
//
// Thread safety: used by one read at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora {

class FSMutableFileDataBuffer {
 public:
  explicit FSMutableFileDataBuffer(size_t length) : bytes_(length) {}

  // Number of writable bytes (0 for a buffer without storage).
  size_t length() const { return bytes_.size(); }
  uint8_t* mutableBytes() { return bytes_.empty() ? nullptr : bytes_.data(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace velmora
