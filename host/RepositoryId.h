// RepositoryId: the rule for a repository id, OWNER/NAME, as the catalogue's folders and
// the file managers' action URLs use it: two pieces of 1 to 100 letters, digits, "-", "."
// or "_" (neither "." nor ".."), joined by one "/". An id that passes is safe as two path
// components below the data folder.
#pragma once

#include <string>
#include <string_view>

namespace velmora::host {

class RepositoryId {
 public:
  static bool isValid(std::string_view id);
  // Throws std::invalid_argument with a message for the user when `id` is not valid.
  static void check(std::string_view id);
};

}  // namespace velmora::host
