/*
 * Turns a URL string into a repository id and an action word, or throws at the first rule it
 * breaks. Length and bytes are checked first, then the prefix, then the query, so the messages
 * that quote the input hold only short, printable ASCII. Nothing is decoded or normalised: both
 * values are the URL's own characters.
 */
#include "host/ActionURL.h"

#include <stdexcept>

#include "host/RepositoryId.h"

namespace velmora::host {

namespace {

constexpr std::string_view kPrefix = "velmora://action?";
constexpr size_t kMaximumLength = 512;

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument("refused action URL: " + why); }

}  // namespace

ActionURL ActionURL::parse(std::string_view url) {
  if (url.size() > kMaximumLength) refuse("longer than " + std::to_string(kMaximumLength) + " characters");
  // Compared as unsigned, since a byte such as 0xC3 would be negative where char is signed.
  for (char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) refuse("it holds a space, a control or a non-ASCII character");
  }
  if (url.substr(0, kPrefix.size()) != kPrefix) {
    refuse("it must start with velmora://action? (no user, port or path)");
  }
  const std::string_view query = url.substr(kPrefix.size());
  if (query.find('#') != std::string_view::npos) refuse("it has a fragment");
  if (query.find('%') != std::string_view::npos) refuse("it has percent-encoded characters");
  const size_t ampersand = query.find('&');
  if (ampersand == std::string_view::npos || query.find('&', ampersand + 1) != std::string_view::npos) {
    refuse("it must have exactly two query items, repo and action");
  }
  // substr clamps on short input, so an empty item, as in "&action=keep", compares unequal instead
  // of throwing.
  const std::string_view first = query.substr(0, ampersand);
  const std::string_view second = query.substr(ampersand + 1);
  if (first.substr(0, 5) != "repo=") refuse("the first query item must be repo=OWNER/NAME");
  if (second.substr(0, 7) != "action=") refuse("the second query item must be action=WORD");
  ActionURL action{std::string(first.substr(5)), std::string(second.substr(7))};
  if (!RepositoryId::isValid(action.repositoryId)) refuse("\"" + action.repositoryId + "\" is not a repository id");
  // The match is exact: "Keep" or an empty word is refused.
  if (action.action != "keep" && action.action != "free" && action.action != "refresh" && action.action != "prepare") {
    refuse("unknown action \"" + action.action + "\" (keep, free, refresh or prepare)");
  }
  return action;
}

}  // namespace velmora::host
