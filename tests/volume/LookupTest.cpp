/*
 * Checks name validation, the conversion of service attributes into platform attributes, and how
 * lookups and attribute queries use the item table and the service. The first two groups call
 * static functions directly and need no volume. The later groups share a fixture around one
 * scripted volume: a test installs the answer for an op, calls through `scripted`, then compares
 * the reply, the recorded requests and the table entry seen through Access. An answer has to be
 * installed before the call that triggers it. Request counts are compared with an earlier count
 * where setup has already sent some.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/volume/ScriptedVolume.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::FakeReply;
using testing::FakeRequest;
using testing::nodeJSON;
using testing::ScriptedVolume;

// The largest inode number has no platform identifier: identifiers are the inode plus one, so
// 2^64-1 would wrap round to 0.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Turns a thrown PosixError into its code so that a table of cases can compare plain integers; 0
// stands for a normal return. Only PosixError is caught, so an exception of another type leaves
// this function and fails the test.
int posixCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const PosixError& error) {
    return error.code();
  }
  return 0;
}

// --- component ---

TEST(ComponentTest, AcceptsNamesUnchanged) {
  const std::string decomposed = "e\xCC\x81";  // "e" + combining acute: not normalised
  // 255 bytes is the longest accepted name; the 256-byte case in the next test is its counterpart.
  // Only the exact names "." and ".." depend on allowDots: "..." and ".hidden" pass without it.
  struct Case {
    std::string name;
    bool allowDots;
  } cases[] = {
      {"a", false},        {std::string(255, 'x'), false},
      {decomposed, false}, {"\xC3\xA9t\xC3\xA9", false},
      {".", true},         {"..", true},
      {"...", false},      {".hidden", false},
      {" spaced ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with the input also shows that nothing is trimmed or rewritten: " spaced " keeps
    // both of its spaces.
    EXPECT_EQ(VelmoraVolume::component(FSFileName(c.name), c.allowDots), c.name);
  }
}

// Names with two defects pin down the order of the checks. A slash followed by broken UTF-8 gives
// EILSEQ, so the encoding comes before the slash; 255 letters plus "/" make 256 bytes and give
// EINVAL, so the slash comes before the length. A caller relying on these codes would notice a
// reordering.
TEST(ComponentTest, RefusesNamesWithTheFirstFailingCheck) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* label;
    FSFileName name;
    // Set to true wherever the dot rule is not the subject, so that it cannot be the reason for a
    // refusal.
    bool allowDots;
    int error;
  } cases[] = {
      {"invalid UTF-8", FSFileName::fromBytes(Bytes{0xFF}), true, darwin::kEILSEQ},
      {"invalid UTF-8 with a slash", FSFileName::fromBytes(Bytes{'/', 0xC0, 0x80}), true, darwin::kEILSEQ},
      {"empty", FSFileName(""), true, darwin::kEINVAL},
      {"slash", FSFileName("a/b"), true, darwin::kEINVAL},
      {"NUL", FSFileName::fromBytes(Bytes{'a', 0, 'b'}), true, darwin::kEINVAL},
      {"256 bytes", FSFileName(std::string(256, 'x')), true, darwin::kENAMETOOLONG},
      {"256 bytes with a slash", FSFileName(std::string(255, 'x') + "/"), true, darwin::kEINVAL},
      {"dot without dots", FSFileName("."), false, darwin::kEINVAL},
      {"dot-dot without dots", FSFileName(".."), false, darwin::kEINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(posixCodeOf([&] { VelmoraVolume::component(c.name, c.allowDots); }), c.error);
  }
}

// --- makeAttributes ---

FSBridgeAttributes wireAttributes(FileType type, uint32_t nlink = 1) {
  FSBridgeAttributes attributes;
  attributes.type = type;
  attributes.nlink = nlink;
  attributes.size = 1234;
  attributes.mode = 0644;
  attributes.uid = 501;
  attributes.gid = 20;
  // The four times differ in both their seconds and their nanoseconds, so that mixed-up fields
  // show. This one splits into 1,500,000,000 s and 123,456,789 ns.
  attributes.atimeNS = 1'500'000'000'123'456'789;
  attributes.mtimeNS = 1'600'000'000'000'000'001;
  attributes.ctimeNS = 1'700'000'000'999'999'999;
  attributes.birthtimeNS = 1'400'000'000'000'000'000;
  return attributes;
}

TEST(MakeAttributesTest, ReportsEveryAttributeWhenNoneAreNamed) {
  // An absent attribute request means that everything available is reported. The inode is 41 and
  // its parent 7.
  const FSItemAttributes made =
      VelmoraVolume::makeAttributes(wireAttributes(FileType::file), 41, 7, std::nullopt, false);
  EXPECT_EQ(made.type, FSItemType::file);
  EXPECT_EQ(made.mode, 0644u);
  EXPECT_EQ(made.linkCount, 1u);
  EXPECT_EQ(made.uid, 501u);
  EXPECT_EQ(made.gid, 20u);
  EXPECT_EQ(made.flags, 0u);
  EXPECT_EQ(made.size, 1234u);
  // Identifiers are shifted by one against inode numbers: 41 becomes 42, and the parent 7 becomes
  // 8.
  EXPECT_EQ(made.fileID, 42u);
  EXPECT_EQ(made.parentID, 8u);
  ASSERT_TRUE(made.accessTime);
  EXPECT_EQ(made.accessTime->tv_sec, 1'500'000'000);
  EXPECT_EQ(made.accessTime->tv_nsec, 123'456'789);
  ASSERT_TRUE(made.modifyTime && made.changeTime && made.birthTime);
  EXPECT_EQ(made.modifyTime->tv_nsec, 1);
  EXPECT_EQ(made.changeTime->tv_nsec, 999'999'999);
  EXPECT_EQ(made.birthTime->tv_sec, 1'400'000'000);
  // These two do not come from the service's attributes; makeAttributes sets them itself.
  EXPECT_EQ(made.supportsLimitedXAttrs, false);
  EXPECT_EQ(made.inhibitKernelOffloadedIO, true);
  EXPECT_FALSE(made.allocSize || made.backupTime || made.addedTime);
}

// The whole set of valid attributes is compared, which catches one too many as well as one too
// few. The second call passes parent 0, which would be EOVERFLOW if the parent were wanted; the
// mapping must therefore happen only for requested identifiers.
TEST(MakeAttributesTest, SetsOnlyTheWantedAttributes) {
  const FSItemAttribute wanted = kFSItemAttributeSize | kFSItemAttributeModifyTime | kFSItemAttributeFileID |
                                 kFSItemAttributeAllocSize | kFSItemAttributeAddedTime;
  const FSItemAttributes made = VelmoraVolume::makeAttributes(wireAttributes(FileType::file), 41, 7,
                                                              FSItemGetAttributesRequest(wanted), false);
  // allocSize and addedTime are never reported, even when asked for.
  EXPECT_EQ(made.validAttributes(),
            kFSItemAttributeSize | kFSItemAttributeModifyTime | kFSItemAttributeFileID);
  // An unwanted unmappable parent is not an error.
  EXPECT_NO_THROW(VelmoraVolume::makeAttributes(wireAttributes(FileType::file), 41, 0,
                                                FSItemGetAttributesRequest(kFSItemAttributeSize), false));
}

// Link counts follow the type and not just the service: a directory reports at least 2 (0 and 1
// become 2, 7 stays), a file or symbolic link reports 1 whatever nlink says, and a removed item
// reports 0. Modes keep only the permission and special bits, so 0104755 & 07777 gives 04755 and
// 041777 gives 01777.
TEST(MakeAttributesTest, TypesLinkCountsAndModes) {
  struct Case {
    const char* label;
    FileType type;
    uint32_t nlink;
    uint32_t mode;
    bool removed;
    FSItemType itemType;
    uint32_t linkCount;
    uint32_t reportedMode;
  } cases[] = {
      {"directory nlink 0", FileType::dir, 0, 040755, false, FSItemType::directory, 2, 0755},
      {"directory nlink 1", FileType::dir, 1, 0755, false, FSItemType::directory, 2, 0755},
      {"directory nlink 7", FileType::dir, 7, 0755, false, FSItemType::directory, 7, 0755},
      {"file nlink 5", FileType::file, 5, 0104755, false, FSItemType::file, 1, 04755},
      {"file nlink 0", FileType::file, 0, 07777, false, FSItemType::file, 1, 07777},
      {"sticky directory", FileType::dir, 2, 041777, false, FSItemType::directory, 2, 01777},
      {"symlink", FileType::symlink, 3, 0120777, false, FSItemType::symlink, 1, 0777},
      {"removed file", FileType::file, 1, 0644, true, FSItemType::file, 0, 0644},
      {"removed directory", FileType::dir, 2, 0700, true, FSItemType::directory, 0, 0700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FSBridgeAttributes attributes = wireAttributes(c.type, c.nlink);
    attributes.mode = c.mode;
    const FSItemAttributes made = VelmoraVolume::makeAttributes(attributes, 9, 1, std::nullopt, c.removed);
    EXPECT_EQ(made.type, c.itemType);
    EXPECT_EQ(made.linkCount, c.linkCount);
    EXPECT_EQ(made.mode, c.reportedMode);
  }
}

// Plain integer division rounds towards zero and would give -1 ns as 0 s and -1 ns, but tv_nsec
// must lie between 0 and 999,999,999. Rounding down gives -1 s and 999,999,999 ns instead. For the
// smallest value, -9,223,372,036.854775808 s, the result is -9,223,372,037 s and 1,000,000,000 -
// 854,775,808 = 145,224,192 ns.
TEST(MakeAttributesTest, TimesAreFlooredToWholeSeconds) {
  struct Case {
    int64_t nanoseconds;
    time_t seconds;
    long remainder;
  } cases[] = {
      {-1, -1, 999'999'999},
      {-1'000'000'000, -1, 0},
      {-1'000'000'001, -2, 999'999'999},
      {0, 0, 0},
      {999'999'999, 0, 999'999'999},
      {std::numeric_limits<int64_t>::min(), -9'223'372'037, 145'224'192},
      {std::numeric_limits<int64_t>::max(), 9'223'372'036, 854'775'807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    FSBridgeAttributes attributes = wireAttributes(FileType::file);
    // Both times get the same value to show where they differ: a modification time of 0 is a real
    // time, the epoch, and is still reported.
    attributes.mtimeNS = c.nanoseconds;
    attributes.birthtimeNS = c.nanoseconds;
    const FSItemAttributes made = VelmoraVolume::makeAttributes(attributes, 9, 1, std::nullopt, false);
    ASSERT_TRUE(made.modifyTime);
    EXPECT_EQ(made.modifyTime->tv_sec, c.seconds);
    EXPECT_EQ(made.modifyTime->tv_nsec, c.remainder);
    // A birth time of 0 means unknown and is left out.
    EXPECT_EQ(made.birthTime.has_value(), c.nanoseconds != 0);
  }
}

TEST(MakeAttributesTest, SizeIsLeftOutWhenTheServiceDoesNotVouchForIt) {
  for (std::optional<bool> known :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    SCOPED_TRACE(known ? (*known ? "known" : "unknown") : "not said");
    FSBridgeAttributes attributes = wireAttributes(FileType::file);
    attributes.sizeKnown = known;
    const FSItemAttributes made = VelmoraVolume::makeAttributes(attributes, 9, 1, std::nullopt, false);
    // Only an explicit false withholds the size; a service that says nothing about it is taken at
    // its word.
    EXPECT_EQ(made.size.has_value(), known.value_or(true));
  }
}

// Inode 1 is the root: it gets fixed identifiers for itself and its parent, and the parent passed
// in is not looked at, so even parent 0 is accepted there. For other inodes both numbers are
// mapped by adding one, which makes 2^64-2 the largest that fits. Inode 0 is refused with the same
// EOVERFLOW although adding one to it would not wrap.
TEST(MakeAttributesTest, IdentifiersAndTheirOverflow) {
  struct Case {
    const char* label;
    uint64_t inode;
    uint64_t parent;
    int error;  // 0: mapped
    uint64_t fileID;
    uint64_t parentID;
  } cases[] = {
      {"root", 1, 1, 0, kFSItemIDRootDirectory, kFSItemIDParentOfRoot},
      {"root with an unmappable parent", 1, 0, 0, kFSItemIDRootDirectory, kFSItemIDParentOfRoot},
      {"child of the root", 5, 1, 0, 6, kFSItemIDRootDirectory},
      {"largest mappable", kMax - 1, kMax - 1, 0, kMax, kMax},
      {"inode 0", 0, 1, darwin::kEOVERFLOW, 0, 0},
      {"inode 2^64-1", kMax, 1, darwin::kEOVERFLOW, 0, 0},
      {"parent 0", 5, 0, darwin::kEOVERFLOW, 0, 0},
      {"parent 2^64-1", 5, kMax, darwin::kEOVERFLOW, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared outside the lambda so that the result survives it. After a throw it still holds its
    // defaults, which is why the identifiers are compared only when no error is expected.
    FSItemAttributes made;
    const int error = posixCodeOf([&] {
      made = VelmoraVolume::makeAttributes(wireAttributes(FileType::dir), c.inode, c.parent, std::nullopt,
                                           false);
    });
    EXPECT_EQ(error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(made.fileID, c.fileID);
      EXPECT_EQ(made.parentID, c.parentID);
    }
  }
}

// --- lookupItem ---

class LookupTest : public ::testing::Test {
 protected:
  // Has to stay the first member: `root` and `volume` below are references into it, and members
  // are initialised in the order of their declaration.
  ScriptedVolume scripted;
  std::shared_ptr<FSItem>& root = scripted.root;
  VelmoraVolume& volume = *scripted.volume;
};

TEST_F(LookupTest, ANameIsLookedUpAndHoldsOneReferencePerLookup) {
  // Inode 5, generation 3. The same answer serves both lookups of the test.
  scripted.answer("lookup", [](const FakeRequest&) {
    return FakeReply::success({{"node", nodeJSON(5, 3, "file")}});
  });
  auto [first, firstName, firstError] = scripted.lookup("a.txt", root);
  ASSERT_EQ(firstError, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(firstName, FSFileName("a.txt"));
  auto [second, secondName, secondError] = scripted.lookup("a.txt", root);
  ASSERT_EQ(secondError, std::nullopt);
  EXPECT_EQ(second, first);  // one item per inode

  auto entry = Access::entry(volume, 5);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->item, first);
  // Each successful lookup makes the service count one reference, and the table must count the
  // same number so that a later "forget" can return exactly that many.
  EXPECT_EQ(entry->lookupReferences, 2u);
  EXPECT_EQ(entry->parent, 1u);
  // Transient references cover the time between the service's answer and the table taking the
  // reference over; none may be left once a lookup has succeeded.
  EXPECT_EQ(Access::transientReferences(volume, 5), std::nullopt);

  auto sent = scripted.requestsSinceActivation();
  // The second lookup is sent too: a known name is not answered from the table.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json,
            (nlohmann::json{{"version", 1}, {"op", "lookup"}, {"parent", 1}, {"name", "a.txt"}}));
}

TEST_F(LookupTest, DotAndDotDotComeFromTheTableWithoutARequest) {
  auto sub = scripted.retained("sub", root, nodeJSON(5, 1, "dir"));
  ASSERT_TRUE(sub);
  // Handing an item out again must clear its reclaimed mark, or the table would go on treating it
  // as given up by the platform. Both possible results are marked first to make that visible.
  Access::setReclaimed(volume, 5);
  Access::setReclaimed(volume, 1);
  const size_t sentBefore = scripted.service.requestCount();

  struct Case {
    const char* name;
    std::shared_ptr<FSItem> directory;
    std::shared_ptr<FSItem> expected;
    uint64_t clearedInode;
  } cases[] = {
      {".", sub, sub, 5},
      {"..", sub, root, 1},
      {"..", root, root, 1},  // the root's recorded parent is itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const FSFileName name(c.name);
    auto [item, returnedName, error] = scripted.lookup(name, c.directory);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(item, c.expected);
    EXPECT_EQ(returnedName, name);
    EXPECT_FALSE(Access::entry(volume, c.clearedInode)->reclaimed);
  }
  EXPECT_EQ(scripted.service.requestCount(), sentBefore);
  // No request was sent, so the service counted no new reference and the table must not count one
  // either.
  EXPECT_EQ(Access::entry(volume, 5)->lookupReferences, 1u);
}

// Each setup item breaks one precondition: not a directory, removed, or absent from the table. All
// names and directories are checked before the service is involved, so the request count is
// compared once, after the last case.
TEST_F(LookupTest, RefusedBeforeAnyRequest) {
  auto file = scripted.retained("f", root, nodeJSON(5, 1, "file"));
  auto gone = scripted.retained("gone", root, nodeJSON(6, 1, "dir"));
  auto orphan = scripted.retained("orphan", root, nodeJSON(7, 1, "dir"));
  auto lost = scripted.retained("lost", root, nodeJSON(8, 1, "dir"));
  Access::setRemoved(volume, 6);
  // orphan's parent leaves the table: ".." cannot be answered.
  auto inner = scripted.retained("inner", orphan, nodeJSON(9, 1, "dir"));
  // Comes after "inner" was looked up, because that lookup needs its directory in the table.
  // "inner" itself stays known; only the parent recorded for it is gone.
  Access::eraseEntry(volume, 7);
  Access::eraseEntry(volume, 8);
  const size_t sentBefore = scripted.service.requestCount();

  struct Case {
    const char* label;
    std::shared_ptr<FSItem> directory;
    FSFileName name;
    int error;
  } cases[] = {
      {"not a directory", file, FSFileName("x"), darwin::kENOTDIR},
      {"removed directory", gone, FSFileName("x"), darwin::kENOENT},
      {"unknown item", lost, FSFileName("x"), darwin::kESTALE},
      {"slash in the name", root, FSFileName("a/b"), darwin::kEINVAL},
      {"empty name", root, FSFileName(""), darwin::kEINVAL},
      {"name too long", root, FSFileName(std::string(256, 'n')), darwin::kENAMETOOLONG},
      {"invalid UTF-8", root, FSFileName::fromBytes({0xFE}), darwin::kEILSEQ},
      {"parent not in the table", inner, FSFileName(".."), darwin::kESTALE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [item, name, error] = scripted.lookup(c.name, c.directory);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(error, PlatformError::posix(c.error));
  }
  EXPECT_EQ(scripted.service.requestCount(), sentBefore);
}

// An answer without a node is treated as a broken reply (EIO), while an error of the service is
// passed on unchanged.
TEST_F(LookupTest, FailedAnswersLeaveTheTableAsItWas) {
  struct Case {
    const char* label;
    FakeReply reply;
    int error;
  } cases[] = {
      {"no node", FakeReply::success(), darwin::kEIO},
      {"service error", FakeReply::failure(darwin::kENOENT), darwin::kENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scripted.answer("lookup", [reply = c.reply](const FakeRequest&) { return reply; });
    auto [item, name, error] = scripted.lookup("missing", root);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(name, std::nullopt);
    EXPECT_EQ(error, PlatformError::posix(c.error));
    // The one remaining entry is the root.
    EXPECT_EQ(Access::itemCount(volume), 1u);
  }
  // Neither answer carried a node, so there is no reference to give back; a "forget" here would
  // return one that was never taken.
  EXPECT_TRUE(testing::requestsWithOp(scripted.service, "forget").empty());
}

// The service has counted a reference as soon as it answers with a node. When the table then
// refuses that node, the reference must go back with n=1, and the caller sees the reason for the
// refusal and not the result of the "forget". The case with a failing "forget" stands last because
// it leaves a reference owed for inode 5.
TEST_F(LookupTest, AReferenceThatCannotBeRetainedIsGivenBack) {
  scripted.retained("old", root, nodeJSON(5, 1, "file"));
  scripted.retained("removed", root, nodeJSON(6, 1, "file"));
  Access::setRemoved(volume, 6);

  struct Case {
    const char* label;
    nlohmann::json node;
    bool forgetSucceeds;
    int error;
    std::optional<uint64_t> transientLeft;
  } cases[] = {
      {"other generation", nodeJSON(5, 2, "file"), true, darwin::kESTALE, std::nullopt},
      {"generation 0 of a known item", nodeJSON(5, 0, "file"), true, darwin::kESTALE, std::nullopt},
      // (The same generation would find the removed item again through another link.)
      {"removed item, other generation", nodeJSON(6, 2, "file"), true, darwin::kESTALE, std::nullopt},
      {"inode 2^64-1", nodeJSON(kMax, 1, "file"), true, darwin::kEOVERFLOW, std::nullopt},
      // The forget fails: retain's error is reported, the count waits for the clean-up.
      {"forget fails", nodeJSON(5, 9, "file"), false, darwin::kESTALE, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Earlier cases have sent their own "forget" requests, so each case looks for exactly one
    // more.
    const size_t forgetsBefore = testing::requestsWithOp(scripted.service, "forget").size();
    const uint64_t inode = c.node["inode"];
    scripted.answer("lookup", [node = c.node](const FakeRequest&) {
      return FakeReply::success({{"node", node}});
    });
    scripted.answer("forget", [ok = c.forgetSucceeds](const FakeRequest&) {
      return ok ? FakeReply::success() : FakeReply::failure(darwin::kEIO);
    });
    auto [item, name, error] = scripted.lookup("x", root);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(error, PlatformError::posix(c.error));
    auto forgets = testing::requestsWithOp(scripted.service, "forget");
    ASSERT_EQ(forgets.size(), forgetsBefore + 1);
    EXPECT_EQ(forgets.back().json,
              (nlohmann::json{{"version", 1}, {"op", "forget"}, {"inode", inode}, {"n", 1}}));
    EXPECT_EQ(Access::transientReferences(volume, inode), c.transientLeft);
  }
  // The known item is untouched: one reference from its own lookup.
  EXPECT_EQ(Access::entry(volume, 5)->lookupReferences, 1u);
  // Refused nodes named generations 2, 0 and 9 for this inode; none of them may replace the item's
  // own.
  EXPECT_EQ(Access::entry(volume, 5)->item->generation(), 1u);
}

// --- getAttributes ---

class GetAttributesTest : public LookupTest {};

// Builds a node with a chosen size, so that a test can tell a fresh answer from the cached one.
// Leaving sizeKnown empty means the service says nothing about it.
nlohmann::json fileNode(uint64_t inode, uint64_t generation, uint64_t size,
                        std::optional<bool> sizeKnown = std::nullopt) {
  FSBridgeAttributes attributes = wireAttributes(FileType::file);
  attributes.size = size;
  attributes.sizeKnown = sizeKnown;
  return {{"inode", inode}, {"generation", generation}, {"attributes", testing::attributesJSON(attributes)}};
}

// The write handle wins over the read handle when both are open, and no "handle" is sent when
// neither is. "require_size" appears only when the size is among the wanted attributes.
TEST_F(GetAttributesTest, AsksTheServiceWithTheOpenHandleAndWritesTheAnswerBack) {
  auto file = scripted.retained("f", root, nodeJSON(5, 4, "file"));
  scripted.answer("getattr", [](const FakeRequest&) {
    return FakeReply::success({{"node", fileNode(5, 4, 777)}});
  });

  struct Case {
    const char* label;
    std::optional<uint64_t> readHandle;
    std::optional<uint64_t> writeHandle;
    FSItemAttribute wanted;
    nlohmann::json request;
  } cases[] = {
      {"no handle, size wanted",
       std::nullopt,
       std::nullopt,
       kFSItemAttributeSize,
       {{"version", 1}, {"op", "getattr"}, {"inode", 5}, {"require_size", true}}},
      {"no handle, size not wanted",
       std::nullopt,
       std::nullopt,
       kFSItemAttributeMode,
       {{"version", 1}, {"op", "getattr"}, {"inode", 5}}},
      {"read handle",
       11,
       std::nullopt,
       kFSItemAttributeMode,
       {{"version", 1}, {"op", "getattr"}, {"inode", 5}, {"handle", 11}}},
      {"write handle preferred",
       11,
       12,
       kFSItemAttributeSize | kFSItemAttributeMode,
       {{"version", 1}, {"op", "getattr"}, {"inode", 5}, {"handle", 12}, {"require_size", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Sets both sides for every case, so no handle of the previous case is left over.
    Access::setHandles(volume, 5, c.readHandle, c.writeHandle);
    auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(c.wanted), file);
    ASSERT_EQ(error, std::nullopt);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->validAttributes(), c.wanted);
    EXPECT_EQ(testing::requestsWithOp(scripted.service, "getattr").back().json, c.request);
    // The table takes the service's answer whole: the size is stored even in the cases that did
    // not ask for it.
    EXPECT_EQ(Access::entry(volume, 5)->attributes.size, 777u);
  }
  auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(kFSItemAttributeSize), file);
  EXPECT_EQ(attributes->size, 777u);
}

TEST_F(GetAttributesTest, ARemovedItemWithoutHandlesAnswersFromItsCache) {
  auto file = scripted.retained("f", root, fileNode(5, 1, 300));
  Access::setRemoved(volume, 5);
  const size_t sentBefore = scripted.service.requestCount();
  // All bits set asks for every attribute.
  auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(~FSItemAttribute{0}), file);
  ASSERT_EQ(error, std::nullopt);
  EXPECT_EQ(scripted.service.requestCount(), sentBefore);
  EXPECT_EQ(attributes->size, 300u);
  // The cached attributes say nlink 1; the removed mark alone makes the count 0.
  EXPECT_EQ(attributes->linkCount, 0u);
  EXPECT_EQ(attributes->parentID, kFSItemIDRootDirectory);

  // With a handle still open the service is asked.
  Access::setHandles(volume, 5, 21, std::nullopt);
  scripted.answer("getattr", [](const FakeRequest&) {
    return FakeReply::success({{"node", fileNode(5, 1, 301)}});
  });
  auto [refreshed, refreshError] = scripted.attributes(FSItemGetAttributesRequest(~FSItemAttribute{0}), file);
  ASSERT_EQ(refreshError, std::nullopt);
  EXPECT_EQ(scripted.service.requestCount(), sentBefore + 1);
  EXPECT_EQ(refreshed->size, 301u);
  // The fresh answer also says nlink 1, so the removed mark still decides after a refresh.
  EXPECT_EQ(refreshed->linkCount, 0u);
}

// The usable answers carry size 99 while the table holds 10, so a write before the checks would
// show. Inode, generation and a required size are all verified before anything is stored.
TEST_F(GetAttributesTest, FailuresLeaveTheCacheAlone) {
  auto file = scripted.retained("f", root, fileNode(5, 4, 10));
  struct Case {
    const char* label;
    FakeReply reply;
    FSItemAttribute wanted;
    int error;
  } cases[] = {
      {"no node", FakeReply::success(), kFSItemAttributeMode, darwin::kEIO},
      {"other inode", FakeReply::success({{"node", fileNode(6, 4, 99)}}), kFSItemAttributeMode,
       darwin::kESTALE},
      {"other generation", FakeReply::success({{"node", fileNode(5, 5, 99)}}), kFSItemAttributeMode,
       darwin::kESTALE},
      {"size wanted but unknown", FakeReply::success({{"node", fileNode(5, 4, 99, false)}}),
       kFSItemAttributeSize, darwin::kEIO},
      {"service error", FakeReply::failure(darwin::kEACCES), kFSItemAttributeMode, darwin::kEACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scripted.answer("getattr", [reply = c.reply](const FakeRequest&) { return reply; });
    auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(c.wanted), file);
    EXPECT_EQ(attributes, std::nullopt);
    EXPECT_EQ(error, PlatformError::posix(c.error));
    EXPECT_EQ(Access::entry(volume, 5)->attributes.size, 10u);
  }
}

// Unlike a lookup, where generation 0 for a known item is ESTALE, an attribute answer with
// generation 0 is accepted. An unknown size matters only to a caller that wants it.
TEST_F(GetAttributesTest, GenerationZeroAndAnUnknownSizeNotWantedAreAccepted) {
  auto file = scripted.retained("f", root, fileNode(5, 4, 10));
  scripted.answer("getattr", [](const FakeRequest&) {
    return FakeReply::success({{"node", fileNode(5, 0, 55, false)}});
  });
  auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(~kFSItemAttributeSize), file);
  ASSERT_EQ(error, std::nullopt);
  EXPECT_FALSE(attributes->size);
  EXPECT_EQ(attributes->fileID, 6u);
  // The stored attributes also take over that the size is not known.
  EXPECT_EQ(Access::entry(volume, 5)->attributes.sizeKnown, false);
}

TEST_F(GetAttributesTest, AnEntryThatLeftDuringTheRequestIsNotBroughtBack) {
  auto file = scripted.retained("f", root, fileNode(5, 4, 10));
  scripted.answer("getattr", [this](const FakeRequest&) {
    // Erasing inside the answer places the removal between the request being sent and its reply
    // being handled.
    Access::eraseEntry(volume, 5);  // reclaimed while the request was in flight
    return FakeReply::success({{"node", fileNode(5, 4, 99)}});
  });
  auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(kFSItemAttributeSize), file);
  ASSERT_EQ(error, std::nullopt);
  EXPECT_EQ(attributes->size, 99u);
  // Writing back may only update an existing entry. Creating one here would put an item into the
  // table that the platform has already given up.
  EXPECT_EQ(Access::entry(volume, 5), std::nullopt);
}

TEST_F(GetAttributesTest, AnItemThisVolumeDoesNotKnowIsStale) {
  // Built by hand, with no lookup behind it, so the table has no entry for inode 5.
  auto stranger = std::make_shared<VelmoraItem>(5, 1);
  auto [attributes, error] = scripted.attributes(FSItemGetAttributesRequest(kFSItemAttributeSize), stranger);
  EXPECT_EQ(error, PlatformError::posix(darwin::kESTALE));
  EXPECT_EQ(scripted.service.requestCount(), 2u);  // activation only
}

}  // namespace
}  // namespace velmora
