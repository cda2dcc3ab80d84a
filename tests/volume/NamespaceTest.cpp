// Namespace operations against the fake service: the exact requests of symbolic links,
// creations, removals and renames, what each leaves in the item table, and how a creation
// that meets an inode the table already holds gives back exactly what it took.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/ScriptedVolume.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using nlohmann::json;
using testing::expectSettled;
using testing::FakeFileService;
using testing::FakeReply;
using testing::FakeRequest;
using testing::ItemNameRecorder;
using testing::node;
using testing::nodeJSON;
using testing::ReplyRecorder;
using testing::ScriptedVolume;

using NameRecorder = ReplyRecorder<std::optional<FSFileName>, FSError>;
using Request = FSItemSetAttributesRequest;

// Exercises the table through retain directly, without lookups. The service is declared before the
// volume because the volume's client is built from its configuration, and so that it outlives the
// volume on destruction.
class NamespaceTest : public ::testing::Test {
 protected:
  FakeFileService service;
  std::shared_ptr<VelmoraVolume> volume = std::make_shared<VelmoraVolume>(
      std::make_shared<FSBridgeClient>(service.configuration()), UUID::random(), false);
};

// A name removed through the volume may still reach the object through another link (or
// one made outside the volume). Finding the same inode and generation again means it is
// reachable: the entry must not stay removed (ESTALE on every later lookup, link count 0).
TEST_F(NamespaceTest, RemovedEntryFoundAgainWithItsGenerationIsNoLongerRemoved) {
  for (FileType type : {FileType::file, FileType::dir}) {
    SCOPED_TRACE(rawValue(type));
    // Different inodes keep the second round from meeting the entry left by the first.
    const uint64_t inode = type == FileType::file ? 5 : 6;
    auto item = volume->retain(node(inode, 3, type), 1, true);
    Access::setRemoved(*volume, inode);

    // The same item object must come back although the parent has changed from 1 to 9, since the
    // platform may still hold the first pointer.
    EXPECT_EQ(volume->retain(node(inode, 3, type), 9, true), item);
    auto entry = Access::entry(*volume, inode);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->removed);
    // Both calls to retain count, including the one that found a removed entry.
    EXPECT_EQ(entry->lookupReferences, 2u);
    EXPECT_EQ(entry->parent, 9u);
    if (type == FileType::dir) {
      // A directory that is reachable again must be usable as a directory, not just listed as
      // present.
      EXPECT_NO_THROW(volume->directoryState(item));
    }

    // Another generation is another object: still refused, nothing changes.
    Access::setRemoved(*volume, inode);
    // The refusal has to come before any change: the removed mark stays and the count remains 2.
    EXPECT_THROW(volume->retain(node(inode, 4, type), 9, true), PosixError);
    EXPECT_TRUE(Access::entry(*volume, inode)->removed);
    EXPECT_EQ(Access::entry(*volume, inode)->lookupReferences, 2u);
  }
}


constexpr uint64_t kCreated = 20;   // what "create", "mkdir" and "symlink" answer
constexpr uint64_t kHandle = 40;    // the handle "create" grants

FSError posixError(int code) { return PlatformError::posix(code); }

// Ops of the requests, with the handle and count where they matter, e.g. "release 40".
std::string describe(const FakeRequest& request) {
  // Renders a request as short text so that whole sequences can be compared at once. Only "forget"
  // shows its inode and count, because how many references go back is what the tests are after:
  // inode 20 with n 1 becomes "forget 20 n=1".
  std::string text = request.op();
  if (request.json.contains("handle")) text += " " + std::to_string(request.json["handle"].get<uint64_t>());
  if (request.op() == "forget") {
    text += " " + std::to_string(request.json["inode"].get<uint64_t>()) + " n=" +
            std::to_string(request.json["n"].get<uint64_t>());
  }
  return text;
}

