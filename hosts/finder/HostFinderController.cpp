/*
 * Keeps the controller's state behind one mutex and returns copies, so a result stays usable after
 * the lock is released. Badges and images are stored apart and meet only through the identifier: a
 * caller gets it from badgeIdentifier, then passes it to label or image. Either step can come back
 * empty, since a badge may be set before its image is.
 */
#include "hosts/finder/HostFinderController.h"

namespace velmora {

namespace {
// Storing, finding and erasing a badge all go through this key, so URLs that standardize to the
// same path share one entry.
std::string key(const URL& url) { return url.standardized().path(); }
}  // namespace

void HostFinderController::setDirectoryURLs(const std::set<URL>& urls) {
  std::lock_guard lock(mutex_);
  directoryURLs_ = urls;
}

std::set<URL> HostFinderController::directoryURLs() const {
  std::lock_guard lock(mutex_);
  return directoryURLs_;
}

void HostFinderController::setBadgeIdentifier(const std::string& identifier, const URL& url) {
  // Copied under the lock but called after it, so the listener may call back into this controller
  // without deadlocking on the non-recursive mutex. A listener being replaced meanwhile may still
  // get this call.
  BadgeListener listener;
  {
    std::lock_guard lock(mutex_);
    badges_[key(url)] = identifier;
    listener = listener_;
  }
  if (listener) listener(url, identifier);
}

void HostFinderController::setBadgeImage(const Image& image, const std::string& label, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  images_.insert_or_assign(identifier, std::make_pair(image, label));
}

std::optional<std::vector<URL>> HostFinderController::selectedItemURLs() const {
  std::lock_guard lock(mutex_);
  // An empty selection becomes nullopt, so a returned vector has at least one URL.
  if (selected_.empty()) return std::nullopt;
  return selected_;
}

std::optional<URL> HostFinderController::targetedURL() const {
  std::lock_guard lock(mutex_);
  return target_;
}

void HostFinderController::setSelection(std::vector<URL> selected, std::optional<URL> target) {
  std::lock_guard lock(mutex_);
  selected_ = std::move(selected);
  target_ = std::move(target);
}

void HostFinderController::setBadgeListener(BadgeListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::optional<std::string> HostFinderController::badgeIdentifier(const URL& url) const {
  std::lock_guard lock(mutex_);
  auto it = badges_.find(key(url));
  if (it == badges_.end()) return std::nullopt;
  return it->second;
}

void HostFinderController::forgetBadge(const URL& url) {
  std::lock_guard lock(mutex_);
  badges_.erase(key(url));
}

std::optional<std::string> HostFinderController::label(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(identifier);
  if (it == images_.end()) return std::nullopt;
  return it->second.second;
}

std::optional<Image> HostFinderController::image(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = images_.find(identifier);
  if (it == images_.end()) return std::nullopt;
  return it->second.first;
}

}  // namespace velmora
