/*
 * Converts requests and answers to and from single lines of JSON. Encoding writes what the struct
 * holds without checking it; the checks are all on the decoding side. There a line passes
 * parseObject, then the check for unknown keys, then the checks of single fields, and a request is
 * finally held against its command's row in kCommands. Each of these checks reports through
 * refuse, so a caller sees std::invalid_argument with the reason.
 */
#include "host/control/ControlProtocol.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace velmora::host {

namespace {

using nlohmann::json;

// Which of the optional fields a command takes, and which of them it needs.
struct CommandShape {
  std::string_view name;
  bool takesId;
  bool needsId;
  // There is no separate flag for needing it: ControlRequest::decode demands a URL from every
  // command that takes one.
  bool takesURL;
  bool takesAs;
};

// A new command needs a row here, or decoding refuses it. The array's size must match the rows: a
// larger one would add entries with an empty name, which an empty command would match.
constexpr std::array<CommandShape, 12> kCommands{{
    {"add", false, false, true, true},
    {"remove", true, true, false, false},
    {"list", false, false, false, false},
    {"status", true, false, false, false},
    {"keep", true, true, false, false},
    {"free", true, true, false, false},
    {"refresh", true, true, false, false},
    {"prepare", true, true, false, false},
    {"url", false, false, true, false},
    {"stop", false, false, false, false},
    {"hand-over", false, false, false, false},
    {"resume", false, false, false, false},
}};

// Matches the exact name, case included. The pointer leads into the constant table and stays
// valid; null means an unknown command.
const CommandShape* shapeOf(std::string_view command) {
  for (const auto& shape : kCommands) {
    if (shape.name == command) return &shape;
  }
  return nullptr;
}

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("malformed control line: " + what); }

// Both sides write one line; invalid UTF-8 in a field is replaced rather than thrown, so an
// odd byte in a path cannot stop an answer from going out.
std::string dumpLine(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json parseObject(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Measured after the one closing newline is dropped and before parsing, so 1048576 bytes plus
  // the newline still pass and an oversized line is never parsed.
  if (line.size() > kMaximumControlLineBytes) {
    refuse("longer than " + std::to_string(kMaximumControlLineBytes) + " bytes");
  }
  // JSON allows newlines between tokens, so an indented, multi-line object is refused here
  // although it would parse.
  if (line.find('\n') != std::string_view::npos) refuse("more than one line");
  json value;
  try {
    value = json::parse(line);
  } catch (const json::parse_error& error) {
    refuse(std::string("not JSON (") + error.what() + ")");
  }
  if (!value.is_object()) refuse("not a JSON object");
  return value;
}

// The optional string field `key`: nothing when absent, refused when of another type or empty.
std::optional<std::string> stringField(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  // An explicit null is refused here too; only leaving the key out counts as absent.
  if (!found->is_string()) refuse(std::string("\"") + key + "\" must be a string");
  std::string value = found->get<std::string>();
  if (value.empty()) refuse(std::string("\"") + key + "\" is empty");
  return value;
}

// Strict on purpose of the format: a misspelt key such as "Id" gives an error instead of a request
// that silently lacks its id.
void refuseUnknownKeys(const json& object, std::initializer_list<std::string_view> known) {
  for (const auto& [key, value] : object.items()) {
    bool isKnown = false;
    for (auto k : known) isKnown = isKnown || key == k;
    if (!isKnown) refuse("unknown field \"" + key + "\"");
  }
}

}  // namespace

std::string ControlRequest::encode() const {
  json line = {{"command", command}};
  // Unset fields are left out rather than written as null, which decoding would refuse.
  if (id) line["id"] = *id;
  if (url) line["url"] = *url;
  if (as) line["as"] = *as;
  return dumpLine(line);
}

ControlRequest ControlRequest::decode(const std::string& line) {
  json object = parseObject(line);
  refuseUnknownKeys(object, {"command", "id", "url", "as"});
  auto command = object.find("command");
  if (command == object.end()) refuse("no \"command\"");
  if (!command->is_string()) refuse("\"command\" must be a string");
  ControlRequest request;
  request.command = command->get<std::string>();
  const CommandShape* shape = shapeOf(request.command);
  if (!shape) refuse("unknown command \"" + request.command + "\"");
  request.id = stringField(object, "id");
  request.url = stringField(object, "url");
  request.as = stringField(object, "as");
  // A field the command does not take is a client that means something else: refused
  // rather than ignored.
  if (request.id && !shape->takesId) refuse(request.command + " takes no \"id\"");
  if (request.url && !shape->takesURL) refuse(request.command + " takes no \"url\"");
  if (request.as && !shape->takesAs) refuse(request.command + " takes no \"as\"");
  // These come after the checks for unwanted fields. For example, "list" with an "id" fails above,
  // "keep" without one fails here, and "status" passes either way.
  if (shape->needsId && !request.id) refuse(request.command + " needs an \"id\"");
  if (shape->takesURL && !request.url) refuse(request.command + " needs a \"url\"");
  return request;
}

std::string ControlAnswer::encode() const {
  json line = {{"ok", ok}, {"message", message}};
  // Null data is left out, and decoding leaves the member null when the key is absent, so the
  // answer comes back the same.
  if (!data.is_null()) line["data"] = data;
  return dumpLine(line);
}

ControlAnswer ControlAnswer::decode(const std::string& line) {
  json object = parseObject(line);
  refuseUnknownKeys(object, {"ok", "message", "data"});
  auto ok = object.find("ok");
  if (ok == object.end()) refuse("no \"ok\"");
  if (!ok->is_boolean()) refuse("\"ok\" must be true or false");
  auto message = object.find("message");
  if (message == object.end()) refuse("no \"message\"");
  if (!message->is_string()) refuse("\"message\" must be a string");
  ControlAnswer answer;
  answer.ok = ok->get<bool>();
  answer.message = message->get<std::string>();
  // Any JSON type is accepted as data; its shape is left to whoever reads it, as ControlAnswerText
  // does.
  if (auto data = object.find("data"); data != object.end()) answer.data = *data;
  return answer;
}

}  // namespace velmora::host