// Runs complete operations on a scripted volume. The helpers wrap the reply-based calls: each
// takes the first reply, then has expectSettled check the volume, so a test body can go straight
// on to requests and table entries. Log output is captured for tests that expect a message.
class NamespaceOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log sink is shared by everything that logs, so the previous one is kept here and put
    // back in TearDown.
    capture = std::make_shared<CapturingLogSink>();
    previous = Logger::setSink(capture);
    created(kCreated, 1);
  }
  void TearDown() override { Logger::setSink(previous); }

  // "create", "mkdir" and "symlink" answer this inode and generation (create with kHandle);
  // "setattr" answers the node it was sent for.
  void created(uint64_t inode, uint64_t generation) {
    // The values are captured by copy because the answer runs after this function has returned.
    // Calling the function again replaces all four answers, "setattr" included; a test that wants
    // a different "setattr" has to install it afterwards.
    scripted.answer("create", [=](const FakeRequest&) {
      return FakeReply::success({{"node", nodeJSON(inode, generation, "file")}, {"handle", kHandle}});
    });
    scripted.answer("mkdir", [=](const FakeRequest&) {
      return FakeReply::success({{"node", nodeJSON(inode, generation, "dir")}});
    });
    scripted.answer("symlink", [=](const FakeRequest&) {
      return FakeReply::success({{"node", nodeJSON(inode, generation, "symlink")}});
    });
    scripted.answer("setattr", [=](const FakeRequest& request) {
      // Echoes the inode it was asked about and uses the generation of the creation, as an answer
      // about another object would be refused as stale.
      return FakeReply::success({{"node", nodeJSON(request.json["inode"].get<uint64_t>(), generation, "file")}});
    });
  }

  std::tuple<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> create(
      const std::string& name, FSItemType type, std::shared_ptr<Request> attributes) {
    auto reply = ItemNameRecorder::make();
    scripted.volume->createItem(FSFileName(name), type, scripted.root, attributes, reply->handler());
    auto result = reply->first();
    expectSettled(*scripted.volume);
    // Counted after the volume has settled, so that a second reply arriving late would be noticed.
    EXPECT_EQ(reply->count(), 1u);
    return result;
  }

  std::tuple<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError> symlink(
      const std::string& name, const FSFileName& contents, std::shared_ptr<Request> attributes) {
    auto reply = ItemNameRecorder::make();
    scripted.volume->createSymbolicLink(FSFileName(name), scripted.root, attributes, contents, reply->handler());
    auto result = reply->first();
    expectSettled(*scripted.volume);
    EXPECT_EQ(reply->count(), 1u);
    return result;
  }

  FSError remove(const std::shared_ptr<FSItem>& item, const std::string& name) {
    auto reply = testing::ErrorRecorder::make();
    scripted.volume->removeItem(item, FSFileName(name), scripted.root, reply->handler());
    auto [error] = reply->first();
    expectSettled(*scripted.volume);
    return error;
  }

  std::tuple<std::optional<FSFileName>, FSError> rename(const std::shared_ptr<FSItem>& item,
                                                        const std::shared_ptr<FSItem>& from, const std::string& oldName,
                                                        const std::shared_ptr<FSItem>& to, const std::string& newName,
                                                        const std::shared_ptr<FSItem>& over) {
    auto reply = NameRecorder::make();
    // The helper keeps each name next to its directory, whereas renameItem takes both names before
    // the target directory; mind the order when changing either.
    scripted.volume->renameItem(item, from, FSFileName(oldName), FSFileName(newName), to, over, reply->handler());
    auto result = reply->first();
    expectSettled(*scripted.volume);
    return result;
  }

  // Requests since `from`, described.
  std::vector<std::string> sentSince(size_t from) const {
    std::vector<std::string> result;
    auto requests = scripted.service.requests();
    // `from` is a request count taken earlier, which is also the index of the first request sent
    // after it.
    for (size_t i = from; i < requests.size(); ++i) result.push_back(describe(requests[i]));
    return result;
  }

  // Must stay ahead of `volume`, which refers into it.
  ScriptedVolume scripted;
  VelmoraVolume& volume = *scripted.volume;
  std::shared_ptr<CapturingLogSink> capture;
  std::shared_ptr<LogSink> previous;
};

