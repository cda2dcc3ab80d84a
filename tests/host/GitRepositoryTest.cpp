// The git driver against real remotes: a bare repository served by git daemon (git://) or
// read directly (file://), with a log of what the remote's pack-objects sent.
#include "host/git/GitRepository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "host/git/ObjectInfoClient.h"
#include "host/git/PacketLineReader.h"
#include "tests/support/FileContents.h"
#include "tests/support/GitRemote.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;
using testing::GitRemote;
using testing::TemporaryDirectory;

GitRepository::Deadline in(std::chrono::seconds seconds) { return std::chrono::steady_clock::now() + seconds; }

using velmora::testing::incompressibleBytes;
using velmora::testing::readFile;

const std::vector<GitRemote::File> kFiles = {
    {"README.md", "hello\n"},
    {"empty", ""},
    {"bin/run", "#!/bin/sh\necho run\n", GitRemote::executable},
    {"src/deep/nested/data.txt", std::string(10000, 'x') + "end\n"},
    {"src/deep/link", "nested/data.txt", GitRemote::link},
    {"top-link", "../outside/of/the/tree", GitRemote::link},
};

std::map<std::string, RepositoryEntry> byPath(const GitTip& tip) {
  std::map<std::string, RepositoryEntry> entries;
  for (const RepositoryEntry& entry : tip.entries) entries[entry.path] = entry;
  return entries;
}

TEST(GitRepositoryURLTest, AllowsOnlyTheFourTransportsAndRefusesWhatGitOrSshWouldMisread) {
  const std::vector<std::string> allowed = {
      "https://example.com/owner/name.git", "ssh://git@example.com:2222/owner/name", "git@example.com:owner/name.git",
      "git://127.0.0.1:9418/owner/name.git", "file:///srv/git/owner/name.git", "/srv/git/owner/name",
      "https://[::1]/owner/name", "git@[::1]:owner/name", "[fe80::1]:/srv/owner/name",
  };
  for (const std::string& url : allowed) EXPECT_NO_THROW(GitRepository::checkRemoteURL(url)) << url;
  const std::vector<std::string> refused = {
      "", "ext::sh -c touch% /tmp/pwned", "fd::17", "xxx::https://example.com/a/b", "-uhttps://example.com/a/b",
      "--upload-pack=touch /tmp/x", "http://example.com/owner/name", "ftp://example.com/owner/name",
      "https://example.com/owner/na\nme", "https://exa\tmple.com/a/b", "ssh://-oProxyCommand=touch%20x/a/b",
      "-oProxyCommand=x:a/b", "git@-oProxyCommand=x:a/b", "relative/path", "file://otherhost/srv/a/b",
      "https://example.com", "git@example.com:", "git@example.com:-a/b", "ssh://example.com:99999/a/b",
      "https://user:secret@example.com/a/b",
  };
  for (const std::string& url : refused) {
    EXPECT_THROW(GitRepository::checkRemoteURL(url), std::invalid_argument) << url;
  }
}

TEST(GitRepositoryURLTest, RepositoryIdIsTheLastTwoPathComponents) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/owner/name.git", "owner/name"},
      {"https://example.com/group/sub/owner/name/", "owner/name"},
      {"git@example.com:owner/my.repo_1-x.git", "owner/my.repo_1-x"},
      {"file:///srv/git/o/n.git/", "o/n"},
      {"/srv/git/Owner/Name", "Owner/Name"},
  };
  for (const auto& [url, id] : cases) EXPECT_EQ(GitRepository::repositoryIdOf(url), id) << url;
  const std::vector<std::string> refused = {
      "https://example.com/name.git", "git@example.com:name", "https://example.com/owner/..",
      "https://example.com/owner/.git", "https://example.com/../name", "https://example.com/own er/name",
      "https://example.com/owner/na%2Fme", "https://example.com/owner/name?x=1", "ext::x/y",
  };
  for (const std::string& url : refused) {
    EXPECT_THROW(GitRepository::repositoryIdOf(url), std::invalid_argument) << url;
  }
}

