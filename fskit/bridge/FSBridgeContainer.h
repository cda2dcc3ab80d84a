// FSBridgeContainer: the app-group container the extension's signature entitles it to, vouched
// for as a private, writable directory of the current user, and the check that a socket path
// lies directly inside it.
//
// `resolve` takes the group identifier from the bundle's info value
// "VelmoraAppGroupIdentifier", the signed group list and team identifier from the bundle's
// signing information, and the container location from the platform. Nothing is cached:
// each call checks the file system again. The only side effect is a short-lived probe file
// (".vq-access-<UUID>") that is always removed.
//
// Value type; immutable.
//
//   FSBridgeContainer container = FSBridgeContainer::resolve(bundle);   // throws Failure
//   container.validateSocket(socketPath);                               // throws Failure
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>

#include "platform/Bundle.h"
#include "platform/URL.h"

namespace velmora {

class FSBridgeContainer {
 public:
  // The one failure of the container checks. All failures are equal.
  class Failure : public std::exception {
   public:
    enum class Case { unavailable };
    static Failure unavailable() { return Failure(); }
    Case errorCase() const { return Case::unavailable; }
    std::string errorDescription() const;
    const char* what() const noexcept override;
    bool operator==(const Failure&) const { return true; }

   private:
    Failure() = default;
  };

  // The container of the bundle's app group. Throws Failure.
  static FSBridgeContainer resolve(const Bundle& bundle);

  // Checks the four values and the directory (see the .cpp for the rules). Throws Failure.
  static FSBridgeContainer validated(const std::optional<std::string>& groupIdentifier,
                                     const std::optional<nlohmann::json>& signedGroups,
                                     const std::optional<std::string>& teamIdentifier,
                                     const std::optional<URL>& containerURL);

  // Checks that a socket path names "b" + 16 lower-case hex digits directly inside the
  // container, and that it is a socket of the current user with permissions 0600.
  // Throws Failure.
  void validateSocket(const std::string& path) const;

  const std::string& groupIdentifier() const { return groupIdentifier_; }
  const URL& directory() const { return directory_; }

  bool operator==(const FSBridgeContainer&) const = default;

 private:
  FSBridgeContainer(std::string groupIdentifier, URL directory)
      : groupIdentifier_(std::move(groupIdentifier)), directory_(std::move(directory)) {}

  static bool validIdentifier(const std::string& identifier);
  static void verifyAccess(int directory);

  std::string groupIdentifier_;
  URL directory_;
};

}  // namespace velmora
