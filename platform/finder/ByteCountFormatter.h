// ByteCountFormatter: byte counts as people read them, in the file style: decimal units
// (1 KB = 1,000 bytes), "bytes" below a kilobyte, no decimals for KB, one for MB and two
// from GB up, trailing zeros dropped ("1 MB", "1.5 MB", "2.35 GB").
//
// Pure function; safe from any thread.
//
//   ByteCountFormatter::fileStyle(1'000'000);  // "1 MB"
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

class ByteCountFormatter {
 public:
  static std::string fileStyle(std::int64_t bytes);
};

}  // namespace velmora
