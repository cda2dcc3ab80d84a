#include "hosts/fuse/MountCommand.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace velmora::fuse {
namespace {

std::vector<std::string> splitAtCommas(const std::string& list) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) words.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Words of fstab and mount(8) that are not mount options of a FUSE file system.
bool isMountCommandWord(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kWords = {"defaults", "auto",  "noauto", "nofail",
                                                              "_netdev",  "user", "users",  "nouser"};
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end() || word.substr(0, 2) == "x-" ||
         word.substr(0, 8) == "comment=";
}

// libfuse reads a comma or backslash inside an option value when escaped by a backslash.
std::string escaped(const std::string& value) {
  std::string result;
  for (char c : value) {
    if (c == ',' || c == '\\') result.push_back('\\');
    result.push_back(c);
  }
  return result;
}

}  // namespace

void MountCommand::declare(CLI::App& app) {
  app.add_option("RESOURCE", resource, "the folder holding the service's connection.json")->required();
  app.add_option("MOUNTPOINT", mountpoint, "the directory to mount on")->required();
  app.add_option_function<std::vector<std::string>>(
         "-o",
         [this](const std::vector<std::string>& lists) {
           for (const auto& list : lists) {
             for (auto& word : splitAtCommas(list)) options.push_back(std::move(word));
           }
         },
         "mount options, comma-separated: ro, rw, allow_other, default_permissions, fsname=NAME, ... "
         "(passed to libfuse; may be repeated and may follow the paths)")
      ->allow_extra_args(false)
      ->type_name("OPTIONS");
  app.add_flag("-f,--foreground", foreground, "stay in the foreground (otherwise detach once mounted)");
  app.add_flag("-d,--debug", debug, "print every FUSE request (implies -f)");
  app.add_option("--attr-timeout", attributeTimeout, "how long the kernel keeps attributes and names, in seconds")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  app.add_option("--extension-bundle", extensionBundle,
                 "the VelmoraFSKit.appex bundle (default: ../PlugIns/VelmoraFSKit.appex beside the executable)");
}

bool MountCommand::readOnly() const {
  bool readOnly = false;
  for (const auto& word : options) {
    if (word == "ro") readOnly = true;
    if (word == "rw") readOnly = false;
  }
  return readOnly;
}

std::vector<std::string> MountCommand::fuseArguments() const {
  // When only the mounting user can reach the mount, the service, running as that user,
  // checks every access on the real files; the kernel's own checks would only cost a
  // fresh getattr of the parent after each change. Others reaching the mount need them.
  bool othersReach = std::any_of(options.begin(), options.end(),
                                 [](const std::string& word) { return word == "allow_other" || word == "allow_root"; });
  std::string list = std::string(othersReach ? "default_permissions," : "") + "fsname=" + escaped(resource) +
                     ",subtype=velmora";
  for (const auto& word : options) {
    if (isMountCommandWord(word)) continue;
    list += "," + word;
  }
  std::vector<std::string> arguments{"velmora-mount", "-o", list};
  if (debug) arguments.push_back("-d");
  return arguments;
}

std::vector<std::string> MountCommand::volumeOptions() const { return {"-o", readOnly() ? "ro" : "rw"}; }

}  // namespace velmora::fuse
