#include "host/RepositoryId.h"

#include <stdexcept>

namespace velmora::host {

namespace {

bool isValidPiece(std::string_view piece) {
  if (piece.empty() || piece.size() > 100 || piece == "." || piece == "..") return false;
  for (char c : piece) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

bool RepositoryId::isValid(std::string_view id) {
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = id.substr(slash + 1);
  return name.find('/') == std::string_view::npos && isValidPiece(id.substr(0, slash)) && isValidPiece(name);
}

void RepositoryId::check(std::string_view id) {
  if (!isValid(id)) {
    throw std::invalid_argument("not a repository id (OWNER/NAME of letters, digits, \"-\", \".\" and \"_\"): \"" +
                                std::string(id.substr(0, 200)) + "\"");
  }
}

}  // namespace velmora::host
