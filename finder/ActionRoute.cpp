/*
 * Turns a repository action into a URL and works out which application bundle encloses a Finder
 * extension, by comparing text and path components. The id check and url() are separate steps:
 * url() uses repositoryID as it stands, so the check has to come first. The registered lookup
 * builds on the lexical one, then looks for the result in the caller's list.
 */
#include "finder/ActionRoute.h"

#include <array>

namespace velmora {

namespace {

// The characters an id piece may hold, by byte value: a table, because every repository's
// id is checked at each reload.
constexpr std::array<bool, 256> kIDCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  }
  return table;
}();

bool isValidIDPiece(std::string_view piece) {
  // The character table lets dots through, so "." and ".." have to be refused by name here.
  if (piece.empty() || piece.size() > 100 || piece == "." || piece == "..") return false;
  for (char c : piece) {
    // Where char is signed, a byte above 0x7F would be a negative index without the cast.
    if (!kIDCharacters[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// No host (or an empty one), no user, password, port, query or fragment.
bool isPlainFileURL(const URL& url) {
  return url.isFileURL() && (!url.host() || url.host()->empty()) && !url.user() && !url.password() &&
         !url.port() && !url.query() && !url.fragment();
}

bool hasDotPieces(const URL& url) {
  for (const auto& component : url.pathComponents()) {
    if (component == "." || component == "..") return true;
  }
  return false;
}

}  // namespace

std::string_view ActionRoute::word(Action action) {
  switch (action) {
    case Action::keep: return "keep";
    case Action::free: return "free";
    case Action::refresh: return "refresh";
    case Action::prepare: return "prepare";
  }
  return "refresh";
}

URL ActionRoute::url() const {
  return URL::make("velmora", "action", "", {{"repo", repositoryID}, {"action", std::string(word(action))}});
}

bool ActionRoute::isValidRepositoryID(std::string_view id) {
  size_t slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view owner = id.substr(0, slash);
  std::string_view name = id.substr(slash + 1);
  // The split is at the first slash, so "a/b/c" gives the name "b/c" and is refused here.
  if (name.find('/') != std::string_view::npos) return false;
  return isValidIDPiece(owner) && isValidIDPiece(name);
}

std::optional<URL> ActionRoute::containingApplicationURL(const URL& url) {
  // Parents are found by dropping components, so a ".." would count as a level and lead to the
  // wrong bundle.
  if (!isPlainFileURL(url) || url.pathExtension() != "appex" || hasDotPieces(url)) return std::nullopt;
  URL plugIns = url.deletingLastPathComponent();
  URL contents = plugIns.deletingLastPathComponent();
  URL application = contents.deletingLastPathComponent();
  // Each ancestor must really be one level up, not the root reached early.
  auto depth = url.pathComponents().size();
  // /Applications/X.app/Contents/PlugIns/Y.appex has 6 components and passes;
  // /Contents/PlugIns/Y.appex has 4 and stops here.
  if (depth < 5) return std::nullopt;  // "/", X.app, Contents, PlugIns, Y.appex
  if (plugIns.lastPathComponent() != "PlugIns" || contents.lastPathComponent() != "Contents" ||
      application.pathExtension() != "app") {
    return std::nullopt;
  }
  return application;
}

std::optional<URL> ActionRoute::registeredContainingApplicationURL(
    const URL& finderExtensionURL, const std::optional<std::string>& extensionBundleIdentifier,
    const std::vector<URL>& registeredApplicationURLs) {
  if (!extensionBundleIdentifier || *extensionBundleIdentifier != kFinderExtensionBundleIdentifier) {
    return std::nullopt;
  }
  auto candidate = containingApplicationURL(finderExtensionURL);
  if (!candidate) return std::nullopt;
  auto wanted = candidate->pathComponents();
  for (const auto& registered : registeredApplicationURLs) {
    if (!isPlainFileURL(registered) || registered.pathExtension() != "app" || hasDotPieces(registered)) continue;
    // Only the registered side is standardized, and all components must match. The URL returned is
    // the one derived from the extension, not the list's entry.
    if (registered.standardized().pathComponents() == wanted) return candidate;
  }
  return std::nullopt;
}

}  // namespace velmora
