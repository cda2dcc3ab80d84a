/*
 * Turns argument lists into a MountCommand and checks what it hands on: the two paths, the option
 * words, the volume's ro/rw choice and the argument vector for libfuse. Every test goes through
 * parse(), which binds a fresh command to a fresh CLI::App, so nothing carries over between cases.
 * Nothing is mounted here; the results are compared as plain strings, so order and escaping count.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "hosts/fuse/MountCommand.h"

namespace velmora::fuse {
namespace {

MountCommand parse(std::vector<std::string> arguments) {
  MountCommand command;
  CLI::App app;
  command.declare(app);
  // CLI11's vector overload consumes arguments from the back, so they go in last first; in natural
  // order "/mnt" would be taken before "/res".
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  app.parse(reversed);
  return command;
}

TEST(MountCommandTest, OptionsMayComeBeforeOrAfterThePathsAsMountHelpersPassThem) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> options;
    bool readOnly;
  } cases[] = {
      {"plain", {"/res", "/mnt"}, {}, false},
      {"before", {"-o", "ro,allow_other", "/res", "/mnt"}, {"ro", "allow_other"}, true},
      {"after, as mount.fuse3 calls", {"/res", "/mnt", "-o", "rw,fsname=x"}, {"rw", "fsname=x"}, false},
      {"repeated, the last of ro/rw wins", {"-o", "ro", "/res", "/mnt", "-o", "rw"}, {"ro", "rw"}, false},
      {"attached", {"-oro", "/res", "/mnt"}, {"ro"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountCommand command = parse(c.arguments);
    EXPECT_EQ(command.resource, "/res");
    EXPECT_EQ(command.mountpoint, "/mnt");
    EXPECT_EQ(command.options, c.options);
    EXPECT_EQ(command.readOnly(), c.readOnly);
    // Only the ro/rw choice reaches the volume: "ro,allow_other" gives just "-o", "ro", and no
    // options at all still gives "-o", "rw".
    EXPECT_EQ(command.volumeOptions(), (std::vector<std::string>{"-o", c.readOnly ? "ro" : "rw"}));
  }
}

TEST(MountCommandTest, LibfuseGetsTheDefaultsThenTheUsersOptionsWithoutFstabWords) {
  // The comma in the path must come out as "\,", or it would split the fsname option in two. The
  // user's fsname=mine stays behind the default one.
  MountCommand command = parse({"-f", "--attr-timeout", "2.5", "/srv/a,b", "/mnt", "-o",
                                "defaults,nofail,_netdev,x-systemd.automount,allow_other,fsname=mine,ro"});
  EXPECT_TRUE(command.foreground);
  EXPECT_DOUBLE_EQ(command.attributeTimeout, 2.5);
  EXPECT_EQ(command.fuseArguments(),
            (std::vector<std::string>{"velmora-mount", "-o",
                                      "default_permissions,fsname=/srv/a\\,b,subtype=velmora,allow_other,fsname=mine,ro"}));
}

// The kernel checks permissions itself only where other users reach the mount; a user who
// asks for the checks anyway gets them.
TEST(MountCommandTest, KernelPermissionChecksOnlyWhereOthersReachTheMount) {
  struct Case {
    std::string options;
    std::string expected;
  } cases[] = {
      {"rw", "fsname=/res,subtype=velmora,rw"},
      {"allow_root", "default_permissions,fsname=/res,subtype=velmora,allow_root"},
      {"default_permissions", "fsname=/res,subtype=velmora,default_permissions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(parse({"/res", "/mnt", "-o", c.options}).fuseArguments(),
              (std::vector<std::string>{"velmora-mount", "-o", c.expected}));
  }
}

TEST(MountCommandTest, MissingPathsAndBadTimeoutsAreRefused) {
  EXPECT_THROW(parse({"/res"}), CLI::ParseError);
  // The "-1" must be refused as a value, although both paths are present.
  EXPECT_THROW(parse({"--attr-timeout", "-1", "/res", "/mnt"}), CLI::ParseError);
  EXPECT_THROW(parse({"/res", "/mnt", "-o"}), CLI::ParseError);
}

}  // namespace
}  // namespace velmora::fuse
