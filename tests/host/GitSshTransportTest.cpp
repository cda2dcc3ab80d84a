// The git driver over ssh, end to end: a private sshd on 127.0.0.1 serving the bare
// repositories of a GitRemote, reached through GIT_SSH_COMMAND as a user would configure
// it. Clone and the tip with its sizes (object-info over ssh), for the ssh:// URL and the
// scp-like form, each to 127.0.0.1 and [::1]; downloads.
#include "host/git/GitRepository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "host/git/ObjectInfoClient.h"
#include "tests/support/FileContents.h"
#include "tests/support/GitRemote.h"
#include "tests/support/SshServer.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using testing::GitRemote;
using testing::SshServer;
using testing::TemporaryDirectory;

GitRepository::Deadline in(std::chrono::seconds seconds) { return std::chrono::steady_clock::now() + seconds; }

using velmora::testing::readFile;

const std::vector<GitRemote::File> kFiles = {
    {"README.md", "hello over ssh\n"},
    {"empty", ""},
    {"bin/run", "#!/bin/sh\necho run\n", GitRemote::executable},
    {"src/data.bin", std::string(70000, '\x7f') + "end"},
    {"src/link", "data.bin", GitRemote::link},
};

class GitRepositorySshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote.create("owner/name", kFiles);
    ssh.emplace(std::vector<std::string>{"GIT_CONFIG_GLOBAL=" + remote.serverConfig(), "GIT_CONFIG_NOSYSTEM=1"});
    if (const char* before = std::getenv("GIT_SSH_COMMAND")) sshCommandBefore = before;
    ::setenv("GIT_SSH_COMMAND", ssh->command().c_str(), 1);
  }
  void TearDown() override {
    sshCommandBefore ? ::setenv("GIT_SSH_COMMAND", sshCommandBefore->c_str(), 1) : ::unsetenv("GIT_SSH_COMMAND");
  }

  // The forms git takes; the scp-like ones have their port from the ssh configuration.
  // IPv6 hosts are written in brackets, which ssh must not see.
  std::vector<std::string> urls() const {
    const std::string path = remote.path("owner/name");
    return {"ssh://" + ssh->user() + "@127.0.0.1:" + std::to_string(ssh->port()) + path,
            ssh->user() + "@127.0.0.1:" + path, "ssh://" + ssh->user() + "@[::1]:" + std::to_string(ssh->port()) + path,
            ssh->user() + "@[::1]:" + path};
  }

  GitRemote remote;
  std::optional<SshServer> ssh;
  std::optional<std::string> sshCommandBefore;
  TemporaryDirectory local;
};

TEST_F(GitRepositorySshTest, CloneTipWithSizesFromObjectInfoAndDownloadOverEachURLForm) {
  std::set<std::string> fileBlobs;
  for (const GitRemote::File& file : kFiles) {
    if (file.kind != GitRemote::link) fileBlobs.insert(remote.objectId("owner/name", file.path));
  }
  int store = 0;
  for (const std::string& url : urls()) {
    SCOPED_TRACE(url);
    remote.clearLog();
    const std::string directory = local.file("store" + std::to_string(store++));
    GitRepository repository = GitRepository::clone(url, directory, in(std::chrono::seconds(30)));
    EXPECT_EQ(repository.remoteURL(), url);
    const GitTip tip = repository.tip(in(std::chrono::seconds(30)));
    EXPECT_EQ(tip.commit, remote.git({"--git-dir=" + remote.path("owner/name"), "rev-parse", "main"}).substr(0, 40));
    std::map<std::string, RepositoryEntry> entries;
    for (const RepositoryEntry& entry : tip.entries) entries[entry.path] = entry;
    EXPECT_EQ(entries.size(), 7u);  // the five, bin and src
    for (const GitRemote::File& file : kFiles) {
      ASSERT_TRUE(entries.contains(file.path)) << file.path;
      const RepositoryEntry& entry = entries.at(file.path);
      EXPECT_EQ(entry.oid, remote.objectId("owner/name", file.path)) << file.path;
      // Sizes of files come from object-info alone: no file's blob was sent, and the
      // store holds none.
      EXPECT_EQ(entry.size, file.contents.size()) << file.path;
      EXPECT_EQ(entry.linkTarget, file.kind == GitRemote::link ? file.contents : "") << file.path;
    }
    for (const std::string& wanted : remote.wantedObjects()) EXPECT_FALSE(fileBlobs.contains(wanted)) << wanted;
    EXPECT_EQ(remote.packsSent(), 2u) << "the clone, then the link";
    const std::string missing = remote.git(
        {"-C", directory, "rev-list", "--objects", "--no-object-names", "--missing=print", "origin/HEAD^{tree}"});
    for (const std::string& blob : fileBlobs) EXPECT_NE(missing.find("?" + blob), std::string::npos) << blob;

    // A few blobs, in one fetch, byte for byte. (git's own transport: once is enough.)
    if (store > 2) continue;
    remote.clearLog();
    const std::string contents = local.file("contents" + std::to_string(store));
    const std::vector<std::string> wanted = {remote.objectId("owner/name", "src/data.bin"),
                                             remote.objectId("owner/name", "bin/run"),
                                             remote.objectId("owner/name", "README.md")};
    repository.download(wanted, contents, {}, in(std::chrono::seconds(30)));
    EXPECT_EQ(remote.packsSent(), 1u);
    EXPECT_EQ(readFile(contents + "/" + wanted[0]), kFiles[3].contents);
    EXPECT_EQ(readFile(contents + "/" + wanted[1]), kFiles[2].contents);
    EXPECT_EQ(readFile(contents + "/" + wanted[2]), kFiles[0].contents);
  }
}

// ssh set up for git in its configuration rather than the environment is used for the
// sizes too; and a remote that refuses says why.
TEST_F(GitRepositorySshTest, SizesFollowCoreSshCommandAndARefusalGivesTheRemotesReason) {
  const std::string url = urls().front();
  const std::string directory = local.file("store");
  GitRepository repository = GitRepository::clone(url, directory, in(std::chrono::seconds(30)));
  ::unsetenv("GIT_SSH_COMMAND");
  remote.git({"-C", directory, "config", "core.sshCommand", ssh->command()});
  const GitTip tip = repository.tip(in(std::chrono::seconds(30)));
  const auto data = std::find_if(tip.entries.begin(), tip.entries.end(),
                                 [](const RepositoryEntry& entry) { return entry.path == "src/data.bin"; });
  ASSERT_NE(data, tip.entries.end());
  EXPECT_EQ(data->size, kFiles[3].contents.size());

  const std::string absent = "ssh://" + ssh->user() + "@127.0.0.1:" + std::to_string(ssh->port()) + "/absent/repo.git";
  const auto started = std::chrono::steady_clock::now();
  try {
    ObjectInfoClient::sizes(absent, {remote.objectId("owner/name", "README.md")}, in(std::chrono::seconds(20)),
                            ssh->command());
    ADD_FAILURE() << "a missing repository gave sizes";
  } catch (const GitFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("/absent/repo.git' does not appear to be a git repository"),
              std::string::npos)
        << failure.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmora::host
