/*
 * Drives a CatalogueTree directly through requests, with no mount or service in between, over a
 * content source whose delays and failures the tests control. The fixture publishes one demo
 * repository, and its helpers turn lookups, listings, opens and reads into requests made on behalf
 * of a numbered client. Successful lookups and listings leave references with that client, and
 * opens leave handles, until they are given back or the client is released. Several tests end by
 * checking that these counts are back at zero. Failures are compared by their Darwin error
 * numbers, whatever the platform's own numbers are.
 */
#include "host/catalogue/CatalogueTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"
#include "tests/host/FakeContentSource.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::host {
namespace {

using service::NodeType;
using service::ReplyEntry;
using service::ReplyNode;
using service::ServiceFailure;
using service::ServiceReply;
using service::ServiceRequest;
using testing::FakeContentSource;

// The part below one second is not zero, so a time rounded to seconds on its way through the tree
// would fail the comparison.
constexpr int64_t kCommitTime = 1700000000123456789;

// Sets the operation alone; each caller fills in the fields that operation reads.
ServiceRequest request(std::string op) {
  ServiceRequest made;
  made.op = std::move(op);
  return made;
}

// The error number an operation fails with, 0 when it succeeds.
int errorOf(const std::function<void()>& body) {
  // Catches ServiceFailure and nothing else, so an exception of another type still ends the test
  // as an error and is not mistaken for an error number.
  try {
    body();
  } catch (const ServiceFailure& failure) {
    return failure.errorNumber();
  }
  return 0;
}

// A size of nullopt means the view does not know it, which is different from a size of 0. The
// target matters for symbolic links.
RepositoryEntry entry(std::string path, uint32_t mode, std::string oid, std::optional<uint64_t> size,
                      std::string target = {}) {
  return RepositoryEntry{std::move(path), mode, std::move(oid), size, std::move(target)};
}

// Mixes the cases the tests need: a file of known size, files of unknown size, a folder with its
// own entry (bin), folders that exist through a path alone (docs and docs/guide), and a link whose
// size 9 is the length of "README.md". The constructor gives the source no content for the link's
// "a4", since readlink answers from the view.
RepositoryView demoView() {
  RepositoryView view;
  view.id = "octo/demo";
  view.commitTimeNS = kCommitTime;
  view.entries = {
      entry("README.md", 0100644, "a1", 5),
      entry("bin", 040000, "d1", std::nullopt),
      entry("bin/run.sh", 0100755, "a2", std::nullopt),
      entry("bin/tool", 0100755, "a3", std::nullopt),
      entry("latest", 0120000, "a4", 9, "README.md"),
      entry("docs/guide/intro.md", 0100644, "a5", std::nullopt),  // its folders implied
  };
  return view;
}

// Each test gets a fresh tree with the demo repository published. The helpers dereference the
// optional parts of a reply directly, relying on a failed operation throwing ServiceFailure before
// that point.
class CatalogueTreeTest : public ::testing::Test {
 protected:
  CatalogueTreeTest() {
    contents.add("a1", "hello");
    contents.add("a2", "#!/bin/sh\n");
    contents.add("a3", "xyz");
    contents.add("a5", "intro text");
    // Not part of the demo view; a later view swaps it in as the new content of README.md.
    contents.add("a9", "hello!");
    tree.publish(demoView());
  }

