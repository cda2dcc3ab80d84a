// Namespace operations against the fake service: the exact requests of symbolic links,
// creations, removals and renames, what each leaves in the item table, and how a creation
// that meets an inode the table already holds gives back exactly what it took.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"
#include "tests/support/FakeFileService.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::FakeFileService;
using testing::node;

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
    const uint64_t inode = type == FileType::file ? 5 : 6;
    auto item = volume->retain(node(inode, 3, type), 1, true);
    Access::setRemoved(*volume, inode);

    EXPECT_EQ(volume->retain(node(inode, 3, type), 9, true), item);
    auto entry = Access::entry(*volume, inode);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->removed);
    EXPECT_EQ(entry->lookupReferences, 2u);
    EXPECT_EQ(entry->parent, 9u);
    if (type == FileType::dir) {
      EXPECT_NO_THROW(volume->directoryState(item));
    }

    // Another generation is another object: still refused, nothing changes.
    Access::setRemoved(*volume, inode);
    EXPECT_THROW(volume->retain(node(inode, 4, type), 9, true), PosixError);
    EXPECT_TRUE(Access::entry(*volume, inode)->removed);
    EXPECT_EQ(Access::entry(*volume, inode)->lookupReferences, 2u);
  }
}

}  // namespace
}  // namespace velmora
