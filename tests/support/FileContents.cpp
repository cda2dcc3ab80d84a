#include "tests/support/FileContents.h"

#include <fstream>
#include <iterator>

namespace velmora::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string incompressibleBytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  // xorshift64, from a state that is never 0 whatever the seed.
  uint64_t state = (seed + 1) * 0x9e3779b97f4a7c15ull;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
}

}  // namespace velmora::testing