  // A successful call leaves one more reference on the node with the client, even if that client
  // has looked it up before.
  ReplyNode lookup(uint64_t parent, const std::string& name, service::ClientId client = 1) {
    auto made = request("lookup");
    made.parent = parent;
    made.name = name;
    return *tree.perform(made, client).node;
  }
  // Looks up every component of `path` from the root.
  ReplyNode walk(const std::string& path, service::ClientId client = 1) {
    // Starts at inode 1, the root, and feeds each reply's inode into the next lookup.
    // "octo/demo/bin" thus makes three lookups and leaves a reference on octo, on demo and on bin.
    // An empty path makes none and returns a node with nothing but the inode set.
    ReplyNode node;
    node.inode = 1;
    for (size_t start = 0; start < path.size();) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      node = lookup(node.inode, path.substr(start, end - start), client);
      start = end + 1;
    }
    return node;
  }
  ReplyNode getattr(uint64_t inode, bool requireSize = false) {
    auto made = request("getattr");
    made.inode = inode;
    // Left unset unless asked for, so the plain call also covers a request that does not mention
    // the size.
    if (requireSize) made.requireSize = true;
    return *tree.perform(made, 1).node;
  }
  // Access 1 opens for reading. The values 2 and 3 ask for writing, which the catalogue's own
  // files refuse.
  uint64_t open(uint64_t inode, uint32_t access = 1, service::ClientId client = 1) {
    auto made = request("open");
    made.inode = inode;
    made.access = access;
    return *tree.perform(made, client).handle;
  }
  // Acts as client 1, so it is meant for handles which that client opened.
  void release(uint64_t inode, uint64_t handle) {
    auto made = request("release");
    made.inode = inode;
    made.handle = handle;
    tree.perform(made, 1);
  }
  // Every entry of a folder, page by page, checking that offsets rise strictly.
  std::vector<ReplyEntry> list(uint64_t inode, service::ClientId client = 1) {
    // The handle belongs to the client given here, so reading and closing go through the same
    // client. Each entry returned also leaves one reference on its node with that client.
    auto opening = request("opendir");
    opening.inode = inode;
    const uint64_t handle = *tree.perform(opening, client).handle;
    std::vector<ReplyEntry> all;
    uint64_t offset = 0;
    // Asks for pages until the tree reports the end, so the number of entries in a page does not
    // matter.
    for (bool eof = false; !eof;) {
      auto reading = request("readdir");
      reading.inode = inode;
      reading.handle = handle;
      reading.offset = offset;
      ServiceReply page = tree.perform(reading, client);
      for (const auto& entry : *page.entries) {
        EXPECT_GT(entry.offset, offset);
        offset = entry.offset;
        all.push_back(entry);
      }
      // The next page starts where the reply says, which need not be the offset of the last entry.
      // It also becomes the bound that the next page's first entry must exceed.
      offset = *page.nextOffset;
      eof = *page.eof;
    }
    auto closing = request("releasedir");
    closing.inode = inode;
    closing.handle = handle;
    tree.perform(closing, client);
    return all;
  }
  static std::vector<std::string> names(const std::vector<ReplyEntry>& entries) {
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.name);
    return result;
  }
  // The bytes of a read of `size` at `offset` through a handle.
  static std::string bytesOf(const service::ReadPlan& plan) {
    // The plan names a descriptor, an offset and a length already cut to the file's end, and the
    // bytes are fetched here with pread. A failed pread gives an empty string and a short one
    // gives the bytes it got, so either shows up as a mismatch in the caller's comparison.
    std::string bytes(plan.length, '\0');
    const ssize_t count = ::pread(plan.fd, bytes.data(), bytes.size(), plan.offset);
    bytes.resize(count < 0 ? 0 : static_cast<size_t>(count));
    return bytes;
  }
  // A whole open, read and release as client 1. If planRead throws, the release is skipped and the
  // handle stays with the client until releaseClient.
  std::string read(uint64_t inode, uint64_t offset = 0, uint64_t size = 1 << 20) {
    const uint64_t handle = open(inode);
    std::string bytes = bytesOf(tree.planRead(inode, handle, offset, size));
    release(inode, handle);
    return bytes;
  }
  // True when no client holds a lookup reference, a file handle or a directory handle. The counts
  // cover the whole tree, so one client's leftovers make it false for all.
  bool settled() {
    const auto held = tree.accounting();
    return held.lookupReferences == 0 && held.handles == 0 && held.directoryHandles == 0;
  }

  // The order of these three matters: the source is built on the directory's path and the tree on
  // the source, and they are destroyed in reverse, so each outlives what uses it.
  velmora::testing::TemporaryDirectory directory;
  FakeContentSource contents{directory.path()};
  CatalogueTree tree{contents, CatalogueTiming{std::chrono::milliseconds(5000)}};
};

