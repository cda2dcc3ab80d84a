// ListingPacker: a directory entry packer with room for a limited number of entries per
// enumeration call, as a platform buffer of limited size has; it keeps every name handed
// out and the cookie to continue from.
//
// Not thread-safe: filled by one enumeration at a time.
//
//   auto packer = std::make_shared<ListingPacker>(700);
//   volume->enumerateDirectory(directory, 0, 0, std::nullopt, packer, reply);
//   packer->nextCall();  // before each further call, with packer->lastCookie
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/fskit/FSDirectoryEntryPacker.h"

namespace velmora::testing {

class ListingPacker : public FSDirectoryEntryPacker {
 public:
  explicit ListingPacker(size_t room) : room_(room) {}
  bool packEntry(const FSFileName& name, FSItemType, uint64_t, FSDirectoryCookie nextCookie,
                 const FSItemAttributes*) override {
    if (packedThisCall_ == room_) return false;
    packedThisCall_ += 1;
    names.push_back(std::string(name.string().value_or("")));
    lastCookie = nextCookie;
    return true;
  }
  void nextCall() { packedThisCall_ = 0; }
  size_t packedThisCall() const { return packedThisCall_; }

  std::vector<std::string> names;
  FSDirectoryCookie lastCookie = 0;

 private:
  size_t room_;
  size_t packedThisCall_ = 0;
};

}  // namespace velmora::testing
