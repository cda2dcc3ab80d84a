// ServeFinderController: Finder's side of the Finder Sync interface inside
// `velmora-finder serve`. What the extension sets (the watched directories, the badge of
// a URL) goes to the server's listener, from whatever thread the extension set it on; the
// selection a menu or an action works on is held per thread, so the server's loop can ask
// a menu while its worker runs an action for another path.
//
// Thread safety: all members are safe from any thread. The listener is called without
// the controller's lock held, on the thread that made the change.
//
//   ServeFinderController controller(listener);
//   controller.setSelection({URL::fileURL(path)}, URL::fileURL(parent, true));  // this thread
//   auto menu = sync.menu(MenuKind::contextualMenuForItems);
#pragma once

#include <map>
#include <mutex>
#include <thread>

#include "platform/finder/FinderSyncController.h"

namespace velmora {

class ServeFinderController final : public FinderSyncController {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void directoriesChanged(const std::set<URL>& directories) = 0;
    virtual void badgeSet(const URL& url, const std::string& identifier) = 0;
  };

  explicit ServeFinderController(Listener& listener) : listener_(listener) {}

  void setDirectoryURLs(const std::set<URL>& urls) override;
  std::set<URL> directoryURLs() const override;
  void setBadgeIdentifier(const std::string& identifier, const URL& url) override;
  // The serving process draws no images: file managers use the installed emblem icons.
  void setBadgeImage(const Image&, const std::string&, const std::string&) override {}
  std::optional<std::vector<URL>> selectedItemURLs() const override;
  std::optional<URL> targetedURL() const override;

  // The selection and target seen by menus and actions on the calling thread.
  void setSelection(std::vector<URL> selected, std::optional<URL> target);
  void clearSelection();

 private:
  struct Selection {
    std::vector<URL> selected;
    std::optional<URL> target;
  };

  Listener& listener_;
  mutable std::mutex mutex_;
  std::set<URL> directoryURLs_;                        // guarded by mutex_
  std::map<std::thread::id, Selection> selections_;    // guarded by mutex_
};

}  // namespace velmora