TEST_F(CatalogueTreeTest, ListsOwnersRepositoriesAndEntriesWithTheirModesAndTimes) {
  EXPECT_EQ(names(list(1)), std::vector<std::string>{"octo"});
  const ReplyNode owner = lookup(1, "octo");
  EXPECT_EQ(names(list(owner.inode)), std::vector<std::string>{"demo"});
  // A folder counts two links plus one for each subfolder. The root holds octo alone, which makes
  // 3.
  EXPECT_EQ(getattr(1).attributes.nlink, 3u);
  const ReplyNode folder = lookup(owner.inode, "demo");
  const auto entries = list(folder.inode);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"README.md", "bin", "docs", "latest"}));
  EXPECT_EQ(folder.attributes.nlink, 4u);  // bin and docs

  struct Expected {
    NodeType type;
    uint32_t mode;
    uint64_t size;
    uint32_t nlink;
  };
  // In the order of the names above: README.md, bin, docs, latest. docs has 3 links because of its
  // implied subfolder guide, while bin holds files alone and has 2. The link is told as 0777
  // although its entry gives no permission bits.
  const Expected expected[] = {{NodeType::file, 0100644, 5, 1},
                               {NodeType::dir, 040755, 4096, 2},
                               {NodeType::dir, 040755, 4096, 3},
                               {NodeType::symlink, 0120777, 9, 1}};
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    const auto& attributes = entries[i].node.attributes;
    EXPECT_EQ(attributes.type, expected[i].type);
    EXPECT_EQ(attributes.mode, expected[i].mode);
    EXPECT_EQ(attributes.size, expected[i].size);
    EXPECT_EQ(attributes.nlink, expected[i].nlink);
    EXPECT_TRUE(attributes.sizeKnown);
    EXPECT_EQ(attributes.mtimeNS, kCommitTime);
    EXPECT_EQ(attributes.uid, ::getuid());
    // A listing and a lookup must give a node the same number, or the kernel would take them for
    // two files.
    EXPECT_EQ(entries[i].node.inode, lookup(folder.inode, entries[i].name).inode);
  }
  EXPECT_EQ(walk("octo/demo/bin/run.sh").attributes.mode, 0100755u);

  auto reading = request("readlink");
  // entries[3] is the link latest, and entries[0], used next, is the plain file README.md, on
  // which readlink is refused.
  reading.inode = entries[3].node.inode;
  EXPECT_EQ(tree.perform(reading, 1).target, "README.md");
  reading.inode = entries[0].node.inode;
  EXPECT_EQ(errorOf([&] { tree.perform(reading, 1); }), darwin::kEINVAL);
  EXPECT_EQ(errorOf([&] { lookup(folder.inode, "missing"); }), darwin::kENOENT);
  EXPECT_EQ(errorOf([&] { lookup(entries[0].node.inode, "x"); }), darwin::kENOTDIR);
  // A number the tree never gave out is answered as stale, not as missing.
  EXPECT_EQ(errorOf([&] { getattr(987654); }), darwin::kESTALE);
  // Nothing was downloaded: every size in these folders was told.
  EXPECT_TRUE(contents.fetches().empty());
  // Neither bin/run.sh, looked up just before, nor the readlink asked the source for a content.
  EXPECT_EQ(contents.contentCalls(), 0u);
}

TEST_F(CatalogueTreeTest, UnknownSizesAreAnsweredAsSuchUntilAListingOrARequiredSizeDownloadsThem) {
  const ReplyNode script = walk("octo/demo/bin/run.sh");
  // An unknown size is told as 0 with sizeKnown false, so a reader of the size has to check the
  // flag first. Neither lookup nor a plain getattr starts a download.
  EXPECT_FALSE(script.attributes.sizeKnown);
  EXPECT_EQ(script.attributes.size, 0u);
  EXPECT_FALSE(getattr(script.inode).attributes.sizeKnown);
  EXPECT_TRUE(contents.fetches().empty());

  // One download for all the folder's unknown sizes, then the listing tells them.
  const auto entries = list(walk("octo/demo/bin").inode);
  // Both contents are asked for in a single fetch. The comparison covers the whole log, so a
  // second fetch, or one for a file outside bin, would fail it.
  ASSERT_EQ(contents.fetches(), (std::vector<std::vector<std::string>>{{"a2", "a3"}}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].node.attributes.sizeKnown);
  EXPECT_EQ(entries[0].node.attributes.size, 10u);
  EXPECT_EQ(entries[1].node.attributes.size, 3u);
  // What the listing learnt stays with the node: the getattr that did not know the size before now
  // tells 10.
  EXPECT_EQ(getattr(script.inode).attributes.size, 10u);

  // require_size downloads that one file and never answers an unknown size.
  const ReplyNode intro = walk("octo/demo/docs/guide/intro.md");
  EXPECT_FALSE(intro.attributes.sizeKnown);
  const ReplyNode sized = getattr(intro.inode, true);
  EXPECT_TRUE(sized.attributes.sizeKnown);
  // Ten is the length of "intro text".
  EXPECT_EQ(sized.attributes.size, 10u);
  // The last fetch names a5 alone, so a required size does not pull in other files.
  EXPECT_EQ(contents.fetches().back(), std::vector<std::string>{"a5"});

  // A source that cannot tell: require_size fails rather than answer without a size.
  RepositoryView view = demoView();
  // The source was never given "b0", so its size cannot be found out.
  view.entries.push_back(entry("unreachable", 0100644, "b0", std::nullopt));
  tree.publish(view);
  const ReplyNode unreachable = walk("octo/demo/unreachable");
  EXPECT_EQ(errorOf([&] { getattr(unreachable.inode, true); }), darwin::kEIO);
}

