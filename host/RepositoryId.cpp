#include "host/RepositoryId.h"

#include <stdexcept>

#include "finder/ActionRoute.h"

namespace velmora::host {

// The file managers' side refuses a status file or an action URL with any other id, so the
// host's rule is theirs.
bool RepositoryId::isValid(std::string_view id) { return ActionRoute::isValidRepositoryID(id); }

void RepositoryId::check(std::string_view id) {
  if (!isValid(id)) {
    throw std::invalid_argument("not a repository id (OWNER/NAME of letters, digits, \"-\", \".\" and \"_\"): \"" +
                                std::string(id.substr(0, 200)) + "\"");
  }
}

}  // namespace velmora::host