// The object-info conversation against a scripted remote: whatever it answers is either
// parsed or refused with GitFailure, never read past its end or waited on forever.
TEST(GitRepositoryObjectInfoTest, ParsesTheAnswerAndRefusesMalformedOnes) {
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  auto pkt = [](const std::string& data) { return PacketLineReader::encode(data); };
  const std::string advertisement = pkt("version 2\n") + pkt("agent=git/2.39\n") + pkt("object-info\n") + "0000";
  struct Case {
    std::string name;
    std::string remote;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"good", advertisement + pkt("size\n") + pkt(a + " 12\n") + pkt(b + " \n") + "0000", false},
      {"not advertised", pkt("version 2\n") + pkt("ls-refs\n") + "0000", false},
      {"version 0", pkt(a + " HEAD\0multi_ack\n"), false},
      {"cut in a length", advertisement + "00", true},
      {"cut in the data", advertisement + "0030size", true},
      {"length not hex", advertisement + "00zz", true},
      {"length 3", advertisement + "0003", true},
      {"too long", advertisement + "fff0" + std::string(100, 'x'), true},
      {"no size header", advertisement + pkt(a + " 12\n") + "0000", true},
      {"size not a number", advertisement + pkt("size\n") + pkt(a + " 1x\n") + "0000", true},
      {"size too large", advertisement + pkt("size\n") + pkt(a + " 123456789012345678901\n") + "0000", true},
      {"unasked object", advertisement + pkt("size\n") + pkt(std::string(40, 'c') + " 1\n") + "0000", true},
      {"more lines than asked", advertisement + pkt("size\n") + pkt(a + " 1\n") + pkt(b + " 1\n") + pkt(a + " 1\n"), true},
      {"error", pkt("ERR access denied\n"), true},
      {"nothing", "", true},
  };
  for (const Case& test : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::write(pair[1], test.remote.data(), test.remote.size()), static_cast<ssize_t>(test.remote.size()));
    ::shutdown(pair[1], SHUT_WR);
    const auto started = std::chrono::steady_clock::now();
    if (test.fails) {
      EXPECT_THROW(ObjectInfoClient::ask(pair[0], pair[0], {a, b}, in(std::chrono::seconds(5))), GitFailure) << test.name;
    } else {
      const auto sizes = ObjectInfoClient::ask(pair[0], pair[0], {a, b}, in(std::chrono::seconds(5)));
      if (test.name == "good") {
        ASSERT_TRUE(sizes) << test.name;
        EXPECT_EQ(*sizes, (ObjectInfoClient::Sizes{{a, 12}})) << test.name;
      } else {
        EXPECT_FALSE(sizes) << test.name;
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << test.name;
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

TEST(GitRepositoryObjectInfoTest, ASilentRemoteEndsAtTheDeadline) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(ObjectInfoClient::ask(pair[0], pair[0], {std::string(40, 'a')}, in(std::chrono::seconds(1))), GitFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ::close(pair[0]);
  ::close(pair[1]);
}

class GitRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote.create("owner/name", kFiles);
    remote.startDaemon();
  }

  GitRepository cloneOver(const std::string& url) {
    return GitRepository::clone(url, local.file("store"), in(std::chrono::seconds(60)));
  }

  GitRemote remote;
  TemporaryDirectory local;
};

TEST_F(GitRepositoryTest, CloneShowsEveryEntryWithSizesAndLinkTargetsAndDownloadsNoFileContent) {
  GitRepository repository = cloneOver(remote.gitURL("owner/name"));
  const GitTip tip = repository.tip(in(std::chrono::seconds(60)));
  EXPECT_EQ(tip.branch, "main");
  EXPECT_EQ(tip.commit, remote.git({"--git-dir=" + remote.path("owner/name"), "rev-parse", "main"}).substr(0, 40));
  EXPECT_EQ(tip.commitTimeNS % 1'000'000'000, 0);
  EXPECT_GT(tip.commitTimeNS, int64_t{1'700'000'000} * 1'000'000'000);

  const auto entries = byPath(tip);
  std::set<std::string> paths;
  for (const auto& [path, entry] : entries) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{"README.md", "empty", "bin", "bin/run", "src", "src/deep", "src/deep/nested",
                                          "src/deep/nested/data.txt", "src/deep/link", "top-link"}));
  for (const GitRemote::File& file : kFiles) {
    const RepositoryEntry& entry = entries.at(file.path);
    EXPECT_EQ(entry.oid, remote.objectId("owner/name", file.path)) << file.path;
    EXPECT_EQ(entry.size, file.contents.size()) << file.path;
    EXPECT_EQ(entry.mode, file.kind == GitRemote::link ? 0120000u : file.kind == GitRemote::executable ? 0100755u : 0100644u)
        << file.path;
    EXPECT_EQ(entry.linkTarget, file.kind == GitRemote::link ? file.contents : "") << file.path;
  }
  EXPECT_EQ(entries.at("src/deep").mode, 040000u);
  EXPECT_EQ(entries.at("src/deep").oid, remote.objectId("owner/name", "src/deep"));

  // What the remote sent: the commit, and the link blobs on their own; no file's content.
  std::set<std::string> fileBlobs;
  for (const GitRemote::File& file : kFiles) {
    if (file.kind != GitRemote::link) fileBlobs.insert(remote.objectId("owner/name", file.path));
  }
  const std::vector<std::string> wanted = remote.wantedObjects();
  EXPECT_EQ(std::set<std::string>(wanted.begin(), wanted.end()),
            (std::set<std::string>{tip.commit, remote.objectId("owner/name", "src/deep/link"),
                                   remote.objectId("owner/name", "top-link")}));
  EXPECT_EQ(remote.packsSent(), 2u);  // the clone, then the links
  // The store holds no blob of a file.
  const std::string missing = remote.git(
      {"-C", repository.directory(), "rev-list", "--objects", "--no-object-names", "--missing=print", "origin/HEAD^{tree}"});
  for (const std::string& blob : fileBlobs) EXPECT_NE(missing.find("?" + blob), std::string::npos) << blob;

  // The link blobs stay: a second look fetches nothing.
  remote.clearLog();
  EXPECT_EQ(byPath(repository.tip(in(std::chrono::seconds(60)))).at("top-link").linkTarget, "../outside/of/the/tree");
  EXPECT_EQ(remote.packsStarted(), 0u);
}

