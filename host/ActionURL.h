// ActionURL: the URL the file managers' menus open for a repository action,
//
//   velmora://action?repo=OWNER/NAME&action=keep|free|refresh|prepare
//
// read strictly: exactly that scheme and host, no user, port, path or fragment, the two
// query items in that order and nothing else, no percent-encoding (ids never need it), a
// valid id and a known word. Anything else is refused, since the URL may come from any
// page or program that can open a URL.
#pragma once

#include <string>
#include <string_view>

namespace velmora::host {

struct ActionURL {
  std::string repositoryId;
  std::string action;  // "keep", "free", "refresh" or "prepare"

  // Throws std::invalid_argument with a message for the user.
  static ActionURL parse(std::string_view url);
};

}  // namespace velmora::host