TEST_F(NamespaceOperationsTest, CreationsSendTheirRequestAndOnlyWhatItCannotCarryFollows) {
  // An empty value leaves that attribute out of the request, which differs from asking for 0: size
  // 0 still causes a follow-up.
  auto with = [](std::optional<uint32_t> mode, std::optional<uint64_t> size, std::optional<timespec> mtime) {
    auto request = std::make_shared<Request>();
    request->mode = mode;
    request->size = size;
    request->modifyTime = mtime;
    return request;
  };
  // A file is created with 0644 and a directory with 0755 when no mode is given. The creation
  // carries the mode, so only a size or a time needs a "setattr". The time 2 s and 1 ns is sent as
  // 2 * 1,000,000,000 + 1 = 2000000001.
  struct Case {
    const char* label;
    FSItemType type;
    std::shared_ptr<Request> attributes;
    json creation;                 // the creation request, without "version", "parent" and "name"
    std::optional<json> setattr;   // the follow-up's "attributes" and "handle", when one is sent
    // Tells the caller which attributes were honoured. The size given for a directory is dropped
    // and so does not appear here.
    FSItemAttribute consumed;
  } cases[] = {
      {"file without mode", FSItemType::file, with({}, {}, {}), {{"op", "create"}, {"mode", 0644}, {"access", 3}},
       std::nullopt, 0},
      {"directory without mode", FSItemType::directory, with({}, {}, {}), {{"op", "mkdir"}, {"mode", 0755}},
       std::nullopt, 0},
      {"file with mode", FSItemType::file, with(0600, {}, {}), {{"op", "create"}, {"mode", 0600}, {"access", 3}},
       std::nullopt, kFSItemAttributeMode},
      {"file with size: setattr with the creation handle", FSItemType::file, with({}, 0, {}),
       {{"op", "create"}, {"mode", 0644}, {"access", 3}},
       json{{"handle", kHandle}, {"attributes", {{"size", 0}}}}, kFSItemAttributeSize},
      {"directory with mode and time: only the time follows", FSItemType::directory, with(0700, {}, timespec{2, 1}),
       {{"op", "mkdir"}, {"mode", 0700}}, json{{"attributes", {{"mtime_ns", 2000000001}}}},
       kFSItemAttributeMode | kFSItemAttributeModifyTime},
      {"directory with a size: ignored", FSItemType::directory, with({}, 5, {}), {{"op", "mkdir"}, {"mode", 0755}},
       std::nullopt, 0},
  };
  uint64_t inode = kCreated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh inode for each case, beginning with 21, keeps an entry from an earlier case out of
    // the way.
    created(++inode, 1);
    const size_t first = scripted.service.requestCount();
    auto [item, name, error] = create("new", c.type, c.attributes);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(name, FSFileName("new"));
    auto requests = scripted.service.requests();
    ASSERT_EQ(requests.size(), first + (c.setattr ? 2 : 1));
    json expected = c.creation;
    expected["version"] = 1;
    expected["parent"] = 1;
    expected["name"] = "new";
    EXPECT_EQ(requests[first].json, expected);
    if (c.setattr) {
      // The case lists only what varies; the fields common to each follow-up are added here. A
      // file's follow-up names the new handle, a directory's has none.
      json follow = *c.setattr;
      follow["version"] = 1;
      follow["op"] = "setattr";
      follow["inode"] = inode;
      EXPECT_EQ(requests[first + 1].json, follow);
    }
    EXPECT_EQ(c.attributes->consumedAttributes, c.consumed);

    // One reference, and for a file the creation's handle serving both ways.
    auto entry = Access::entry(volume, inode);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->item, item);
    EXPECT_EQ(entry->lookupReferences, 1u);
    const bool isFile = c.type == FSItemType::file;
    EXPECT_EQ(entry->readHandle, isFile ? std::optional<uint64_t>(kHandle) : std::nullopt);
    EXPECT_EQ(entry->writeHandle, isFile ? std::optional<uint64_t>(kHandle) : std::nullopt);
    // 3 covers reading and writing, matching the "access" 3 sent with the creation.
    EXPECT_EQ(entry->openModes, isFile ? 3u : 0u);
    // A granted handle that no entry has taken over would be listed here and would still have to
    // be released.
    EXPECT_TRUE(Access::pendingHandles(volume).empty());
    EXPECT_EQ(Access::transientReferences(volume, inode), std::nullopt);
    if (isFile) Access::setHandles(volume, inode, std::nullopt, std::nullopt);  // the next case reuses kHandle
  }
}

TEST_F(NamespaceOperationsTest, ACreationGoesToItsOwnerWhereTheServiceMayGiveItAway) {
  // The service makes everything as uid 501, gid 20.
  auto owned = [](uint32_t uid, std::optional<uint32_t> gid) {
    auto request = std::make_shared<Request>();
    request->uid = uid;
    request->gid = gid;
    return request;
  };
  // The first case counts both attributes as consumed without a request, since the new file
  // already has that owner and group. In the third, EPERM does not fail the creation: the file
  // stays with the service's owner and nothing is reported as consumed.
  struct Case {
    const char* label;
    std::shared_ptr<Request> attributes;
    // The second case names inode kCreated + 2 because the loop raises the inode before each case:
    // 21 for the first, 22 for the second.
    std::optional<FakeReply> setattrReply;   // the answer to the owner change, when one is sent
    std::vector<std::string> expected;
    FSItemAttribute consumed;
  } cases[] = {
      {"the service's own owner and group: nothing follows", owned(501, 20), std::nullopt, {"create"},
       kFSItemAttributeUID | kFSItemAttributeGID},
      {"another owner, the directory's group: the owner follows", owned(7, std::nullopt),
       FakeReply::success({{"node", nodeJSON(kCreated + 2, 1, "file")}}), {"create", "setattr 40"},
       kFSItemAttributeUID},
      {"a service that may not give it away keeps it", owned(7, 8), FakeReply::failure(darwin::kEPERM, 403),
       {"create", "setattr 40"}, 0},
  };
  uint64_t inode = kCreated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    created(++inode, 1);
    // Has to follow created(), which installs its own successful "setattr" answer and would
    // replace this one.
    if (c.setattrReply) {
      const FakeReply answer = *c.setattrReply;
      scripted.answer("setattr", [answer](const FakeRequest&) { return answer; });
    }
    const size_t first = scripted.service.requestCount();
    auto [item, name, error] = create("owned", FSItemType::file, c.attributes);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_TRUE(item);
    EXPECT_EQ(sentSince(first), c.expected);
    if (c.expected.size() > 1) {
      // Only the fields that were asked for may be sent. With no group given, the request holds
      // just the uid, leaving the group from the directory alone.
      json owner;
      if (c.attributes->uid) owner["uid"] = *c.attributes->uid;
      if (c.attributes->gid) owner["gid"] = *c.attributes->gid;
      EXPECT_EQ(scripted.service.requests()[first + 1].json["attributes"], owner);
    }
    EXPECT_EQ(c.attributes->consumedAttributes, c.consumed);
    EXPECT_EQ(Access::entry(volume, inode)->lookupReferences, 1u);
    Access::setHandles(volume, inode, std::nullopt, std::nullopt);  // the next case reuses kHandle
  }
}

