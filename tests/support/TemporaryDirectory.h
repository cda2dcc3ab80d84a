// TemporaryDirectory: a fresh directory under $TMPDIR (or /tmp) removed with everything in
// it when the object goes away. Paths are kept short so socket paths inside fit 103 bytes.
#pragma once

#include <cstddef>
#include <string>

namespace velmora::testing {

// Writes a file of `size` bytes of a repeating, non-constant pattern (throws on failure).
void writePatternedFile(const std::string& path, size_t size);

class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

}  // namespace velmora::testing
