#include "finder/SlabAllocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_SLABS_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_SLABS_OFF 1
#endif
#endif

namespace velmora {

namespace {

// The first bytes of a slab. `references` counts its live blocks, plus kOwned while its
// thread still allocates from it: the thread counts its allocations without atomics and
// settles them when it moves on, so the count can only reach zero after that.
struct alignas(SlabAllocator::kBlockAlignment) SlabHeader {
  std::atomic<std::int64_t> references;
};

constexpr std::int64_t kOwned = std::int64_t{1} << 40;  // far above the blocks a slab can hold
constexpr std::size_t kFirstBlock = sizeof(SlabHeader);

std::atomic<std::size_t> liveSlabs{0};

void release(SlabHeader* slab, std::int64_t references) noexcept {
  if (slab->references.fetch_sub(references, std::memory_order_acq_rel) == references) {
    slab->~SlabHeader();
    std::free(slab);
    liveSlabs.fetch_sub(1, std::memory_order_relaxed);
  }
}

SlabHeader* newSlab(std::int64_t references) {
  void* memory = std::aligned_alloc(SlabAllocator::kSlabBytes, SlabAllocator::kSlabBytes);
  if (memory == nullptr) throw std::bad_alloc();
  liveSlabs.fetch_add(1, std::memory_order_relaxed);
  return new (memory) SlabHeader{references};
}

// The slab a thread allocates from. Plain data, so that it can be reached without a
// guard and stays usable to the very end of the thread.
struct ThreadSlab {
  SlabHeader* slab;
  std::size_t used;
  std::int64_t handedOut;
  bool ended;  // the thread's slab was given back at its exit
};
thread_local ThreadSlab threadSlab;

void retire(ThreadSlab& current) noexcept {
  if (current.slab == nullptr) return;
  release(current.slab, kOwned - current.handedOut);
  current.slab = nullptr;
}

// Gives the thread's slab back when the thread ends.
struct ThreadSlabRetirer {
  ~ThreadSlabRetirer() {
    retire(threadSlab);
    threadSlab.ended = true;
  }
};

void* allocateFromThreadSlab(std::size_t bytes) {
  ThreadSlab& current = threadSlab;
  if (current.slab == nullptr || SlabAllocator::kSlabBytes - current.used < bytes) {
    if (current.ended) {
      // Allocating while the thread's other objects are destroyed: a slab for this one
      // block alone, given back with it.
      return reinterpret_cast<char*>(newSlab(1)) + kFirstBlock;
    }
    thread_local ThreadSlabRetirer retirer;  // set up with the thread's first slab
    retire(current);
    current.slab = newSlab(kOwned);
    current.used = kFirstBlock;
    current.handedOut = 0;
  }
  void* block = reinterpret_cast<char*>(current.slab) + current.used;
  current.used += bytes;
  ++current.handedOut;
  return block;
}

std::size_t rounded(std::size_t bytes) {
  return (bytes + SlabAllocator::kBlockAlignment - 1) & ~(SlabAllocator::kBlockAlignment - 1);
}

}  // namespace

void* SlabAllocator::allocate(std::size_t bytes) {
  if (!usesSlabs() || bytes > kLargestBlock) {
    return ::operator new(bytes, std::align_val_t{kBlockAlignment});
  }
  return allocateFromThreadSlab(rounded(bytes == 0 ? 1 : bytes));
}

void SlabAllocator::deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!usesSlabs() || bytes > kLargestBlock) {
    ::operator delete(block, std::align_val_t{kBlockAlignment});
    return;
  }
  auto address = reinterpret_cast<std::uintptr_t>(block);
  release(reinterpret_cast<SlabHeader*>(address & ~(std::uintptr_t{kSlabBytes} - 1)), 1);
}

std::size_t SlabAllocator::slabsInUse() noexcept {
  return liveSlabs.load(std::memory_order_relaxed);
}

bool SlabAllocator::usesSlabs() noexcept {
#if defined(VELMORA_SLABS_OFF)
  return false;
#else
  return true;
#endif
}

}  // namespace velmora