TEST_F(NamespaceOperationsTest, SymbolicLinksAreCreatedAndRead) {
  auto attributes = std::make_shared<Request>();
  attributes->mode = 0600;  // meaningless for a link: ignored, not consumed
  const size_t first = scripted.service.requestCount();
  // 4096 bytes is the longest accepted target; 4097 is refused further down.
  auto [item, name, error] = symlink("link", FSFileName(std::string(4096, 't')), attributes);
  ASSERT_EQ(error, std::nullopt);
  auto requests = scripted.service.requests();
  ASSERT_EQ(requests.size(), first + 1);
  EXPECT_EQ(requests[first].json, (json{{"version", 1}, {"op", "symlink"}, {"parent", 1}, {"name", "link"},
                                        {"target", std::string(4096, 't')}}));
  EXPECT_EQ(attributes->consumedAttributes, 0u);
  // A symbolic link is created without a handle, so nothing has to be released for it later.
  EXPECT_EQ(Access::entry(volume, kCreated)->readHandle, std::nullopt);

  // A target from the service is checked as well. A NUL in it is a broken answer and gives EIO,
  // while the same bytes from a caller are a bad argument and give EINVAL. An empty target is
  // passed on when read but refused when creating.
  struct Read {
    const char* label;
    FakeReply reply;
    std::optional<FSFileName> target;
    FSError error;
  } reads[] = {
      {"target", FakeReply::success({{"target", "../a b"}}), FSFileName("../a b"), std::nullopt},
      {"empty target passed on", FakeReply::success({{"target", ""}}), FSFileName(""), std::nullopt},
      {"no target", FakeReply::success(), std::nullopt, posixError(darwin::kEIO)},
      {"target with NUL", FakeReply::success({{"target", std::string("a\0b", 3)}}), std::nullopt,
       posixError(darwin::kEIO)},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.label);
    scripted.answer("readlink", [reply = r.reply](const FakeRequest&) { return reply; });
    auto recorder = NameRecorder::make();
    volume.readSymbolicLink(item, recorder->handler());
    auto [target, readError] = recorder->first();
    EXPECT_EQ(readError, r.error);
    EXPECT_EQ(target, r.target);
    EXPECT_EQ(scripted.service.requests().back().json, (json{{"version", 1}, {"op", "readlink"}, {"inode", kCreated}}));
  }
  auto notLink = NameRecorder::make();
  // The root is a directory, so reading it as a link is an invalid argument.
  volume.readSymbolicLink(scripted.root, notLink->handler());
  EXPECT_EQ(std::get<1>(notLink->first()), posixError(darwin::kEINVAL));

  // Contents that cannot be a link: refused before anything is sent.
  const size_t before = scripted.service.requestCount();
  // The explicit length 3 is needed because a string built from the bare literal would end at the
  // NUL. The last value is not valid UTF-8.
  for (const FSFileName& contents : {FSFileName(std::string(4097, 't')), FSFileName(""),
                                     FSFileName(std::string("a\0b", 3)), FSFileName::fromBytes({0xFF})}) {
    SCOPED_TRACE(contents.data().size());
    EXPECT_EQ(std::get<2>(symlink("bad", contents, nullptr)), posixError(darwin::kEINVAL));
  }
  EXPECT_EQ(scripted.service.requestCount(), before);
  expectSettled(volume);
}