TEST_F(CatalogueTreeTest, MutationsOfTheCatalogueAnswerEROFS) {
  const uint64_t owner = walk("octo").inode;
  const uint64_t folder = walk("octo/demo").inode;
  const uint64_t file = walk("octo/demo/README.md").inode;
  const uint64_t subfolder = walk("octo/demo/bin").inode;
  // One node of each level: the root, an owner, a repository, a file and a subfolder. The same
  // requests go to all of them, whether or not they make sense there.
  for (const uint64_t node : {uint64_t{1}, owner, folder, file, subfolder}) {
    SCOPED_TRACE(node);
    std::vector<ServiceRequest> mutations;
    auto setattr = request("setattr");
    setattr.inode = node;
    setattr.attributes = service::ServiceAttributeChanges{};
    setattr.attributes->mode = 0600;
    mutations.push_back(setattr);
    // The refusal has to come before any other check. mkdir below a file must answer EROFS rather
    // than ENOTDIR, and unlink of a name the owner does not have EROFS rather than ENOENT.
    for (const char* op : {"create", "mkdir", "symlink", "unlink", "rmdir"}) {
      auto made = request(op);
      made.parent = node;
      made.name = "README.md";
      made.target = "x";
      mutations.push_back(made);
    }
    auto rename = request("rename");
    rename.oldParent = node;
    rename.oldName = "README.md";
    // The destination is the repository folder each time; only the source changes with the node.
    rename.newParent = folder;
    rename.newName = "other";
    mutations.push_back(rename);
    auto removexattr = request("removexattr");
    removexattr.inode = node;
    removexattr.name = "user.x";
    mutations.push_back(removexattr);
    for (const auto& mutation : mutations) {
      EXPECT_EQ(errorOf([&] { tree.perform(mutation, 1); }), darwin::kEROFS) << mutation.op;
    }
    EXPECT_EQ(errorOf([&] { tree.setXattr(node, "x", "v", service::XattrPolicy::alwaysSet); }), darwin::kEROFS);
    // Written out instead of using errorOf, because the point is the failure's own mark for a
    // missing attribute and not its error number. A call that returns is a failure too.
    try {
      tree.getXattr(node, "x");
      ADD_FAILURE() << "an attribute was found";
    } catch (const ServiceFailure& failure) {
      EXPECT_TRUE(failure.xattrMissing());
    }
    auto listing = request("listxattr");
    listing.inode = node;
    EXPECT_EQ(tree.perform(listing, 1).xattrNames, std::vector<std::string>{});
  }
  // Writing alone (2) and reading with writing (3) are both refused at open.
  EXPECT_EQ(errorOf([&] { open(file, 2); }), darwin::kEROFS);
  EXPECT_EQ(errorOf([&] { open(file, 3); }), darwin::kEROFS);
  EXPECT_EQ(errorOf([&] { open(subfolder); }), darwin::kEISDIR);
  const uint64_t handle = open(file);
  // Even with a valid handle, a write is refused because the catalogue is read-only, not because
  // the handle was opened for reading.
  EXPECT_EQ(errorOf([&] { tree.write(file, handle, 0, "x"); }), darwin::kEROFS);
  release(file, handle);
  auto statfs = request("statfs");
  // A block size of 0 could lead callers that compute with it to divide by zero.
  EXPECT_GT(tree.perform(statfs, 1).stat->blockSize, 0u);
}

