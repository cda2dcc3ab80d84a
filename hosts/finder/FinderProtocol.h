// FinderProtocol: the line protocol between file-manager extensions and
// `velmora-finder serve` (docs/finder-protocol.md). Parsing of what a client sends and
// formatting of what the service pushes, with no I/O, so both can be tested and fuzzed
// on their own.
//
// Every text that reaches the wire through a formatter has its control characters
// replaced by spaces: a title taken from the status file can never break a line or a
// field apart.
//
// Stateless; safe from any thread.
//
//   auto parsed = FinderProtocol::parse("badge\t/home/ana/Repos/octo/app");
//   if (auto* request = std::get_if<FinderRequest>(&parsed)) { ... }
//   else reply(FinderProtocol::errorLine(std::get<std::string>(parsed)));
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "platform/finder/Menu.h"

namespace velmora {

// A parsed line; its texts point into the line, which must outlive it.
struct FinderRequest {
  enum class Verb { greeting, observe, unobserve, badge, menu, action };
  Verb verb = Verb::greeting;
  std::string_view path;    // every verb but the greeting
  std::string_view action;  // `action`: the menu item's action name ("keepDownloaded:")
  long version = 0;         // the greeting's protocol version

  bool operator==(const FinderRequest&) const = default;
};

class FinderProtocol {
 public:
  static constexpr long kVersion = 1;
  static constexpr std::string_view kGreetingWord = "VELMORA-FINDER";
  // A line with its "\n".
  static constexpr std::size_t kMaximumLineLength = 8192;
  // A client's output the socket did not take yet; past it the client is dropped.
  static constexpr std::size_t kMaximumQueuedOutput = 64 * 1024;

  // One line without its "\n": the request, or why it is refused.
  static std::variant<FinderRequest, std::string> parse(std::string_view line);

  // Absolute, no control character, no empty, "." or ".." component, no trailing "/"
  // (but "/"): the one spelling under which pushed lines name the path again.
  static bool isValidPath(std::string_view path);

  static std::string greetingLine();
  // `directories` and one `directory` line per member; members that are not valid paths
  // (a status file's root holding a newline) are left out.
  static std::string directoriesLines(const std::set<std::string>& directories);
  static std::string badgeLine(std::string_view path, std::string_view identifier);
  // The same line appended to `out` (the service's most frequent line, built in place).
  static void appendBadgeLine(std::string& out, std::string_view path, std::string_view identifier);
  // What a badge says in words (its label, as a list view's column shows it). The service
  // sends one per badge identifier after the greeting; clients that do not know the verb
  // skip the line, so badge lines themselves stay as they were.
  static std::string labelLine(std::string_view identifier, std::string_view label);
  // `menu` and its `item` lines; nothing gives the empty menu ("menu TAB path TAB TAB 0").
  static std::string menuLines(std::string_view path, const std::optional<Menu>& menu);
  // Refused with a reason: the reason follows as a fifth field, which clients that know
  // only four ignore the line for (they merely log it).
  static std::string doneLine(std::string_view action, std::string_view path, bool dispatched,
                              std::string_view reason = {});
  static std::string errorLine(std::string_view message);
};

}  // namespace velmora