// Once the follow-up fails, the caller gets no item, so everything the creation took must be
// undone: the handle is flushed and released, then the single reference is forgotten and the entry
// disappears. The reported error is that of "setattr", not of the undoing.
TEST_F(NamespaceOperationsTest, FailedFollowUpAbandonsTheCreation) {
  scripted.answer("setattr", [](const FakeRequest&) { return FakeReply::failure(darwin::kENOSPC, 507); });
  auto attributes = std::make_shared<Request>();
  attributes->size = 100;
  const size_t first = scripted.service.requestCount();
  auto [item, name, error] = create("new", FSItemType::file, attributes);
  EXPECT_EQ(error, posixError(darwin::kENOSPC));
  EXPECT_FALSE(item);
  EXPECT_EQ(sentSince(first), (std::vector<std::string>{"create", "setattr 40", "flush 40", "release 40",
                                                        "forget 20 n=1"}));
  EXPECT_FALSE(Access::entry(volume, kCreated));
  EXPECT_TRUE(Access::pendingHandles(volume).empty());
  EXPECT_EQ(Access::transientReferences(volume, kCreated), std::nullopt);
  // An abandoned creation applied nothing, so the size must not be reported as consumed.
  EXPECT_EQ(attributes->consumedAttributes, 0u);
}

// The refusal comes before the new handle is put into an entry, so it is released without a flush.
// The entry already there keeps its own reference; only the one counted by "create" is returned.
TEST_F(NamespaceOperationsTest, CreationRefusedByTheTableGivesHandleAndReferenceBack) {
  // The table holds the inode with another generation: retain refuses the creation's node.
  scripted.retained("old", scripted.root, nodeJSON(kCreated, 7, "file"));
  const size_t first = scripted.service.requestCount();
  auto [item, name, error] = create("new", FSItemType::file, nullptr);
  EXPECT_EQ(error, posixError(darwin::kESTALE));
  EXPECT_EQ(sentSince(first), (std::vector<std::string>{"create", "release 40", "forget 20 n=1"}));
  EXPECT_TRUE(Access::pendingHandles(volume).empty());
  EXPECT_EQ(Access::transientReferences(volume, kCreated), std::nullopt);
  EXPECT_EQ(Access::entry(volume, kCreated)->lookupReferences, 1u);
}

// Handle 0 is never granted, so a "create" answering it is refused like an "open" would
// be: EIO, nothing kept as open, and the reference its node carried goes back. When that
// "forget" fails it stays owed and goes back after the next operation the service answers.
TEST_F(NamespaceOperationsTest, CreationAnsweredWithHandleZeroIsRefusedAndGivesItsReferenceBack) {
  // No "release" is expected in either case, because handle 0 is not a handle that could be
  // closed. The "getattr" in both lists comes from the query made below; in the second case the
  // owed "forget" is sent after it.
  struct Case {
    const char* label;
    bool forgetFailsOnce;
    std::vector<std::string> expected;
  } cases[] = {
      {"the forget is answered", false, {"create", "forget 20 n=1", "getattr"}},
      {"the forget fails once", true, {"create", "forget 20 n=1", "getattr", "forget 20 n=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scripted.answer("create", [](const FakeRequest&) {
      return FakeReply::success({{"node", nodeJSON(kCreated, 1, "file")}, {"handle", 0}});
    });
    // exchange(false) returns the old value, so a flag set to true makes exactly the first
    // "forget" fail and lets later ones succeed. The shared pointer keeps the flag alive for as
    // long as the answer is installed.
    auto failForget = std::make_shared<std::atomic<bool>>(c.forgetFailsOnce);
    scripted.answer("forget", [failForget](const FakeRequest&) {
      return failForget->exchange(false) ? FakeReply::failure(darwin::kEMFILE, 500) : FakeReply::success();
    });
    const size_t first = scripted.service.requestCount();
    auto [item, name, error] = create("new", FSItemType::file, nullptr);
    EXPECT_EQ(error, posixError(darwin::kEIO));
    EXPECT_FALSE(item);
    EXPECT_FALSE(Access::entry(volume, kCreated));
    EXPECT_TRUE(Access::pendingHandles(volume).empty());

    // Any operation the service answers; the owed reference follows it.
    auto attributes = scripted.attributes(FSItemGetAttributesRequest{}, scripted.root);
    EXPECT_EQ(std::get<1>(attributes), std::nullopt);
    expectSettled(volume);
    auto sent = sentSince(first);
    EXPECT_EQ(sent, c.expected);
    // Nothing may remain owed to the service in either case, whether the reference went back at
    // once or on the second attempt.
    EXPECT_EQ(Access::holdings(volume), Access::Holdings{});
    EXPECT_EQ(Access::transientReferences(volume, kCreated), std::nullopt);
  }
}

