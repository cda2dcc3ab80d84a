/*
 * Joins the extension to the server in two directions: changes go straight out to the listener,
 * while a selection waits in a map keyed by thread id until the same thread reads or clears it.
 */
#include "hosts/finder/ServeFinderController.h"

namespace velmora {

void ServeFinderController::setDirectoryURLs(const std::set<URL>& urls) {
  {
    std::lock_guard lock(mutex_);
    directoryURLs_ = urls;
  }
  // Outside the lock, since a listener that called directoryURLs() from here would otherwise
  // deadlock on the non-recursive mutex.
  listener_.directoriesChanged(urls);
}

std::set<URL> ServeFinderController::directoryURLs() const {
  std::lock_guard lock(mutex_);
  return directoryURLs_;
}

void ServeFinderController::setBadgeIdentifier(const std::string& identifier, const URL& url) {
  listener_.badgeSet(url, identifier);
}

std::optional<std::vector<URL>> ServeFinderController::selectedItemURLs() const {
  std::lock_guard lock(mutex_);
  auto it = selections_.find(std::this_thread::get_id());
  // An empty selection reads the same as none, though targetedURL() still returns its target.
  if (it == selections_.end() || it->second.selected.empty()) return std::nullopt;
  return it->second.selected;
}

std::optional<URL> ServeFinderController::targetedURL() const {
  std::lock_guard lock(mutex_);
  auto it = selections_.find(std::this_thread::get_id());
  if (it == selections_.end()) return std::nullopt;
  return it->second.target;
}

void ServeFinderController::setSelection(std::vector<URL> selected, std::optional<URL> target) {
  std::lock_guard lock(mutex_);
  selections_[std::this_thread::get_id()] = Selection{std::move(selected), std::move(target)};
}

// Without this the entry outlives its thread, and a later thread given the same id would see it.
void ServeFinderController::clearSelection() {
  std::lock_guard lock(mutex_);
  selections_.erase(std::this_thread::get_id());
}

}  // namespace velmora
