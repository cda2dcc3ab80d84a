// Bundle: an extension or application bundle laid out as on the native platform
// (`X.appex/Contents/Info.json`), with its identifier and info values.
//
// On Linux the info dictionary is the JSON object in `Contents/Info.json`. The bundle of
// the running program is found by walking up from the executable to the nearest
// directory whose name ends in ".appex" or ".app".
//
// Value type; immutable after loading.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "platform/URL.h"

namespace velmora {

class Bundle {
 public:
  // Loads the bundle at a directory URL; nothing if its Contents/Info.json is missing or
  // is not a JSON object.
  static std::optional<Bundle> load(const URL& bundleURL);

  // The bundle that contains the running executable, if any.
  static std::optional<Bundle> main();

  // Builds a bundle in memory (tests, hosts that configure themselves).
  Bundle(URL bundleURL, nlohmann::json info) : bundleURL_(std::move(bundleURL)), info_(std::move(info)) {}

  const URL& bundleURL() const { return bundleURL_; }
  // "CFBundleIdentifier" of the info dictionary.
  std::optional<std::string> bundleIdentifier() const;
  // The raw info value for a key (any JSON type); nothing when absent.
  std::optional<nlohmann::json> infoValue(const std::string& key) const;
  const nlohmann::json& info() const { return info_; }

 private:
  URL bundleURL_;
  nlohmann::json info_;
};

}  // namespace velmora
