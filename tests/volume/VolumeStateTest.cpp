/*
 * Checks how the volume's item table behaves when nodes are retained, looked up, erased and given
 * back. Most tests build entries by calling retain on a fresh volume, then set single fields
 * through the friend accessor to reach states such as a removed entry or a full count. Refusals
 * are compared as Darwin error codes, with 0 for success, so one table of cases can hold both
 * outcomes. The transient reference test also talks to the fake service, and there each reply is
 * queued before the call that uses it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fskit/bridge/FSBridgeError.h"
#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::FakeFileService;
using testing::FakeReply;
using testing::node;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// An exception of another type is not caught, so it fails the calling test instead of being taken
// for the 0 that means success.
template <typename Body>
int posixCodeOf(Body body) {
  try {
    body();
  } catch (const PosixError& e) {
    return e.code();
  }
  return 0;
}

class VolumeStateTest : public ::testing::Test {
 protected:
  // Declared before the volume because the volume's initializer calls service.configuration().
  // Members are destroyed in reverse, so the service also outlives the fixture's hold on the
  // volume.
  FakeFileService service;
  std::shared_ptr<VelmoraVolume> volume = std::make_shared<VelmoraVolume>(
      std::make_shared<FSBridgeClient>(service.configuration()), UUID::random(), false);
};

TEST_F(VolumeStateTest, RetainingAKnownNodeRefreshesTheEntryAndCountsReferences) {
  auto first = volume->retain(node(5, 3), 1, true);
  // Gives the next retain something it must keep (the handle) and something it must clear (the
  // reclaimed mark).
  Access::setHandles(*volume, 5, 7, std::nullopt);
  Access::setReclaimed(*volume, 5);

  FSBridgeNode again = node(5, 3);
  again.attributes.size = 42;
  auto second = volume->retain(again, 9, true);
  // Grants nothing, so the count stays at 2: one from the first retain, one from the second, none
  // from this one.
  volume->retain(again, 9, /*grantsReference=*/false);

  EXPECT_EQ(first, second);
  auto entry = Access::entry(*volume, 5);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lookupReferences, 2u);
  EXPECT_EQ(entry->parent, 9u);
  EXPECT_EQ(entry->attributes.size, 42u);
  EXPECT_FALSE(entry->reclaimed);
  EXPECT_EQ(entry->readHandle, 7u);  // handles stay
  EXPECT_EQ(volume->state(first).item, first);
}

