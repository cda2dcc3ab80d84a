// RepositoryView: what the catalogue serves for one repository, as the host last saw it.
//
// The host builds a view from the repository's tip (virtual) or names its working tree
// (prepared) and hands it to the catalogue whole; the catalogue never asks git itself.
// A new view of the same id replaces the old one at once; what clients hold of the old
// one (references, open handles) stays valid until they give it back.
//
// Value types, copied freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::host {

// One entry of a tip's tree, files, links and folders alike.
struct RepositoryEntry {
  std::string path;   // relative, "/"-separated, no "." or ".." components, never empty
  uint32_t mode = 0;  // git's: 040000 folder, 100644 file, 100755 executable, 120000 link
  std::string oid;    // the blob or tree id, lower-case hex
  // The blob's size, when the remote told it or the content is held; nothing when not
  // known yet (the catalogue then answers "size_known" false until it is).
  std::optional<uint64_t> size;
  std::string linkTarget;  // links only: the target, served as it is and never followed

  bool isFolder() const { return mode == 040000; }
  bool isLink() const { return mode == 0120000; }
  bool isExecutable() const { return mode == 0100755; }

  bool operator==(const RepositoryEntry&) const = default;
};

struct RepositoryView {
  enum class Kind {
    virtualTree,  // served from `entries`, read-only; contents come from the ContentSource
    workTree,     // a real git working tree at `workTree`, served as a directory, writable
  };

  std::string id;  // OWNER/NAME: the folder OWNER/NAME of the catalogue
  Kind kind = Kind::virtualTree;
  std::vector<RepositoryEntry> entries;  // virtualTree: every entry of the tip, any order
  std::string workTree;                  // workTree: absolute path
  int64_t commitTimeNS = 0;              // the tip's commit time: the virtual entries' times
};

}  // namespace velmora::host
