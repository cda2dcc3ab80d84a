/*
 * Turns the JSON that describes repositories into the plain text a terminal shows. Both builders
 * first test the shape through isRepository and give nothing when it does not hold, so the code
 * after that test can read "id" and "state" without checks. Every other field is optional and goes
 * through small helpers that put "-", "?" or "no" where a value is missing or of another type. The
 * table and the block share these helpers, so a repository reads the same in both.
 */
#include "host/control/ControlAnswerText.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace velmora::host {

namespace {

using nlohmann::json;

// A value of the wrong type counts as missing, so an odd field shows the fallback instead of
// throwing.
std::string stringOr(const json& object, const char* key, const std::string& fallback) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// "keep running (3 of 10 files)", or "-" without an operation.
std::string operationText(const json& repository) {
  auto found = repository.find("operation");
  if (found == repository.end() || !found->is_object()) return "-";
  std::string text = stringOr(*found, "action", "?") + " " + stringOr(*found, "status", "?");
  // The count appears only when the total is known. A missing or non-integer completed count then
  // reads as 0, as in "(0 of 10 files)".
  auto total = found->find("totalBlobs");
  if (total != found->end() && total->is_number_integer()) {
    auto completed = found->find("completedBlobs");
    int64_t done = completed != found->end() && completed->is_number_integer() ? completed->get<int64_t>() : 0;
    text += " (" + std::to_string(done) + " of " + std::to_string(total->get<int64_t>()) + " files)";
  }
  return text;
}

// "-" means the size is not known, which differs from a known zero, shown as "0 bytes".
std::string heldText(const json& repository) {
  auto found = repository.find("downloadedBytes");
  if (found == repository.end() || !found->is_number_integer()) return "-";
  return ControlAnswerText::byteCount(found->get<int64_t>());
}

std::string keptText(const json& repository) {
  auto found = repository.find("pinned");
  return found != repository.end() && found->is_boolean() && found->get<bool>() ? "yes" : "no";
}

// The order matters: indexing a const json object with a missing key is undefined, so contains
// comes before each lookup.
bool isRepository(const json& value) {
  return value.is_object() && value.contains("id") && value["id"].is_string() && value.contains("state") &&
         value["state"].is_string();
}

}  // namespace

std::string ControlAnswerText::byteCount(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr std::array<const char*, 5> kUnits{"kB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  value /= 1000;
  // The bound is 999.95 rather than 1000 because "%.1f" would round anything from there up to
  // "1000.0". So 999949 bytes give "999.9 kB", while 999950 move on to "1.0 MB". The second
  // condition stops at PB, which then takes values above 1000.
  while (value >= 999.95 && unit + 1 < kUnits.size()) {
    value /= 1000;
    unit++;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::optional<std::string> ControlAnswerText::repositoryTable(const json& data) {
  if (!data.is_object() || !data.contains("repositories") || !data["repositories"].is_array()) return std::nullopt;
  const json& repositories = data["repositories"];
  // One malformed entry voids the whole table rather than leaving a repository out unnoticed. An
  // empty list passes this test and gets its own text below.
  if (!std::all_of(repositories.begin(), repositories.end(), isRepository)) return std::nullopt;
  if (repositories.empty()) return std::string("no repositories; add one with lumatrove add URL\n");

  // The headings are an ordinary first row, so they count towards the column widths too.
  std::vector<std::array<std::string, 5>> rows{{"REPOSITORY", "STATE", "KEPT", "HELD", "OPERATION"}};
  for (const json& repository : repositories) {
    std::string state = repository["state"].get<std::string>();
    // The key's presence is enough here, whatever its value; repositoryBlock prints the error only
    // when it is an object.
    if (repository.contains("lastError")) state += " (error)";
    rows.push_back({repository["id"].get<std::string>(), state, keptText(repository), heldText(repository),
                    operationText(repository)});
  }
  std::array<size_t, 5> widths{};
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); i++) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string table;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      // Pads to the widest cell plus two spaces: "ready" (5) in a column whose widest is "ready
      // (error)" (13) gets 10. The last column gets none, so lines do not end in padding.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    table += line + "\n";
  }
  if (data.contains("mountRoot") && data["mountRoot"].is_string()) {
    table += "in " + data["mountRoot"].get<std::string>() + "\n";
  }
  return table;
}

std::optional<std::string> ControlAnswerText::repositoryBlock(const json& repository) {
  if (!isRepository(repository)) return std::nullopt;
  std::string block = repository["id"].get<std::string>() + "\n";
  // Lines up the values: "state" gets 7 spaces and "operation" 3, so both values start at the same
  // column. The cap at 11 keeps the unsigned subtraction from wrapping and leaves at least one
  // space after a longer name.
  auto field = [&](const std::string& name, const std::string& value) {
    block += "  " + name + ":" + std::string(12 - std::min<size_t>(name.size(), 11), ' ') + value + "\n";
  };
  field("state", repository["state"].get<std::string>());
  field("kept", keptText(repository));
  if (repository.contains("kind")) field("kind", stringOr(repository, "kind", "?"));
  if (repository.contains("url")) field("remote", stringOr(repository, "url", "?"));
  if (repository.contains("path")) field("folder", stringOr(repository, "path", "?"));
  field("held", heldText(repository));
  field("operation", operationText(repository));
  auto error = repository.find("lastError");
  if (error != repository.end() && error->is_object()) {
    field("last error", stringOr(*error, "summary", "?"));
    std::string details = stringOr(*error, "details", "");
    // The whole reason, git's own words included, indented under the summary.
    size_t start = 0;
    // Without a further newline, end becomes the size and start passes it, which ends the loop. A
    // trailing newline adds no blank line, but an empty line in the middle is kept.
    while (start < details.size()) {
      size_t end = details.find('\n', start);
      if (end == std::string::npos) end = details.size();
      block += "    " + details.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
  return block;
}

}  // namespace velmora::host
