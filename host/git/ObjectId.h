// The form of a git object id: 40 (SHA-1) or 64 (SHA-256) lower-case hex digits, as git
// prints them. Ids reach paths (a content is the file named by its blob's id) and git's
// standard input, so nothing else passes.
#pragma once

#include <algorithm>
#include <string_view>

namespace velmora::host {

inline bool isObjectId(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace velmora::host