TEST_F(CatalogueTreeTest, ReadsOfSeveralFilesWaitForTheirContentsAtOnceThenReadTheBytes) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"octo/demo/README.md", "hello"}, {"octo/demo/bin/run.sh", "#!/bin/sh\n"}, {"octo/demo/bin/tool", "xyz"}};
  // Both lists run in step with files, so index i names the same file in all three.
  std::vector<uint64_t> inodes, handles;
  for (const auto& [path, bytes] : files) {
    inodes.push_back(walk(path).inode);
    handles.push_back(open(inodes.back()));
  }
  // From here on, requests for a content wait in the source until release() is called.
  contents.hold();
  std::vector<std::string> read(files.size());
  // Starts at -1, which is neither success nor an error number, so a reader that never finished
  // could not pass for one that succeeded.
  std::vector<int> errors(files.size(), -1);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < files.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes to
    // its own slots, so no lock is needed, and errorOf keeps a ServiceFailure from leaving the
    // thread, which would end the process.
    readers.emplace_back([&, i] {
      errors[i] = errorOf([&] { read[i] = bytesOf(tree.planRead(inodes[i], handles[i], 0, 4096)); });
    });
  }
  // All of them wait in the source together, none behind another.
  EXPECT_TRUE(contents.waitForWaiting(files.size()));
  // Released after all readers have been seen waiting; earlier, they could pass one after another
  // and prove nothing. The check before this is an EXPECT, since returning from the test with
  // unjoined threads would end the process.
  contents.release();
  for (auto& reader : readers) reader.join();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(errors[i], 0);
    EXPECT_EQ(read[i], files[i].second);
  }
  EXPECT_EQ(contents.mostWaiting(), files.size());

  // Later reads of a handle use the content it opened; a read is clipped at the end.
  EXPECT_EQ(bytesOf(tree.planRead(inodes[0], handles[0], 3, 100)), "lo");
  // Offset 9 lies beyond the 5 bytes of "hello": the plan is empty, and no error is raised.
  EXPECT_EQ(tree.planRead(inodes[0], handles[0], 9, 100).length, 0u);
  // Five reads have been planned by now, three by the threads and two here, but the source was
  // asked just once per file.
  EXPECT_EQ(contents.contentCalls(), files.size());
  // The size learnt from the content is the one told from now on.
  EXPECT_EQ(getattr(inodes[1]).attributes.size, 10u);
  // The handle is valid but belongs to another file, so a handle is checked against the inode that
  // comes with it.
  EXPECT_EQ(errorOf([&] { tree.planRead(inodes[0], handles[1], 0, 1); }), darwin::kEBADF);
  // One read may ask for at most 1 << 20 bytes, or 1048576. The fixture's read() asks for exactly
  // that much, and one byte more is refused, even though the file is far shorter.
  EXPECT_EQ(errorOf([&] { tree.planRead(inodes[0], handles[0], 0, (1 << 20) + 1); }), darwin::kEINVAL);
  for (size_t i = 0; i < files.size(); ++i) release(inodes[i], handles[i]);
}

TEST_F(CatalogueTreeTest, AContentThatCannotBeHadAnswersEIO) {
  const uint64_t readme = walk("octo/demo/README.md").inode;
  contents.failAll(true);
  // The failure to get the content reaches the caller as an I/O error, whether it comes up at open
  // or at the read.
  EXPECT_EQ(errorOf([&] { read(readme); }), darwin::kEIO);
  contents.failAll(false);

  // Held with another size than the view says.
  contents.corrupt("a1", "hello, longer");
  // The view says 5 bytes and the source now holds 13. The read fails instead of being cut to the
  // size told before.
  EXPECT_EQ(errorOf([&] { read(readme); }), darwin::kEIO);

  // Not there within the wait.
  CatalogueTree impatient(contents, CatalogueTiming{std::chrono::milliseconds(100)});
  // A second tree over the same source that waits 100 ms instead of 5 s. The fixture's helpers
  // talk to the other tree, so the lookups below are made by hand.
  impatient.publish(demoView());
  auto find = request("lookup");
  find.parent = 1;
  find.name = "octo";
  // The same request is used over again, with each reply's inode becoming the parent of the next
  // lookup.
  find.parent = impatient.perform(find, 1).node->inode;
  find.name = "demo";
  find.parent = impatient.perform(find, 1).node->inode;
  find.name = "latest";
  // This lookup does not move the parent, so the one for bin still takes place in demo.
  EXPECT_EQ(impatient.perform(find, 1).node->attributes.type, NodeType::symlink);
  find.name = "bin";
  find.parent = impatient.perform(find, 1).node->inode;
  find.name = "tool";
  const uint64_t tool = impatient.perform(find, 1).node->inode;
  auto opening = request("open");
  opening.inode = tool;
  opening.access = 1;
  const uint64_t handle = *impatient.perform(opening, 1).handle;
  // Held after the open, so it is the read that runs into the wait.
  contents.hold();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { impatient.planRead(tool, handle, 0, 10); }), darwin::kEIO);
  // The bound of 3 s lies between this tree's 100 ms and the fixture's 5 s, so a tree that ignored
  // its own timing would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  contents.release();
  // Gives back the open handle and the references of all the lookups above in one call.
  impatient.releaseClient(1);
  const auto held = impatient.accounting();
  EXPECT_EQ(held.lookupReferences + held.handles + held.directoryHandles, 0u);
}

