// CatalogueMount: the catalogue mounted at its folder by velmora-mount, which detaches
// once the mount is in place; unmounted with fusermount3 -u (velmora-mount then leaves).
//
//   auto program = CatalogueMount::findProgram();   // beside this program's bundle, else PATH
//   CatalogueMount mount(program, resource, mountRoot);
//   mount.mount();     // throws std::runtime_error with velmora-mount's own message
//   mount.unmount();   // also by the destructor
#pragma once

#include <optional>
#include <string>

namespace velmora::host {

class CatalogueMount {
 public:
  CatalogueMount(std::string program, std::string resource, std::string mountRoot);
  ~CatalogueMount();
  CatalogueMount(const CatalogueMount&) = delete;
  CatalogueMount& operator=(const CatalogueMount&) = delete;

  // A catalogue mounted at the folder already by the velmora-mount of an earlier process
  // of the host (which a crash or a hand-over leaves running) is this one's: it reaches the
  // new process through the same resource, so it is kept, not mounted again.
  void mount();
  // Whether the catalogue this mounted is still in the mount table but its velmora-mount
  // has ended (killed, crashed): every access there fails with ENOTCONN until mount() again.
  bool hasEnded() const;
  // Returns false when the folder is still mounted afterwards.
  bool unmount();
  // Leaves the catalogue mounted for another process of the host (a hand-over).
  void leaveMounted() { mounted_ = false; }

  // velmora-mount beside this executable (the application tree's Contents/MacOS, or the
  // tree that an installed link leads to), else the name for a PATH look-up.
  static std::string findProgram();
  // Whether something is mounted at `path` (the mount table, never the mount itself).
  static bool isMounted(const std::string& path);
  // The source the mount table names for what is mounted at `path` (velmora-mount's is
  // its resource), or nothing.
  static std::optional<std::string> mountSource(const std::string& path);

 private:
  std::string program_;
  std::string resource_;
  std::string mountRoot_;
  bool mounted_ = false;
};

}  // namespace velmora::host