// "create" may answer an inode the table already holds (made or renamed behind the volume's
// back). The entry's own handles must stay open and accounted, and giving the creation up
// must return only what the creation added: its one reference and its handle.
TEST_F(NamespaceOperationsTest, CreationMeetingAnInodeAlreadyInTheTable) {
  // The creation's handle 40 fills only the sides that are not open yet. With 8 open for reading
  // it becomes the write handle and the modes go from 1 to 3; giving the creation up takes exactly
  // that back, to 8 and 1. With both sides open it is spare and is released at once without a
  // flush, and a follow-up uses the existing write handle 9.
  struct Case {
    const char* label;
    std::optional<uint64_t> readHandle, writeHandle;
    FSOpenModes openModes;
    // With this mark no one else holds the item, so an abandoned creation leaves no reason to keep
    // the entry. Its earlier reference goes back together with the new one, hence n=2 in a single
    // "forget".
    bool reclaimed;            // the platform had given the existing item up
    bool followUpFails;        // a size follows and "setattr" fails
    std::vector<std::string> expected;
    // The entry afterwards (absent: gone).
    bool stays;
    std::optional<uint64_t> readAfter, writeAfter;
    FSOpenModes modesAfter;
    uint64_t referencesAfter;
  } cases[] = {
      {"open both ways: the creation's handle is not needed", 8, 9, 3, false, false,
       {"create", "release 40"}, true, 8, 9, 3, 2},
      {"open for reading: the creation's handle fills the write side", 8, std::nullopt, 1, false, false,
       {"create"}, true, 8, kHandle, 3, 2},
      {"not open: the creation's handle serves both", std::nullopt, std::nullopt, 0, false, false,
       {"create"}, true, kHandle, kHandle, 3, 2},
      {"open both ways, abandoned: one forget, handles untouched", 8, 9, 3, false, true,
       {"create", "release 40", "setattr 9", "forget 20 n=1"}, true, 8, 9, 3, 1},
      {"open for reading, abandoned: only the creation's handle goes", 8, std::nullopt, 1, false, true,
       {"create", "setattr 40", "flush 40", "release 40", "forget 20 n=1"}, true, 8, std::nullopt, 1, 1},
      {"given up by the platform, abandoned: forgotten as a whole", std::nullopt, std::nullopt, 0, true, true,
       {"create", "setattr 40", "flush 40", "release 40", "forget 20 n=2"}, false, {}, {}, 0, 0},
  };
  uint64_t generation = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The existing entry and the creation's answer must share the generation, or the table would
    // refuse the node as stale.
    ++generation;
    scripted.retained("existing", scripted.root, nodeJSON(kCreated, generation, "file"));
    Access::setHandles(volume, kCreated, c.readHandle, c.writeHandle);
    Access::setOpenModes(volume, kCreated, c.openModes);
    if (c.reclaimed) Access::setReclaimed(volume, kCreated);
    created(kCreated, generation);
    if (c.followUpFails) {
      // Installed after created(), which has just set a succeeding "setattr".
      scripted.answer("setattr", [](const FakeRequest&) { return FakeReply::failure(darwin::kEIO, 500); });
    }
    auto attributes = std::make_shared<Request>();
    // A size is what makes a "setattr" necessary; without it the failing answer would not be asked
    // for.
    if (c.followUpFails) attributes->size = 1;

    const size_t first = scripted.service.requestCount();
    auto [item, name, error] = create("existing", FSItemType::file, attributes);
    EXPECT_EQ(error.has_value(), c.followUpFails);
    EXPECT_EQ(sentSince(first), c.expected);
    EXPECT_TRUE(Access::pendingHandles(volume).empty());
    EXPECT_EQ(Access::transientReferences(volume, kCreated), std::nullopt);
    auto entry = Access::entry(volume, kCreated);
    ASSERT_EQ(entry.has_value(), c.stays);
    if (entry) {
      EXPECT_EQ(entry->readHandle, c.readAfter);
      EXPECT_EQ(entry->writeHandle, c.writeAfter);
      EXPECT_EQ(entry->openModes, c.modesAfter);
      EXPECT_EQ(entry->lookupReferences, c.referencesAfter);
      EXPECT_FALSE(entry->reclaimed);
      // Leave the table as the next case expects: no entry for the inode.
      Access::eraseEntry(volume, kCreated);
    }
  }
}

