// GenerationAwarePacker: a directory packer that is also told the generation of each entry
// just before the entry is offered.
//
// The Linux mount hands listed entries to the kernel as looked up (readdirplus), and the
// kernel tells a reused inode number from the object it already holds by the generation;
// the platform's attributes carry no generation, so the volume gives it on this side.
//
// Thread safety: as FSDirectoryEntryPacker.
#pragma once

#include <cstdint>

#include "platform/fskit/FSDirectoryEntryPacker.h"

namespace velmora {

class GenerationAwarePacker : public FSDirectoryEntryPacker {
 public:
  // The generation of the entry the next packEntry call offers.
  virtual void nextEntryGeneration(uint64_t generation) = 0;
};

}  // namespace velmora
