#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "finder/SlabAllocator.h"

namespace velmora {
namespace {

struct Block {
  void* address;
  std::size_t bytes;
  unsigned char fill;
};

// Enough blocks of mixed sizes (both sides of kLargestBlock) to fill several slabs, each
// filled with its own byte.
std::vector<Block> allocateMany(std::size_t count) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t bytes = i % 97 == 0 ? SlabAllocator::kLargestBlock + 1 + i % 50 : 1 + (i * 37) % 300;
    auto fill = static_cast<unsigned char>(i);
    void* address = SlabAllocator::allocate(bytes);
    std::memset(address, fill, bytes);
    blocks.push_back({address, bytes, fill});
  }
  return blocks;
}

void expectIntactAndFree(const std::vector<Block>& blocks) {
  for (const auto& block : blocks) {
    const auto* bytes = static_cast<const unsigned char*>(block.address);
    for (std::size_t k = 0; k < block.bytes; ++k)
      ASSERT_EQ(bytes[k], block.fill) << "block of " << block.bytes;
    SlabAllocator::deallocate(block.address, block.bytes);
  }
}

TEST(SlabAllocatorTest, BlocksAreAlignedSeparateAndKeepTheirBytes) {
  auto blocks = allocateMany(5000);
  std::set<std::uintptr_t> starts;
  for (const auto& block : blocks) {
    auto start = reinterpret_cast<std::uintptr_t>(block.address);
    EXPECT_EQ(start % SlabAllocator::kBlockAlignment, 0u);
    starts.insert(start);
  }
  EXPECT_EQ(starts.size(), blocks.size());
  expectIntactAndFree(blocks);  // any overlap would have overwritten a neighbour's bytes
}

// Blocks freed on another thread than their own, after that thread ended, give every
// slab back; so does a thread that keeps allocating and freeing.
TEST(SlabAllocatorTest, SlabsGoBackWhenTheirBlocksAreFreedOnAnyThread) {
  if (!SlabAllocator::usesSlabs()) GTEST_SKIP() << "this build takes every block from the general allocator";
  const std::size_t before = SlabAllocator::slabsInUse();

  std::vector<Block> fromWorker;
  std::thread([&] { fromWorker = allocateMany(20000); }).join();
  EXPECT_GT(SlabAllocator::slabsInUse(), before);
  expectIntactAndFree(fromWorker);
  EXPECT_EQ(SlabAllocator::slabsInUse(), before);

  std::thread([&] {
    for (int round = 0; round < 20; ++round) expectIntactAndFree(allocateMany(3000));
    EXPECT_LE(SlabAllocator::slabsInUse(), before + 1);  // only the slab still being filled
  }).join();
  EXPECT_EQ(SlabAllocator::slabsInUse(), before);
}

// A thread's objects destroyed after its slab was given back may still allocate.
TEST(SlabAllocatorTest, AllocationsWhileAThreadEndsAreServedAndGivenBack) {
  if (!SlabAllocator::usesSlabs()) GTEST_SKIP() << "this build takes every block from the general allocator";
  const std::size_t before = SlabAllocator::slabsInUse();
  struct AllocatesWhenDestroyed {
    ~AllocatesWhenDestroyed() { expectIntactAndFree(allocateMany(10)); }
  };
  std::thread([] {
    thread_local AllocatesWhenDestroyed late;  // destroyed after the thread's slab is given back
    (void)late;
    expectIntactAndFree(allocateMany(10));
  }).join();
  EXPECT_EQ(SlabAllocator::slabsInUse(), before);
}

// One thread allocates while two others free its earlier blocks.
TEST(SlabAllocatorTest, FreesRaceWithAllocationsSafely) {
  const std::size_t before = SlabAllocator::slabsInUse();
  std::vector<Block> first;
  std::vector<Block> second;
  std::thread([&] {
    auto blocks = allocateMany(12000);
    first.assign(blocks.begin(), blocks.begin() + 6000);
    second.assign(blocks.begin() + 6000, blocks.end());
  }).join();
  std::vector<Block> more;
  std::thread allocating([&] { more = allocateMany(12000); });
  std::thread freeingFirst([&] { expectIntactAndFree(first); });
  std::thread freeingSecond([&] { expectIntactAndFree(second); });
  allocating.join();
  freeingFirst.join();
  freeingSecond.join();
  expectIntactAndFree(more);
  if (SlabAllocator::usesSlabs()) {
    EXPECT_EQ(SlabAllocator::slabsInUse(), before);
  }
}

TEST(SlabAllocatorTest, ObjectsAreConstructedAndDestroyed) {
  struct Counted {
    explicit Counted(int& alive) : alive(alive) { ++alive; }
    ~Counted() { --alive; }
    int& alive;
  };
  int alive = 0;
  {
    std::unique_ptr<Counted, SlabDeleter<Counted>> object(makeSlabObject<Counted>(alive));
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace velmora
