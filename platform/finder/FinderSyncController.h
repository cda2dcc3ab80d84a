// FinderSyncController and FinderSyncExtension: the two sides of the Finder Sync
// interface.
//
// The controller is Finder's side that the extension calls: which directories to watch,
// the badge of a URL, the badge images, and the current selection and target of a menu.
// FinderSyncExtension is the extension's side that Finder calls: observing directories,
// badge requests and menus.
//
// Thread safety: Finder calls an extension on threads of its choosing, and the extension
// calls the controller from any thread, so implementations of both must be thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/URL.h"
#include "platform/finder/Image.h"
#include "platform/finder/Menu.h"

namespace velmora {

class FinderSyncController {
 public:
  virtual ~FinderSyncController() = default;

  // The directories whose contents Finder should report to the extension.
  virtual void setDirectoryURLs(const std::set<URL>& urls) = 0;
  virtual std::set<URL> directoryURLs() const = 0;

  // The badge of a URL; the empty identifier removes its badge.
  virtual void setBadgeIdentifier(const std::string& identifier, const URL& url) = 0;
  virtual void setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) = 0;

  // The items selected when the menu was opened (nothing when Finder gives none), and the
  // item or directory the menu was opened on.
  virtual std::optional<std::vector<URL>> selectedItemURLs() const = 0;
  virtual std::optional<URL> targetedURL() const = 0;
};

class FinderSyncExtension {
 public:
  virtual ~FinderSyncExtension() = default;
  virtual void beginObservingDirectory(const URL& url) = 0;
  virtual void endObservingDirectory(const URL& url) = 0;
  virtual void requestBadgeIdentifier(const URL& url) = 0;
  // Nothing when no menu is offered.
  virtual std::optional<Menu> menu(MenuKind kind) = 0;
};

}  // namespace velmora
