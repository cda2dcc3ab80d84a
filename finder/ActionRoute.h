// ActionRoute: one repository action handed to the host application — the action URL
// ("velmora://action?repo=<id>&action=<word>"), the repository-id rule every id must pass
// before it reaches a URL, and the location of the containing application that must
// receive it.
//
// The containing application is found only lexically from the extension's own location
// (X.app/Contents/PlugIns/Y.appex gives X.app), and is accepted only when the workspace
// lists that very bundle under the host application's identifier.
//
// Plain value; all operations are pure and safe from any thread.
//
//   ActionRoute route{"owner/name", ActionRoute::Action::keep};
//   route.url().absoluteString();  // "velmora://action?repo=owner/name&action=keep"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/URL.h"

namespace velmora {

struct ActionRoute {
  enum class Action { keep, free, refresh, prepare };

  static constexpr const char* kHostApplicationBundleIdentifier = "com.corvantix.velmora";
  static constexpr const char* kFinderExtensionBundleIdentifier = "com.corvantix.velmora.finder";

  std::string repositoryID;
  Action action = Action::refresh;

  static std::string_view word(Action action);

  URL url() const;

  static std::optional<URL> containingApplicationURL(const URL& finderExtensionURL);
  static std::optional<URL> registeredContainingApplicationURL(
      const URL& finderExtensionURL, const std::optional<std::string>& extensionBundleIdentifier,
      const std::vector<URL>& registeredApplicationURLs);

  // Owner and name joined by one "/"; each 1 to 100 bytes of ASCII letters, digits, "-",
  // "." and "_", and neither "." nor "..".
  static bool isValidRepositoryID(std::string_view id);
};

}  // namespace velmora