TEST_F(GitRepositoryTest, ObjectInfoSizesOverFileURLAndNoneFromARemoteThatCannotBeAsked) {
  {
    GitRepository repository = cloneOver(remote.fileURL("owner/name"));
    const auto entries = byPath(repository.tip(in(std::chrono::seconds(60))));
    EXPECT_EQ(entries.at("src/deep/nested/data.txt").size, 10004u);
    EXPECT_EQ(entries.at("empty").size, 0u);
    EXPECT_EQ(entries.at("bin/run").size, 19u);
  }
  // A remote that cannot be asked: the tree is whole, with link targets, and no sizes.
  // (Git 2.39's upload-pack advertises object-info always; a remote that does not is
  // covered by the scripted remote of ObjectInfoClientTest.)
  GitRepository repository = GitRepository::clone(remote.gitURL("owner/name"), local.file("other"), in(std::chrono::seconds(60)));
  repository.tip(in(std::chrono::seconds(60)));  // the links are fetched
  remote.stopDaemon();
  const GitTip tip = repository.tip(in(std::chrono::seconds(60)));
  EXPECT_EQ(tip.entries.size(), 10u);
  for (const RepositoryEntry& entry : tip.entries) {
    if (entry.isLink()) {
      EXPECT_EQ(entry.size, entry.linkTarget.size()) << entry.path;
    } else if (!entry.isFolder()) {
      EXPECT_FALSE(entry.size) << entry.path;
    }
  }
}

TEST_F(GitRepositoryTest, CloneFailureLeavesNothingAndAnExistingFolderIsRefused) {
  EXPECT_THROW(GitRepository::clone(remote.gitURL("owner/absent"), local.file("x/store"), in(std::chrono::seconds(60))),
               GitFailure);
  EXPECT_FALSE(fs::exists(local.file("x/store")));
  fs::create_directories(local.file("taken"));
  EXPECT_THROW(GitRepository::clone(remote.gitURL("owner/name"), local.file("taken"), in(std::chrono::seconds(60))),
               GitFailure);
  EXPECT_THROW(GitRepository::clone("ext::sh -c id", local.file("y"), in(std::chrono::seconds(60))),
               std::invalid_argument);
  EXPECT_FALSE(fs::exists(local.file("y")));
}

