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

namespace velmora::host {

namespace {

constexpr std::chrono::seconds kMountTimeout{30};
constexpr std::chrono::seconds kUnmountTimeout{15};

// Mount-table fields escape space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string& field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        path.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    path.push_back(field[i]);
  }
  return path;
}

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

bool CatalogueMount::isMounted(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    if ((fields >> id >> parent >> device >> root >> target) && unescapeMountField(target) == path) return true;
  }
  return false;
}

std::optional<std::string> CatalogueMount::mountSource(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> source;
  // The last line for the folder is what is mounted on top.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, target;
    if (!(fields >> id >> parent >> device >> root >> target) || unescapeMountField(target) != path) continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream rest(line.substr(separator + 3));
    std::string type, mounted;
    if (rest >> type >> mounted) source = type.rfind("fuse", 0) == 0 ? unescapeMountField(mounted) : std::string();
  }
  return source;
}

std::string CatalogueMount::findProgram() {
  std::error_code error;
  const auto self = std::filesystem::canonical("/proc/self/exe", error);
  if (!error) {
    const auto folder = self.parent_path();
    for (const auto& candidate : {folder / "velmora-mount", folder / "../lib/velmora/Velmora.app/Contents/MacOS/velmora-mount",
                                  folder / "Velmora.app/Contents/MacOS/velmora-mount"}) {
      if (isExecutable(candidate.string())) return candidate.lexically_normal().string();
    }
  }
  return "velmora-mount";
}

void CatalogueMount::mount() {
  AtomicFile::makeFolders(mountRoot_);
  if (isMounted(mountRoot_)) {
    if (mountSource(mountRoot_) == resource_) {
      mounted_ = true;
      return;
    }
    throw std::runtime_error(mountRoot_ + " is already mounted: unmount it first (fusermount3 -u " + mountRoot_ + ")");
  }
  const auto result = BoundedProgram::run({program_, resource_, mountRoot_}, kMountTimeout);
  if (result.exitCode != 0 || !isMounted(mountRoot_)) {
    std::string why = result.output;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    if (result.timedOut) why = "it did not finish within " + std::to_string(kMountTimeout.count()) + " s";
    if (why.empty()) why = "exit status " + std::to_string(result.exitCode);
    if (isMounted(mountRoot_)) BoundedProgram::run({"fusermount3", "-u", mountRoot_}, kUnmountTimeout);
    throw std::runtime_error("cannot mount the catalogue at " + mountRoot_ + " with " + program_ + ": " + why);
  }
  mounted_ = true;
}

bool CatalogueMount::unmount() {
  if (!mounted_) return true;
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
