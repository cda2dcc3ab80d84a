/*
 * Mounts the catalogue by running an external program, and judges the outcome by the mount table
 * as well as by the exit status. mounted_ records whether this object answers for the mount:
 * mount() sets it after mounting or after adopting one with the same source, and the destructor
 * unmounts only while it is set. Program runs are bounded, so a hung helper ends in a timeout.
 */
#include "host/CatalogueMount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/AtomicFile.h"
#include "host/BoundedProgram.h"
#include "platform/MountTable.h"

namespace velmora::host {

namespace {

constexpr std::chrono::seconds kMountTimeout{30};
constexpr std::chrono::seconds kUnmountTimeout{15};
// What the mount table calls velmora-mount's mounts.
constexpr const char* kMountType = "fuse.velmora";

// Requires a regular file, because a directory that can be searched passes the X_OK test too.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

CatalogueMount::CatalogueMount(std::string program, std::string resource, std::string mountRoot)
    : program_(std::move(program)), resource_(std::move(resource)), mountRoot_(std::move(mountRoot)) {}

CatalogueMount::~CatalogueMount() {
  if (mounted_) unmount();
}

bool CatalogueMount::isMounted(const std::string& path) { return MountTable::at(path).has_value(); }

std::optional<std::string> CatalogueMount::mountSource(const std::string& path) {
  const auto mounted = MountTable::at(path);
  if (!mounted) return std::nullopt;
  // A mount that is not FUSE gives an empty string rather than nothing: the folder is taken,
  // though by no source that mount() could adopt.
  return mounted->type.rfind("fuse", 0) == 0 ? mounted->source : std::string();
}

bool CatalogueMount::hasEnded() const {
  // The source is compared first, so an ended mount of another resource does not count; an
  // unmounted folder gives nullopt, which equals no string.
  return mounted_ && mountSource(mountRoot_) == resource_ && MountTable::isEndedFuseMount(mountRoot_, kMountType);
}

std::string CatalogueMount::findProgram() {
  std::error_code error;
  const auto self = std::filesystem::canonical("/proc/self/exe", error);
  if (!error) {
    const auto folder = self.parent_path();
    for (const auto& candidate : {folder / "velmora-mount", folder / "../lib/velmora/Velmora.app/Contents/MacOS/velmora-mount",
                                  folder / "Velmora.app/Contents/MacOS/velmora-mount"}) {
      // Normalising drops the "..": from /usr/bin the second candidate becomes
      // /usr/lib/velmora/Velmora.app/Contents/MacOS/velmora-mount.
      if (isExecutable(candidate.string())) return candidate.lexically_normal().string();
    }
  }
  return "velmora-mount";
}

void CatalogueMount::mount() {
  AtomicFile::makeFolders(mountRoot_);
  if (isMounted(mountRoot_)) {
    if (mountSource(mountRoot_) != resource_) {
      throw std::runtime_error(mountRoot_ + " is already mounted: unmount it first (fusermount3 -u " + mountRoot_ + ")");
    }
    // Ours, left by an earlier process of the host, is kept while its velmora-mount serves
    // it; one whose velmora-mount died is mounted over (velmora-mount clears it first).
    if (!MountTable::isEndedFuseMount(mountRoot_, kMountType)) {
      mounted_ = true;
      return;
    }
  }
  const auto result = BoundedProgram::run({program_, resource_, mountRoot_}, kMountTimeout);
  // Exit status 0 alone is not success; the folder must also appear in the mount table.
  if (result.exitCode != 0 || !isMounted(mountRoot_)) {
    std::string why = result.output;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (result.timedOut) why = "it did not finish within " + std::to_string(kMountTimeout.count()) + " s";
    if (why.empty()) why = "exit status " + std::to_string(result.exitCode);
    // A failed run may still leave a mount behind, which would stand in the way of the next
    // attempt.
    if (isMounted(mountRoot_)) BoundedProgram::run({"fusermount3", "-u", mountRoot_}, kUnmountTimeout);
    throw std::runtime_error("cannot mount the catalogue at " + mountRoot_ + " with " + program_ + ": " + why);
  }
  mounted_ = true;
}

bool CatalogueMount::unmount() {
  if (!mounted_) return true;
  // Cleared before the attempt, so the destructor does not repeat one that failed.
  mounted_ = false;
  if (!isMounted(mountRoot_)) return true;
  BoundedProgram::run({"fusermount3", "-u", mountRoot_}, kUnmountTimeout);
  if (!isMounted(mountRoot_)) return true;
  // A file still open in the catalogue keeps the mount busy: detach it lazily so that
  // the next start finds the folder free.
  BoundedProgram::run({"fusermount3", "-u", "-z", mountRoot_}, kUnmountTimeout);
  return !isMounted(mountRoot_);
}

}  // namespace velmora::host