TEST_F(GitRepositoryTest, DownloadWritesExactBytesInOneBatchAndTheStoreKeepsNone) {
  std::vector<GitRemote::File> many;
  for (int i = 0; i < 40; ++i) many.push_back({"many/f" + std::to_string(i), incompressibleBytes(1000 + i * 37, i)});
  remote.push("owner/name", many);
  GitRepository repository = cloneOver(remote.gitURL("owner/name"));
  const GitTip tip = repository.tip(in(std::chrono::seconds(60)));
  const auto packsBefore = remote.git({"-C", repository.directory(), "count-objects", "-v"});

  std::vector<std::string> oids;
  for (const GitRemote::File& file : many) oids.push_back(remote.objectId("owner/name", file.path));
  oids.push_back(oids.front());  // asked twice, written once
  remote.clearLog();
  uint64_t lastBlobs = 0;
  uint64_t lastBytes = 0;
  const std::string contents = local.file("contents");
  fs::create_directories(contents);
  std::ofstream(contents + "/.tmp-leftover") << "half";
  repository.download(oids, contents,
                      [&](uint64_t blobs, uint64_t bytes) {
                        lastBlobs = blobs;
                        lastBytes = bytes;
                      },
                      in(std::chrono::seconds(60)));
  ASSERT_EQ(remote.packsSent(), 1u);
  EXPECT_EQ(remote.packRuns()[0].wanted.size(), many.size());
  uint64_t total = 0;
  for (const GitRemote::File& file : many) {
    EXPECT_EQ(readFile(contents + "/" + remote.objectId("owner/name", file.path)), file.contents) << file.path;
    total += file.contents.size();
  }
  EXPECT_EQ(lastBlobs, many.size());
  EXPECT_EQ(lastBytes, total);
  EXPECT_FALSE(fs::exists(contents + "/.tmp-leftover"));
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(contents), fs::directory_iterator())), many.size());
  // The store is as it was before: the fetched pack went again.
  EXPECT_EQ(remote.git({"-C", repository.directory(), "count-objects", "-v"}), packsBefore);

  // Held already: nothing is fetched.
  remote.clearLog();
  repository.download(oids, contents, {}, in(std::chrono::seconds(60)));
  EXPECT_EQ(remote.packsStarted(), 0u);
  EXPECT_THROW(repository.download({"not-an-id"}, contents, {}, in(std::chrono::seconds(60))), std::invalid_argument);
}

