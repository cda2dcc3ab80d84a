// ControlProtocol: what the lumatrove commands and the action URL handler say to the
// running host over its control socket ($XDG_RUNTIME_DIR/lumatrove/control.sock, mode
// 0600, peers of the same uid only).
//
// One request per connection: one line of JSON from the client, one line of JSON back,
// then the host closes. A line is at most kMaximumLineBytes.
//
//   request: {"command": "add"|"remove"|"list"|"status"|"keep"|"free"|"refresh"|"prepare"|"url"|"stop"
//                        |"hand-over"|"resume" (what `lumatrove serve --replace` asks of the running host),
//             "id": "OWNER/NAME" (remove, status (optional), keep, free, refresh, prepare),
//             "url": "..." (add: the remote; url: the action URL as the file manager opened it),
//             "as": "OWNER/NAME" (add, optional)}
//   answer:  {"ok": true|false, "message": "one or more lines for the user", "data": {...} (list, status)}
//
// Value types and their strict JSON forms; decoding refuses unknown commands, wrong
// types and missing fields with std::invalid_argument and a message for the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::host {

struct ControlRequest {
  std::string command;
  std::optional<std::string> id;
  std::optional<std::string> url;
  std::optional<std::string> as;

  std::string encode() const;
  static ControlRequest decode(const std::string& line);
};

struct ControlAnswer {
  bool ok = false;
  std::string message;
  nlohmann::json data;  // null unless the command returns data

  std::string encode() const;
  static ControlAnswer decode(const std::string& line);
};

inline constexpr size_t kMaximumControlLineBytes = 1 << 20;

}  // namespace velmora::host
