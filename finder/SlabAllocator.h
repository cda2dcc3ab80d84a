// SlabAllocator: small heap blocks for the records of the status file (their longer
// texts and their operations), carved from 64 KiB slabs. Every reload allocates tens of
// thousands of such blocks and frees those of the snapshot it replaces; from a slab an
// allocation is a pointer bump and a free one atomic decrement, where the general
// allocator spent hundreds of instructions per block sorting its bins (and a
// consolidation pass per reload).
//
// A block lives in the slab of the thread that allocated it and may be freed by any
// thread. A slab goes back to the system when its thread has moved on to another slab
// (or ended) and its last block is freed; one long-lived block keeps its whole slab.
// Blocks above kLargestBlock, and all blocks in AddressSanitizer builds (so that it
// still watches each one), come from the general allocator.
//
// Thread-safe.
//
//   void* block = SlabAllocator::allocate(40);
//   SlabAllocator::deallocate(block, 40);  // the size given when it was allocated
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace velmora {

class SlabAllocator {
 public:
  static constexpr std::size_t kSlabBytes = 64 * 1024;
  static constexpr std::size_t kLargestBlock = 1024;
  static constexpr std::size_t kBlockAlignment = 16;

  // `bytes` rounded up to kBlockAlignment, aligned to it; throws std::bad_alloc.
  static void* allocate(std::size_t bytes);
  // `bytes` must be the size the block was allocated with.
  static void deallocate(void* block, std::size_t bytes) noexcept;

  // Slabs taken from the system and not yet given back, for tests.
  static std::size_t slabsInUse() noexcept;
  // Whether this build takes small blocks from slabs at all.
  static bool usesSlabs() noexcept;
};

// Deleter for a T placed in a SlabAllocator block by makeSlabObject.
template <typename T>
struct SlabDeleter {
  void operator()(T* object) const noexcept {
    object->~T();
    SlabAllocator::deallocate(object, sizeof(T));
  }
};

template <typename T, typename... Arguments>
T* makeSlabObject(Arguments&&... arguments) {
  static_assert(alignof(T) <= SlabAllocator::kBlockAlignment);
  void* block = SlabAllocator::allocate(sizeof(T));
  try {
    return new (block) T(std::forward<Arguments>(arguments)...);
  } catch (...) {
    SlabAllocator::deallocate(block, sizeof(T));
    throw;
  }
}

}  // namespace velmora