TEST_F(GitRepositoryTest, ARemoteKilledOrTooSlowMidDownloadFailsInTimeAndLeavesNoPartialFile) {
  // Several blobs: git reports its progress as objects complete.
  std::vector<GitRemote::File> big;
  for (int i = 0; i < 8; ++i) big.push_back({"big/" + std::to_string(i), incompressibleBytes(400 << 10, 7 + i)});
  remote.push("owner/name", big);
  GitRepository repository = cloneOver(remote.gitURL("owner/name"));
  std::vector<std::string> oids;
  uint64_t total = 0;
  for (const GitRemote::File& file : big) {
    oids.push_back(remote.objectId("owner/name", file.path));
    total += file.contents.size();
  }
  const std::string contents = local.file("contents");
  remote.throttle(200 << 10);

  // Too slow for the deadline.
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(repository.download(oids, contents, {}, in(std::chrono::seconds(2))), GitFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (const auto& entry : fs::directory_iterator(contents)) ADD_FAILURE() << "left behind: " << entry.path();

  // Killed in the middle, with progress seen before.
  remote.clearLog();
  std::atomic<uint64_t> progressBytes = 0;
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (remote.packsStarted() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    remote.killDaemon();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_THROW(repository.download(oids, contents, [&](uint64_t, uint64_t bytes) { progressBytes = bytes; },
                                   in(std::chrono::seconds(60))),
               GitFailure);
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_GT(progressBytes.load(), 0u);
  EXPECT_LT(progressBytes.load(), total);
  for (const auto& entry : fs::directory_iterator(contents)) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(GitRepositoryTest, FetchAfterAPushMovesTheTip) {
  GitRepository repository = cloneOver(remote.gitURL("owner/name"));
  const std::string before = repository.tip(in(std::chrono::seconds(60))).commit;
  const std::string pushed = remote.push("owner/name", {{"README.md", "changed\n"}, {"new/file", "n"}}, {"empty"});
  EXPECT_EQ(repository.tip(in(std::chrono::seconds(60))).commit, before);  // not before a fetch
  EXPECT_EQ(repository.fetch(in(std::chrono::seconds(60))), pushed);
  const GitTip tip = repository.tip(in(std::chrono::seconds(60)));
  EXPECT_EQ(tip.commit, pushed);
  const auto entries = byPath(tip);
  EXPECT_EQ(entries.at("README.md").size, 8u);
  EXPECT_EQ(entries.at("README.md").oid, remote.objectId("owner/name", "README.md"));
  EXPECT_TRUE(entries.contains("new/file"));
  EXPECT_FALSE(entries.contains("empty"));
}

TEST_F(GitRepositoryTest, CheckoutKeepsWhatWouldBeLostAndRemovingGivesTheContentsBack) {
  GitRepository repository = cloneOver(remote.gitURL("owner/name"));
  const GitTip tip = repository.tip(in(std::chrono::seconds(60)));
  EXPECT_FALSE(repository.hasWorkTree());
  const std::string contents = local.file("contents");
  const std::string readme = remote.objectId("owner/name", "README.md");
  repository.download({readme}, contents, {}, in(std::chrono::seconds(60)));

  remote.clearLog();
  // The host serves files with no umask of its own; a checkout still gets the usual modes.
  const mode_t umaskBefore = ::umask(0);
  repository.checkout(contents, in(std::chrono::seconds(60)));
  ::umask(umaskBefore);
  EXPECT_TRUE(repository.hasWorkTree());
  const std::string work = repository.directory();
  EXPECT_EQ(fs::status(work + "/README.md").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(work + "/bin/run").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(work + "/bin").permissions(), fs::perms(0755));
  for (const GitRemote::File& file : kFiles) {
    if (file.kind == GitRemote::link) {
      EXPECT_EQ(fs::read_symlink(work + "/" + file.path), file.contents);
    } else {
      EXPECT_EQ(readFile(work + "/" + file.path), file.contents) << file.path;
    }
  }
  EXPECT_NE(fs::status(work + "/bin/run").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The held content was not fetched again.
  const std::vector<std::string> wanted = remote.wantedObjects();
  EXPECT_EQ(std::count(wanted.begin(), wanted.end(), readme), 0);
  EXPECT_EQ(remote.packsSent(), 1u);
  EXPECT_EQ(repository.reasonToKeepWorkTree(in(std::chrono::seconds(60))), std::nullopt);

  // Each thing that would be lost is named, and refuses the removal.
  auto git = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"-C", work, "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return remote.git(all);
  };
  std::ofstream(work + "/README.md") << "edited\n";
  std::ofstream(work + "/bin/run") << "edited\n";
  std::ofstream(work + "/notes.txt") << "mine\n";
  const auto indexBefore = fs::last_write_time(work + "/.git/index");
  EXPECT_EQ(repository.reasonToKeepWorkTree(in(std::chrono::seconds(60))),
            "2 files with local changes, 1 untracked file");
  // The check leaves the index as it was, for a git the user may be running there.
  EXPECT_EQ(fs::last_write_time(work + "/.git/index"), indexBefore);
  EXPECT_THROW(repository.removeWorkTree(in(std::chrono::seconds(60))), GitFailure);
  EXPECT_EQ(readFile(work + "/notes.txt"), "mine\n");
  EXPECT_EQ(readFile(work + "/README.md"), "edited\n");

  git({"stash", "push", "-q", "--include-untracked"});
  EXPECT_EQ(repository.reasonToKeepWorkTree(in(std::chrono::seconds(60))), "1 stash");
  git({"stash", "pop", "-q"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "local"});
  EXPECT_EQ(repository.reasonToKeepWorkTree(in(std::chrono::seconds(60))), "1 commit not on the remote");
  EXPECT_THROW(repository.removeWorkTree(in(std::chrono::seconds(60))), GitFailure);
  EXPECT_TRUE(repository.hasWorkTree());
  git({"reset", "-q", "--hard", "origin/main"});
  git({"reflog", "expire", "--expire=now", "--all"});
  EXPECT_EQ(repository.reasonToKeepWorkTree(in(std::chrono::seconds(60))), std::nullopt);

  repository.removeWorkTree(in(std::chrono::seconds(60)));
  EXPECT_FALSE(repository.hasWorkTree());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".git"});
  // The store is a contentless partial clone again, of the same remote, and still works.
  EXPECT_EQ(repository.remoteURL(), remote.gitURL("owner/name"));
  const std::string missing =
      remote.git({"-C", work, "rev-list", "--objects", "--no-object-names", "--missing=print", "origin/main^{tree}"});
  EXPECT_NE(missing.find("?" + readme), std::string::npos);
  EXPECT_NE(missing.find("?" + remote.objectId("owner/name", "bin/run")), std::string::npos);
  const GitTip again = repository.tip(in(std::chrono::seconds(60)));
  EXPECT_EQ(again.commit, tip.commit);
  EXPECT_EQ(byPath(again).at("top-link").linkTarget, "../outside/of/the/tree");
  const std::string pushed = remote.push("owner/name", {{"after", "x"}});
  EXPECT_EQ(repository.fetch(in(std::chrono::seconds(60))), pushed);
  repository.checkout(contents, in(std::chrono::seconds(60)));
  EXPECT_EQ(readFile(work + "/after"), "x");
}

}  // namespace
}  // namespace velmora::host
