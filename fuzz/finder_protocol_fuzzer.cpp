// Fuzzes the parser of the lines file-manager extensions send to velmora-finder serve, and
// the formatting of what it pushes: a request that parses names a valid path and spells
// the line back exactly; a refusal is one printable line; pushed lines built from any text
// keep their number of lines and fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts/finder/FinderProtocol.h"

using namespace velmora;

namespace {

std::size_t countOf(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

std::string spelled(const FinderRequest& request) {
  switch (request.verb) {
    case FinderRequest::Verb::greeting:
      return std::string(FinderProtocol::kGreetingWord) + " " + std::to_string(request.version);
    case FinderRequest::Verb::observe:
      return "observe\t" + std::string(request.path);
    case FinderRequest::Verb::unobserve:
      return "unobserve\t" + std::string(request.path);
    case FinderRequest::Verb::badge:
      return "badge\t" + std::string(request.path);
    case FinderRequest::Verb::menu:
      return "menu\t" + std::string(request.path);
    case FinderRequest::Verb::action:
      return "action\t" + std::string(request.action) + "\t" + std::string(request.path);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = FinderProtocol::parse(line);
  if (auto* request = std::get_if<FinderRequest>(&parsed)) {
    if (request->verb != FinderRequest::Verb::greeting && !FinderProtocol::isValidPath(request->path)) std::abort();
    // Greetings may spell their number with leading zeros; everything else round-trips.
    if (request->verb != FinderRequest::Verb::greeting && spelled(*request) != line) std::abort();
  } else {
    const std::string error = FinderProtocol::errorLine(std::get<std::string>(parsed));
    if (countOf(error, '\n') != 1 || error.back() != '\n' || countOf(error, '\t') != 1) std::abort();
  }

  // Any text in a pushed line: the lines and fields stay as the protocol counts them.
  const std::string badge = FinderProtocol::badgeLine(line, line);
  if (countOf(badge, '\n') != 1 || countOf(badge, '\t') != 2) std::abort();
  Menu menu{std::string(line)};
  menu.addItem(MenuItem::disabled(std::string(line)));
  menu.addItem(MenuItem::separator());
  const std::string lines = FinderProtocol::menuLines(line, menu);
  if (countOf(lines, '\n') != 3 || countOf(lines, '\t') != 3 + 3 + 3) std::abort();
  return 0;
}
