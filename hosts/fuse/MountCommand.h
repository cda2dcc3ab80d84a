// MountCommand: the command line of velmora-mount, in both of the ways it is called:
//
//   velmora-mount [-o OPTIONS] [-f] [-d] [--attr-timeout SECONDS] RESOURCE MOUNTPOINT
//   velmora-mount RESOURCE MOUNTPOINT -o OPTIONS        (mount.fuse3, fstab)
//
// Options may come before or after the two paths, and `-o` may repeat. The mount options
// go to libfuse as they are (allow_other, ro, fsname=..., ...), after the host's defaults
// (fsname = the resource, subtype velmora, and default_permissions when allow_other or
// allow_root lets other users in), so a later option wins;
// words that only mean something to mount(8) and fstab (defaults, noauto, nofail, _netdev,
// user, x-...) are dropped. "ro" also makes the volume's session read-only.
//
// Value type.
//
//   auto command = MountCommand::parse(argc, argv);   // throws CLI::ParseError
//   command.fuseArguments();                         // {"velmora-mount", "-o", "fsname=...,subtype=velmora"}
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace velmora::fuse {

struct MountCommand {
  std::string resource;
  std::string mountpoint;
  bool foreground = false;
  bool debug = false;
  double attributeTimeout = 1.0;
  // Every -o word, in order, split at commas.
  std::vector<std::string> options;
  // Where the file-system extension's bundle is; empty: next to the executable.
  std::string extensionBundle;

  // Declares the options on an app (for parsing and --help).
  void declare(CLI::App& app);
  // Whether the last of "ro"/"rw" among the options is "ro".
  bool readOnly() const;
  // The arguments for fuse_session_new.
  std::vector<std::string> fuseArguments() const;
  // The options given to the volume's activation and mount.
  std::vector<std::string> volumeOptions() const;
};

}  // namespace velmora::fuse
