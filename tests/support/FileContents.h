// FileContents: a file's whole contents, as the tests compare them ("" when it cannot be
// read), and contents of their own that do not compress (so that a throttled transfer takes
// its time and a pack is as large as its blobs), the same for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::testing {

std::string readFile(const std::string& path);
std::string incompressibleBytes(size_t size, uint64_t seed = 0);

}  // namespace velmora::testing
