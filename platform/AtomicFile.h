// AtomicFile: writes a whole file so that its name only ever holds a complete document:
// a new file in the same folder (O_EXCL, fsync'd), then a rename over the old one.
// Readers that open the name see the old document or the new one, never a mixture.
#pragma once

#include <string>

namespace velmora {

class AtomicFile {
 public:
  // Writes `contents` to `path` with `mode`; creates the missing folders of `path` (0700)
  // when `createFolders`. Throws std::runtime_error naming the path and the system's reason.
  static void write(const std::string& path, const std::string& contents, unsigned mode = 0600,
                    bool createFolders = true);
  // The folders of `path` and their parents, 0700 where created. Throws std::runtime_error.
  static void makeFolders(const std::string& path);
};

}  // namespace velmora