TEST_F(CatalogueTreeTest, ANewViewKeepsTheNumbersOfPathsThatKeepTheirTypeAndRemoveTakesTheRepositoryAway) {
  // The nodes as the first view gives them, kept for comparison with the views that follow.
  const ReplyNode readme = walk("octo/demo/README.md");
  const ReplyNode script = walk("octo/demo/bin/run.sh");
  const ReplyNode link = walk("octo/demo/latest");
  const ReplyNode folder = walk("octo/demo");

  RepositoryView next = demoView();
  // README.md gets another content, run.sh and docs go away, latest turns from a link into a file,
  // and bin no longer has an entry but stays because of bin/tool.
  next.entries = {entry("README.md", 0100644, "a9", 6), entry("bin/tool", 0100755, "a3", 3),
                  entry("latest", 0100644, "a1", 5)};
  tree.publish(next);
  const ReplyNode readmeAgain = walk("octo/demo/README.md");
  EXPECT_EQ(readmeAgain.inode, readme.inode);
  EXPECT_EQ(readmeAgain.generation, readme.generation);
  EXPECT_EQ(readmeAgain.attributes.size, 6u);
  // The number handed out under the old view now reads the new content.
  EXPECT_EQ(read(readme.inode), "hello!");
  EXPECT_EQ(walk("octo/demo").inode, folder.inode);
  // Gone, or now of another type: a new number, the old one stale.
  EXPECT_EQ(errorOf([&] { getattr(script.inode); }), darwin::kESTALE);
  const ReplyNode file = walk("octo/demo/latest");
  EXPECT_NE(file.inode, link.inode);
  EXPECT_EQ(file.attributes.type, NodeType::file);
  EXPECT_EQ(errorOf([&] { getattr(link.inode); }), darwin::kESTALE);
  EXPECT_EQ(names(list(folder.inode)), (std::vector<std::string>{"README.md", "bin", "latest"}));

  RepositoryView other = demoView();
  other.id = "octo/other";
  tree.publish(other);
  // octo/other was published first, so the owner still has a repository when demo goes.
  tree.remove("octo/demo");
  const uint64_t owner = walk("octo").inode;
  EXPECT_EQ(names(list(owner)), std::vector<std::string>{"other"});
  EXPECT_EQ(errorOf([&] { lookup(owner, "demo"); }), darwin::kENOENT);
  EXPECT_EQ(errorOf([&] { getattr(folder.inode); }), darwin::kESTALE);
  tree.remove("octo/other");
  // An owner exists as long as it has a repository; with the last one removed it disappears from
  // the root.
  EXPECT_TRUE(list(1).empty());
  EXPECT_EQ(errorOf([&] { lookup(1, "octo"); }), darwin::kENOENT);

  // Back again: the owner keeps its number, the repository's folder is new.
  tree.publish(demoView());
  // The owner's number survives even the time in which the owner could not be found, while the
  // repository folder, which was removed outright, comes back under another number.
  EXPECT_EQ(walk("octo").inode, owner);
  EXPECT_NE(walk("octo/demo").inode, folder.inode);

  tree.releaseClient(1);
  // Client 1 never forgot any of its nodes, including the stale ones, so releasing it must clear
  // those references too.
  EXPECT_TRUE(settled());
}

TEST_F(CatalogueTreeTest, RejectsMalformedViews) {
  // An id has to be exactly one owner and one name. The cases are too few parts, too many, an
  // empty part on either side, and "..".
  for (const std::string id : {"noslash", "a/b/c", "/b", "a/", "a/.."}) {
    RepositoryView view = demoView();
    view.id = id;
    EXPECT_THROW(tree.publish(view), std::invalid_argument) << id;
  }
  // An empty part, "..", ".", and a path that needs README.md to be a folder while the view has it
  // as a file.
  for (const std::string path : {"a//b", "../x", "a/./b", "README.md/below"}) {
    RepositoryView view = demoView();
    view.entries.push_back(entry(path, 0100644, "c1", 1));
    EXPECT_THROW(tree.publish(view), std::invalid_argument) << path;
  }
  RepositoryView prepared = demoView();
  prepared.kind = RepositoryView::Kind::workTree;
  prepared.workTree = directory.file("missing");
  // This view is well formed but its folder does not exist, hence another exception type than for
  // the malformed ones.
  EXPECT_THROW(tree.publish(prepared), std::runtime_error);
  // The catalogue still serves the last good view.
  EXPECT_EQ(walk("octo/demo/README.md").attributes.size, 5u);
  tree.releaseClient(1);
}

