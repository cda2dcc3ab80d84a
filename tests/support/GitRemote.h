// GitRemote: bare git repositories in a temporary folder, served by `git daemon` on
// 127.0.0.1, for tests of the git driver against a real remote.
//
// Each repository is made from a description (files with their contents, executables,
// links, nested folders) and allows what a partial clone needs (filters, any object id
// in a want, object-info). The daemon runs every pack-objects through a hook of the
// fixture's, which logs the objects each run was asked for and the bytes it sent, and can
// throttle its output so that a transfer lasts long enough to be killed. The hook comes
// from the daemon's global configuration (a file of the fixture's), since git takes it
// from no repository's.
//
//   GitRemote remote;
//   remote.create("owner/name", {{"README", "hello\n"}, {"bin/run", "#!/bin/sh\n", GitRemote::executable}});
//   remote.startDaemon();
//   clone(remote.gitURL("owner/name"), ...);
//   EXPECT_EQ(remote.packsSent(), 1u);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {

class GitRemote {
 public:
  enum Kind { file, executable, link };
  struct File {
    std::string path;      // "/"-separated; folders are made as needed
    std::string contents;  // links: the target
    Kind kind = file;
  };
  struct PackRun {
    std::vector<std::string> wanted;  // the object ids pack-objects was asked for
    uint64_t bytes = 0;               // what it sent
  };

  GitRemote();
  ~GitRemote();
  GitRemote(const GitRemote&) = delete;
  GitRemote& operator=(const GitRemote&) = delete;

  // A bare repository `name` ("owner/name", served as "owner/name.git") with one commit of
  // `files` on "main"; returns the commit. Throws std::runtime_error when git fails.
  std::string create(const std::string& name, const std::vector<File>& files, bool advertiseObjectInfo = true);
  // A new commit on "main": `changes` written (added or replaced), `removals` deleted.
  std::string push(const std::string& name, const std::vector<File>& changes,
                   const std::vector<std::string>& removals = {});
  // The id of the object at `path` in the tip of "main".
  std::string objectId(const std::string& name, const std::string& path) const;

  void startDaemon();
  void stopDaemon();  // SIGTERM to the daemon and everything it started, and a wait
  void killDaemon();  // SIGKILL to the same, at once: a transfer stops in the middle
  bool daemonRunning() const { return daemon_ > 0; }
  // Pack-objects sends at most this many bytes a second from now on; 0 for no limit.
  void throttle(uint64_t bytesPerSecond);

  std::string gitURL(const std::string& name) const;  // needs the daemon
  std::string fileURL(const std::string& name) const;
  std::string path(const std::string& name) const;
  // The global git configuration the remote's servers run with (the pack-objects hook), for
  // another server (sshd) to give its git the same.
  std::string serverConfig() const { return folder_.file("daemon-gitconfig"); }

  // What the daemon's pack-objects did: runs that finished, runs that began.
  std::vector<PackRun> packRuns() const;
  size_t packsStarted() const;
  size_t packsSent() const { return packRuns().size(); }
  uint64_t bytesSent() const;
  std::vector<std::string> wantedObjects() const;  // over every finished run
  void clearLog();

  // Runs git (argv without "git") in `directory`; returns its output; throws on failure.
  std::string git(const std::vector<std::string>& arguments, const std::string& directory = {}) const;

 private:
  void writeFiles(const std::string& work, const std::vector<File>& files) const;
  std::string commitAll(const std::string& name, const std::string& message);

  TemporaryDirectory folder_;
  pid_t daemon_ = -1;
  int port_ = 0;
  int commits_ = 0;
};

}  // namespace velmora::testing