TEST_F(VolumeStateTest, RetainRefusalsLeaveTheTableUnchanged) {
  volume->retain(node(5, 3), 1, true);
  volume->retain(node(6, 1), 1, true);
  Access::setRemoved(*volume, 6);
  volume->retain(node(8, 1), 1, true);
  // At 2^64-1 one more reference would wrap the count to 0, so retain has to refuse.
  Access::setLookupReferences(*volume, 8, kMax);

  struct Case {
    const char* name;
    FSBridgeNode node;
    bool grants;
    int error;
  } cases[] = {
      {"inode 0", node(0, 1), true, darwin::kEOVERFLOW},
      {"inode 2^64-1", node(kMax, 1), true, darwin::kEOVERFLOW},
      {"other generation", node(5, 4), true, darwin::kESTALE},
      {"generation 0 is no wildcard here", node(5, 0), true, darwin::kESTALE},
      {"removed entry, another generation", node(6, 2), true, darwin::kESTALE},
      {"count would overflow", node(8, 1), true, darwin::kEOVERFLOW},
      {"count at the limit without a grant", node(8, 1), false, darwin::kEOVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = Access::entry(*volume, c.node.inode);
    // Parent 77 is used by no entry in the setup, so a refusal that still wrote the parent would
    // show up below.
    EXPECT_EQ(posixCodeOf([&] { volume->retain(c.node, 77, c.grants); }), c.error);
    auto after = Access::entry(*volume, c.node.inode);
    // For inodes 0 and 2^64-1 there is no entry before the call, and the refusal must not create
    // one.
    ASSERT_EQ(before.has_value(), after.has_value());
    if (after) {
      EXPECT_EQ(after->lookupReferences, before->lookupReferences);
      EXPECT_EQ(after->parent, before->parent);
    }
  }
  EXPECT_EQ(Access::itemCount(*volume), 3u);
}

TEST_F(VolumeStateTest, RootItemIsReusedAfterItsEntryLeftTheTable) {
  auto root = volume->retain(node(1, 1, FileType::dir), 1, false);
  EXPECT_EQ(Access::entry(*volume, 1)->lookupReferences, 0u);
  // With the entry gone, the same root object can no longer come from the item table.
  Access::eraseEntry(*volume, 1);
  auto again = volume->retain(node(1, 1, FileType::dir), 1, false);
  EXPECT_EQ(root, again);
  // Other inodes get a new object once their entry is gone.
  auto item = volume->retain(node(4, 1), 1, true);
  Access::eraseEntry(*volume, 4);
  // The old item is still held here, so a new object cannot land at its address and the pointer
  // comparison is reliable.
  EXPECT_NE(item, volume->retain(node(4, 1), 1, true));
}

// An FSItem that is not a VelmoraItem, for the case where the volume is handed an item of a
// foreign type.
class ForeignItem final : public FSItem {};

TEST_F(VolumeStateTest, StateRecognisesOnlyThisVolumesCurrentItems) {
  auto file = volume->retain(node(5, 1, FileType::file), 1, true);
  auto directory = volume->retain(node(6, 1, FileType::dir), 1, true);
  auto removedDirectory = volume->retain(node(7, 1, FileType::dir), 1, true);
  Access::setRemoved(*volume, 7);
  auto stale = std::make_shared<VelmoraItem>(5, 1);  // same numbers, another object

  // Each item is put to both lookups. The directory lookup is the stricter one: a removed
  // directory still has a state, but is refused as a directory with ENOENT.
  struct Case {
    const char* name;
    std::shared_ptr<FSItem> item;
    int stateError;
    int directoryError;
  } cases[] = {
      {"not a volume item", std::make_shared<ForeignItem>(), darwin::kESTALE, darwin::kESTALE},
      {"unknown inode", std::make_shared<VelmoraItem>(99, 1), darwin::kESTALE, darwin::kESTALE},
      {"replaced object", stale, darwin::kESTALE, darwin::kESTALE},
      {"regular file", file, 0, darwin::kENOTDIR},
      {"directory", directory, 0, 0},
      {"removed directory", removedDirectory, 0, darwin::kENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(posixCodeOf([&] { volume->state(c.item); }), c.stateError);
    EXPECT_EQ(posixCodeOf([&] { volume->directoryState(c.item); }), c.directoryError);
  }
}

// The wildcard covers the generation alone: inode 5 with generation 0 matches item (5, 3), while
// inode 6 with generation 0 is still ESTALE. Retain differs, as it refuses generation 0 for a
// known inode.
TEST(VelmoraVolumeIdentityTest, GenerationZeroFromTheServiceMatchesAnyItem) {
  VelmoraItem item(5, 3);
  struct Case {
    uint64_t inode, generation;
    bool passes;
  } cases[] = {{5, 3, true}, {5, 0, true}, {5, 4, false}, {6, 3, false}, {6, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "inode " << c.inode << " generation " << c.generation);
    EXPECT_EQ(posixCodeOf([&] { VelmoraVolume::validateIdentity(node(c.inode, c.generation), item); }),
              c.passes ? 0 : darwin::kESTALE);
  }
}

// Read 9 and write 3 give {3, 9}, and 7 for both gives a single {7}, so a handle shared by reading
// and writing is listed once.
TEST(ItemStateTest, HandlesAreDistinctAndAscending) {
  struct Case {
    std::optional<uint64_t> read, write;
    std::vector<uint64_t> handles;
  } cases[] = {
      {std::nullopt, std::nullopt, {}}, {7, 7, {7}}, {9, 3, {3, 9}}, {2, 5, {2, 5}}, {std::nullopt, 4, {4}}, {6, std::nullopt, {6}},
  };
  for (const Case& c : cases) {
    ItemState state;
    state.readHandle = c.read;
    state.writeHandle = c.write;
    EXPECT_EQ(state.handles(), c.handles);
  }
}

TEST_F(VolumeStateTest, TransientReferencesAreCountedAndConsumed) {
  volume->noteTransientReference(12);
  volume->noteTransientReference(12);
  volume->noteTransientReference(12);
  EXPECT_EQ(Access::transientReferences(*volume, 12), 3u);

  service.enqueue(FakeReply::success());
  volume->forgetTransientReference(12);
  EXPECT_EQ(Access::transientReferences(*volume, 12), 2u);
  auto forgets = testing::requestsWithOp(service, "forget");
  // Each call sends its own forget with n 1, even though three references were noted.
  ASSERT_EQ(forgets.size(), 1u);
  EXPECT_EQ(forgets[0].json, (nlohmann::json{{"version", 1}, {"op", "forget"}, {"inode", 12}, {"n", 1}}));

  // A failed give-back keeps the count for the session cleanup.
  service.enqueue(FakeReply::failure(darwin::kEIO));
  EXPECT_THROW(volume->forgetTransientReference(12), FSBridgeError);
  EXPECT_EQ(Access::transientReferences(*volume, 12), 2u);

  // One reply for each of the two calls below, which take the count from 2 to 0.
  service.enqueue(FakeReply::success());
  service.enqueue(FakeReply::success());
  volume->forgetTransientReference(12);
  volume->forgetTransientReference(12);
  EXPECT_FALSE(Access::transientReferences(*volume, 12));  // the entry goes at zero
}

}  // namespace
}  // namespace velmora
