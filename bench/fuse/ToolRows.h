// The MountBench rows that time what people run every day, whole commands on the same
// trees through each way: `ls -l` and `find` of cold trees, `git status` in a repository
// after the caches were dropped, unpacking a tarball of many small files, two processes
// appending lines to one file, and compiling sources whose headers are found through
// several -I folders (most of the names the compiler probes are missing).
#pragma once

#include <functional>
#include <string>

namespace velmora::bench {

struct MountedWays {
  // The tree each way sees (0 direct, 1 passthrough_ll, 2 velmora-mount).
  std::function<std::string(int way)> root;
  // Whether the way can be measured at all (passthrough_ll may be missing).
  std::function<bool(int way)> available;
  // Drops the kernel's caches ("2": dentries and inodes, "3": the page cache too) and
  // waits until the mounts have handed back what the kernel forgot.
  std::function<void(const char* what)> dropCaches;
  // A folder outside every way, for the tarball.
  std::string scratch;
};

// Lays out the trees the rows read under `source` (the directory the mounts serve) and
// the tarball under ways.scratch. Throws on a failure.
void prepareToolFixtures(const std::string& source, const MountedWays& ways);

// Registers every row for the three ways, one row's ways back to back.
void registerToolRows(const MountedWays& ways, const char* const wayNames[3]);

}  // namespace velmora::bench
