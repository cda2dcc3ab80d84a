// MountTable: what the kernel's mount table (/proc/self/mountinfo) says is mounted at a
// folder. Reading the table asks nothing of the mount itself, which may not answer: not
// serving yet, or its process gone.
//
//   if (auto mounted = MountTable::at("/home/me/Lumatrove")) mounted->type;  // "fuse.velmora"
//   if (MountTable::isEndedFuseMount(path)) ...;  // its process died: ENOTCONN for everyone
#pragma once

#include <optional>
#include <string>

namespace velmora::MountTable {

struct Entry {
  std::string device;  // "major:minor"
  std::string type;    // "fuse.velmora", "ext4", ...
  std::string source;  // for velmora-mount, its resource folder
};

// The mount at `path` (the last one of the table for it: a mount stacked over an older one
// is the visible one), or nothing.
std::optional<Entry> at(const std::string& path);

// A FUSE mount of `type` at `path` whose process has ended: the kernel then answers every
// access with ENOTCONN at once, until it is unmounted. A live one answers the stat itself.
bool isEndedFuseMount(const std::string& path, const std::string& type);

}  // namespace velmora::MountTable