// Directories are removed with "rmdir", files and symbolic links with "unlink". The entry stays in
// the table with its reference, because the platform still holds the item and may ask about it; no
// "forget" is sent by the removal itself.
TEST_F(NamespaceOperationsTest, RemovalMarksTheItemWhichAnotherLinkCanReachAgain) {
  struct Case {
    const char* type;
    const char* op;
  } cases[] = {{"file", "unlink"}, {"dir", "rmdir"}, {"symlink", "unlink"}};
  uint64_t inode = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ++inode;
    auto item = scripted.retained("gone", scripted.root, nodeJSON(inode, 1, c.type));
    const size_t first = scripted.service.requestCount();
    EXPECT_EQ(remove(item, "gone"), std::nullopt);
    auto requests = scripted.service.requests();
    ASSERT_EQ(requests.size(), first + 1);
    EXPECT_EQ(requests[first].json, (json{{"version", 1}, {"op", c.op}, {"parent", 1}, {"name", "gone"}}));
    auto entry = Access::entry(volume, inode);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->removed);
    EXPECT_EQ(entry->lookupReferences, 1u);

    // Answered from the cache with link count 0.
    auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(kFSItemAttributeLinkCount), item);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->linkCount, 0u);
    // The count is still one above the start: the attribute query after the removal was not sent.
    EXPECT_EQ(scripted.service.requestCount(), first + 1);

    // Another name still reaches the same object: found again, it is no longer removed.
    auto again = scripted.retained("other-link", scripted.root, nodeJSON(inode, 1, c.type));
    EXPECT_EQ(again, item);
    EXPECT_FALSE(Access::entry(volume, inode)->removed);
    // With the removed mark gone, attributes come from the service again, so it needs an answer
    // for this very inode and generation.
    scripted.answer("getattr", [inode, type = std::string(c.type)](const FakeRequest&) {
      json answered = nodeJSON(inode, 1, type);
      answered["attributes"]["nlink"] = 1;
      return FakeReply::success({{"node", answered}});
    });
    auto [refreshed, refreshError] =
        scripted.attributes(FSItemGetAttributesRequest(kFSItemAttributeLinkCount), item);
    EXPECT_EQ(refreshError, std::nullopt);
    ASSERT_TRUE(refreshed);
    // Not compared with exactly 1, because a directory reports at least 2 even when the service
    // says 1.
    EXPECT_GE(refreshed->linkCount, 1u);
  }

  // A failed removal changes nothing.
  auto kept = scripted.retained("kept", scripted.root, nodeJSON(40, 1, "file"));
  // The answer has to change only after the loop, since the file and the symbolic link were
  // removed with the same op.
  scripted.answer("unlink", [](const FakeRequest&) { return FakeReply::failure(darwin::kEACCES, 403); });
  EXPECT_EQ(remove(kept, "kept"), posixError(darwin::kEACCES));
  EXPECT_FALSE(Access::entry(volume, 40)->removed);
}

// The table must follow the service: after success the moved item has the new parent and the
// replaced item is marked removed. Neither happens before the service has agreed, as the failing
// rename shows.
TEST_F(NamespaceOperationsTest, RenameMovesTheItemAndMarksTheReplacedOne) {
  auto directory = scripted.retained("d", scripted.root, nodeJSON(50, 1, "dir"));
  auto item = scripted.retained("a", scripted.root, nodeJSON(51, 1, "file"));
  auto over = scripted.retained("b", directory, nodeJSON(52, 1, "file"));

  const size_t first = scripted.service.requestCount();
  auto [name, error] = rename(item, scripted.root, "a", directory, "b", over);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(name, FSFileName("b"));
  auto requests = scripted.service.requests();
  ASSERT_EQ(requests.size(), first + 1);  // the root is not reclaimed: no clean-up request
  EXPECT_EQ(requests[first].json, (json{{"version", 1}, {"op", "rename"}, {"old_parent", 1}, {"old_name", "a"},
                                        {"new_parent", 50}, {"new_name", "b"}}));
  EXPECT_EQ(Access::entry(volume, 51)->parent, 50u);
  EXPECT_TRUE(Access::entry(volume, 52)->removed);
  EXPECT_FALSE(Access::entry(volume, 51)->removed);

  // Onto itself: nothing is marked.
  EXPECT_EQ(std::get<1>(rename(item, directory, "b", directory, "B", item)), std::nullopt);
  EXPECT_FALSE(Access::entry(volume, 51)->removed);

  // A failed rename changes nothing.
  scripted.answer("rename", [](const FakeRequest&) { return FakeReply::failure(darwin::kEXDEV, 500); });
  EXPECT_EQ(std::get<1>(rename(item, directory, "B", scripted.root, "c", nullptr)), posixError(darwin::kEXDEV));
  EXPECT_EQ(Access::entry(volume, 51)->parent, 50u);

  // An overItem the table does not hold.
  scripted.answer("rename", [](const FakeRequest&) { return FakeReply::success(); });
  // The service would now accept the rename, so ESTALE can only come from the check against the
  // table, and the unchanged request count shows that it is made first.
  auto stranger = std::make_shared<VelmoraItem>(99, 1);
  const size_t before = scripted.service.requestCount();
  EXPECT_EQ(std::get<1>(rename(item, directory, "B", scripted.root, "c", stranger)), posixError(darwin::kESTALE));
  EXPECT_EQ(scripted.service.requestCount(), before);
}

