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

// The slab a thread allocates from.
class CurrentSlab {
 public:
  ~CurrentSlab() { retire(); }

  void* allocate(std::size_t bytes) {
    if (slab_ == nullptr || SlabAllocator::kSlabBytes - used_ < bytes) {
      retire();
      void* memory = std::aligned_alloc(SlabAllocator::kSlabBytes, SlabAllocator::kSlabBytes);
      if (memory == nullptr) throw std::bad_alloc();
      slab_ = new (memory) SlabHeader{kOwned};
      liveSlabs.fetch_add(1, std::memory_order_relaxed);
      used_ = kFirstBlock;
      handedOut_ = 0;
    }
    void* block = reinterpret_cast<char*>(slab_) + used_;
    used_ += bytes;
    ++handedOut_;
    return block;
  }

 private:
  void retire() noexcept {
    if (slab_ == nullptr) return;
    release(slab_, kOwned - handedOut_);
    slab_ = nullptr;
  }

  SlabHeader* slab_ = nullptr;
  std::size_t used_ = 0;
  std::int64_t handedOut_ = 0;
};

std::size_t rounded(std::size_t bytes) {
  return (bytes + SlabAllocator::kBlockAlignment - 1) & ~(SlabAllocator::kBlockAlignment - 1);
}

}  // namespace

void* SlabAllocator::allocate(std::size_t bytes) {
  if (!usesSlabs() || bytes > kLargestBlock) {
    return ::operator new(bytes, std::align_val_t{kBlockAlignment});
  }
  thread_local CurrentSlab current;
  return current.allocate(rounded(bytes == 0 ? 1 : bytes));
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

std::size_t SlabAllocator::slabsInUse() noexcept { return liveSlabs.load(std::memory_order_relaxed); }

bool SlabAllocator::usesSlabs() noexcept {
#if defined(VELMORA_SLABS_OFF)
  return false;
#else
  return true;
#endif
}

}  // namespace velmora