TEST_F(CatalogueTreeTest, APreparedRepositoryIsItsWorkingTreeServedWritable) {
  const std::string work = directory.file("work");
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the tree serves it.
  std::ofstream(work + "/a.txt") << "alpha";
  // A second, virtual repository, needed below as the target of a rename that leaves the working
  // tree.
  RepositoryView other = demoView();
  other.id = "octo/other";
  tree.publish(other);
  const ReplyNode virtualFolder = walk("octo/demo");
  const ReplyNode virtualReadme = walk("octo/demo/README.md");
  // A folder handle opened while virtual is still closed after the kind changed.
  auto openFolder = request("opendir");
  openFolder.inode = virtualFolder.inode;
  const uint64_t virtualHandle = *tree.perform(openFolder, 1).handle;
  RepositoryView prepared;
  prepared.id = "octo/demo";
  prepared.kind = RepositoryView::Kind::workTree;
  prepared.workTree = work;
  prepared.commitTimeNS = kCommitTime;
  tree.publish(prepared);

  // Nodes inside the repository do not survive the change of kind; the repository folder itself
  // does, as checked next.
  EXPECT_EQ(errorOf([&] { getattr(virtualReadme.inode); }), darwin::kESTALE);
  // The repository folder keeps its number and generation: whoever sits in it stays there.
  const ReplyNode folder = walk("octo/demo");
  EXPECT_EQ(folder.inode, virtualFolder.inode);
  EXPECT_EQ(folder.generation, virtualFolder.generation);
  EXPECT_EQ(folder.attributes.type, NodeType::dir);
  EXPECT_EQ(getattr(folder.inode).generation, folder.generation);
  auto closeFolder = request("releasedir");
  closeFolder.inode = folder.inode;
  // The handle was given out by the virtual folder and is now closed under the same inode, which
  // the working tree has taken over.
  closeFolder.handle = virtualHandle;
  EXPECT_EQ(errorOf([&] { tree.perform(closeFolder, 1); }), 0);
  EXPECT_EQ(names(list(folder.inode)), std::vector<std::string>{"a.txt"});
  const ReplyNode alpha = lookup(folder.inode, "a.txt");
  EXPECT_EQ(read(alpha.inode), "alpha");

  auto create = request("create");
  create.parent = folder.inode;
  create.name = "b.txt";
  create.mode = 0644;
  const ServiceReply created = tree.perform(create, 1);
  // create answers with both the node and an open handle, so the file can be written without a
  // separate open. The result is the number of bytes taken, 4 for "beta".
  EXPECT_EQ(tree.write(created.node->inode, *created.handle, 0, "beta"), 4u);
  EXPECT_EQ(bytesOf(tree.planRead(created.node->inode, *created.handle, 0, 100)), "beta");
  tree.setXattr(created.node->inode, "note", "kept", service::XattrPolicy::alwaysSet);
  EXPECT_EQ(tree.getXattr(created.node->inode, "note"), "kept");
  release(created.node->inode, *created.handle);
  std::ifstream onDisk(work + "/b.txt");
  // Read from the folder directly and not through the tree, which shows that the write reached the
  // real file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(onDisk), {}), "beta");

  auto rename = request("rename");
  rename.oldParent = folder.inode;
  rename.oldName = "a.txt";
  rename.newParent = walk("octo/other").inode;
  rename.newName = "a.txt";
  // A rename between two repositories is refused as one between file systems, the case in which
  // tools such as mv copy instead.
  EXPECT_EQ(errorOf([&] { tree.perform(rename, 1); }), darwin::kEXDEV);
  rename.newParent = folder.inode;
  rename.newName = "c.txt";
  EXPECT_EQ(errorOf([&] { tree.perform(rename, 1); }), 0);
  // Now c.txt, formerly a.txt, and b.txt.
  EXPECT_EQ(names(list(folder.inode)).size(), 2u);

  // Back to virtual: the working tree's nodes are stale, yet what is held is given back.
  const uint64_t handle = open(alpha.inode);
  openFolder.inode = folder.inode;
  // A file handle and a folder handle are both open when the repository changes back, to be closed
  // after it.
  const uint64_t preparedHandle = *tree.perform(openFolder, 1).handle;
  tree.publish(demoView());
  EXPECT_EQ(errorOf([&] { getattr(alpha.inode); }), darwin::kESTALE);
  // The same folder again, now the virtual repository's.
  EXPECT_EQ(walk("octo/demo").inode, folder.inode);
  // The folder's generation has to stay the same too, since a kernel takes a number with a new
  // generation for another file.
  EXPECT_EQ(getattr(folder.inode).generation, folder.generation);
  EXPECT_EQ(errorOf([&] { lookup(folder.inode, "c.txt"); }), darwin::kENOENT);
  EXPECT_EQ(walk("octo/demo/README.md").attributes.size, 5u);
  EXPECT_FALSE(settled());
  // The inode is stale for getattr, yet release still accepts it; otherwise the handle could not
  // be closed until its client went away.
  release(alpha.inode, handle);
  closeFolder.handle = preparedHandle;
  EXPECT_EQ(errorOf([&] { tree.perform(closeFolder, 1); }), 0);
  tree.releaseClient(1);
  EXPECT_TRUE(settled());
}