// A reclaimed directory stays in the table while a child still refers to it as its parent. Moving
// the last child out ends that, and both references go back in one "forget" with n=2. The failing
// case runs first because success takes the directory out of the table.
TEST_F(NamespaceOperationsTest, RenameOutOfAReclaimedDirectoryForgetsItAfterwards) {
  auto directory = scripted.retained("d", scripted.root, nodeJSON(60, 1, "dir"));
  scripted.retained("d", scripted.root, nodeJSON(60, 1, "dir"));  // two references
  auto item = scripted.retained("a", directory, nodeJSON(61, 1, "file"));
  Access::setReclaimed(volume, 60);  // kept only for its child

  struct Case {
    const char* label;
    FakeReply forget;
    bool forgotten;
    std::vector<std::string> expected;
  } cases[] = {
      // The forget is owed and tried once more after the rename succeeded, then waits.
      {"forget fails: logged, the rename still succeeds", FakeReply::failure(darwin::kEIO, 500), false,
       {"rename", "forget 60 n=2", "forget 60 n=2"}},
      {"forget succeeds: the directory leaves the table", FakeReply::success(), true,
       {"rename", "forget 60 n=2"}},
  };
  // Step 0 moves "a" out as "b". Step 1 first moves "b" back in under the same name, then out
  // again as "c".
  const char* names[] = {"a", "b", "c"};
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scripted.answer("forget", [reply = c.forget](const FakeRequest&) { return reply; });
    // Move the child back in first (the root is never reclaimed: nothing else is sent).
    if (step > 0) rename(item, scripted.root, names[step], directory, names[step], nullptr);
    // Taken after the child was moved back, so that preparing the case does not count.
    const size_t first = scripted.service.requestCount();
    auto [name, error] = rename(item, directory, names[step], scripted.root, names[step + 1], nullptr);
    ++step;
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(sentSince(first), c.expected);
    EXPECT_EQ(Access::entry(volume, 60).has_value(), !c.forgotten);
    if (!c.forgotten) {
      // 5 is the value of EIO, the code the failing "forget" answered with. The rename reports
      // success, so the log is where this failure shows.
      EXPECT_TRUE(capture->contains("Deferred inode cleanup failed with error 5"));
    }
  }
}

TEST_F(NamespaceOperationsTest, RefusalsSendNothing) {
  auto item = scripted.retained("a", scripted.root, nodeJSON(70, 1, "file"));
  // The count is read before the reply is fetched, which proves that createLink answers before it
  // returns.
  auto createLink = [&] {
    auto reply = NameRecorder::make();
    volume.createLink(item, FSFileName("hard"), scripted.root, reply->handler());
    EXPECT_EQ(reply->count(), 1u);  // answered at once
    return std::get<1>(reply->first());
  };
  const size_t first = scripted.service.requestCount();
  EXPECT_EQ(createLink(), posixError(darwin::kENOTSUP));
  // createItem does not make symbolic links; they have their own call because they need a target.
  EXPECT_EQ(std::get<2>(create("fifo", FSItemType::symlink, nullptr)), posixError(darwin::kENOTSUP));
  EXPECT_EQ(std::get<2>(create("..", FSItemType::file, nullptr)), posixError(darwin::kEINVAL));
  EXPECT_EQ(std::get<2>(create("a/b", FSItemType::directory, nullptr)), posixError(darwin::kEINVAL));
  EXPECT_EQ(std::get<2>(create("f", FSItemType::file, nullptr)).has_value(), false);  // sanity: this one is sent
  const size_t afterCreate = scripted.service.requestCount();
  EXPECT_EQ(remove(item, "."), posixError(darwin::kEINVAL));

  // From here on the same calls fail with EROFS. Creating a hard link gave ENOTSUP before, so the
  // read-only check comes ahead of the one for support.
  Access::setSessionReadOnly(volume, true);
  EXPECT_EQ(createLink(), posixError(darwin::kEROFS));
  EXPECT_EQ(std::get<2>(create("f2", FSItemType::file, nullptr)), posixError(darwin::kEROFS));
  EXPECT_EQ(std::get<2>(symlink("l", FSFileName("t"), nullptr)), posixError(darwin::kEROFS));
  EXPECT_EQ(remove(item, "a"), posixError(darwin::kEROFS));
  EXPECT_EQ(std::get<1>(rename(item, scripted.root, "a", scripted.root, "b", nullptr)), posixError(darwin::kEROFS));
  EXPECT_EQ(scripted.service.requestCount(), afterCreate);
  // Of all the calls in this test, only the one valid creation reached the service.
  EXPECT_EQ(afterCreate, first + 1);
}

}  // namespace
}  // namespace velmora
