// UUID: random (version 4) identifiers with the platform's upper-case text form.
//
// Value type. `random()` is safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

class UUID {
 public:
  UUID() = default;  // all zero
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static UUID random();

  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": 36 characters, upper-case hexadecimal.
  std::string uuidString() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const UUID&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

struct UUIDHash {
  size_t operator()(const UUID& uuid) const;
};

// Fills the buffer with bytes from the kernel's random source (getrandom).
void fillRandomBytes(void* buffer, size_t size);

}  // namespace velmora