TEST_F(CatalogueTreeTest, AccountingGoesBackToZeroThroughForgetsWithdrawalsAndReleasedClients) {
  // Client 1 gives back exactly what it was handed.
  std::vector<std::pair<uint64_t, uint64_t>> handed;
  // Every walk starts at the root, so octo is passed three times, demo twice and README.md once.
  // The forgets below have to return exactly these numbers.
  for (const char* path : {"octo", "octo/demo", "octo/demo/README.md"}) {
    handed.emplace_back(walk(path, 1).inode, 0);
  }
  const uint64_t folder = handed[1].first;
  // The listing adds one reference each for README.md, bin, docs and latest. README.md therefore
  // stands in the list twice, once from its walk and once from here.
  for (const auto& listed : list(folder, 1)) handed.emplace_back(listed.node.inode, 1);
  const uint64_t handle = open(handed[2].first, 1, 1);
  // Client 2 holds some of the same.
  walk("octo/demo/bin/tool", 2);
  walk("octo/demo/latest", 2);
  // This handle belongs to client 2 and has to outlive everything client 1 gives back.
  open(walk("octo/demo/README.md", 2).inode, 1, 2);
  EXPECT_GT(tree.accounting().lookupReferences, 0u);

  // Each walk step took a reference on each component it passed.
  auto forget = request("batchforget");
  forget.forgets.emplace();
  // Each pair is an inode and the number of references to return for it.
  forget.forgets->emplace_back(handed[0].first, 3);
  forget.forgets->emplace_back(handed[1].first, 2);
  forget.forgets->emplace_back(handed[2].first, 1);
  // Starts at 3, behind the three walked nodes, and returns the single reference of each listed
  // entry.
  for (size_t i = 3; i < handed.size(); ++i) forget.forgets->emplace_back(handed[i].first, 1);
  tree.perform(forget, 1);
  release(handed[2].first, handle);
  const auto afterClientOne = tree.accounting();
  // The one left is client 2's handle on README.md, a file client 1 has just closed on its own
  // handle.
  EXPECT_EQ(afterClientOne.handles, 1u);
  EXPECT_EQ(afterClientOne.directoryHandles, 0u);
  // Client 2's: octo x3, demo x3, bin, tool, latest, README.md.
  EXPECT_EQ(afterClientOne.lookupReferences, 10u);
  // Client 2 sent no forget or release, so this call has to return its ten references and its
  // handle.
  tree.releaseClient(2);
  EXPECT_TRUE(settled());

  // Replies that never reached their client are undone.
  auto find = request("lookup");
  find.parent = 1;
  find.name = "octo";
  // withdraw takes the request together with its reply, as the reply tells what was handed out;
  // here that is the one reference of the lookup.
  tree.withdraw(find, tree.perform(find, 3), 3);
  auto opening = request("opendir");
  opening.inode = folder;
  // Kept in a variable because the handle is needed for the listing and the reply for the
  // withdrawal.
  const ServiceReply opened = tree.perform(opening, 3);
  auto page = request("readdir");
  page.inode = folder;
  page.handle = *opened.handle;
  page.offset = 0;
  // Takes back the references that the listed entries carried. The directory handle stays open
  // until its own reply is withdrawn in the next step.
  tree.withdraw(page, tree.perform(page, 3), 3);
  tree.withdraw(opening, opened, 3);
  EXPECT_TRUE(settled());
  auto closing = request("releasedir");
  closing.inode = folder;
  closing.handle = *opened.handle;
  // Withdrawing the opendir closed its handle, so closing it again finds nothing.
  EXPECT_EQ(errorOf([&] { tree.perform(closing, 3); }), darwin::kEBADF);
  page.offset = 99;
  const uint64_t again = *tree.perform(opening, 3).handle;
  page.handle = again;
  // The handle is a fresh, valid one, so the refusal is about the offset: 99 is not a position
  // this folder's listing gives out.
  EXPECT_EQ(errorOf([&] { tree.perform(page, 3); }), darwin::kEINVAL);
  closing.handle = again;
  tree.perform(closing, 3);
  // The refused readdir left no references behind, and closing the handle brings the counts back
  // to zero.
  EXPECT_TRUE(settled());
}

}  // namespace
}  // namespace velmora::host
