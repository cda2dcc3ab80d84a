#include "host/StatusDocument.h"

#include <nlohmann/json.hpp>

namespace velmora::host {

namespace {

// One line, no control characters: the readers show it in a menu and a badge tooltip.
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!line.empty() && line.back() != ' ') line.push_back(' ');
    } else if (byte >= 0x20 && byte != 0x7f) {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

nlohmann::json OperationStatus::encode() const {
  nlohmann::json value = {{"action", action}, {"status", status}};
  if (completedBlobs) value["completedBlobs"] = *completedBlobs;
  if (totalBlobs) value["totalBlobs"] = *totalBlobs;
  if (downloadedBytes) value["downloadedBytes"] = *downloadedBytes;
  if (totalBytes) value["totalBytes"] = *totalBytes;
  if (error) value["error"] = *error;
  return value;
}

std::string StatusDocument::encode() const {
  nlohmann::json repositoriesJSON = nlohmann::json::array();
  for (const RepositoryStatus& repository : repositories) {
    nlohmann::json entry = {{"id", repository.id},
                            {"state", repository.state},
                            {"pinned", repository.pinned},
                            {"downloadedBytes", repository.downloadedBytes}};
    if (repository.error && !oneLine(*repository.error).empty()) entry["error"] = oneLine(*repository.error);
    if (repository.localPath && repository.localKind) {
      entry["localPath"] = *repository.localPath;
      entry["localKind"] = *repository.localKind;
    }
    if (const auto& operation = repository.operation) {
      nlohmann::json op = operation->encode();
      // The file managers show one line; the whole text is in `lumatrove status`.
      op.erase("error");
      if (operation->error && !oneLine(*operation->error).empty()) op["error"] = oneLine(*operation->error);
      entry["operation"] = std::move(op);
    }
    repositoriesJSON.push_back(std::move(entry));
  }
  nlohmann::json document = {{"mountRoot", mountRoot}, {"repositories", std::move(repositoriesJSON)}};
  // Invalid UTF-8 in a git message must not make the whole document unwritable.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace velmora::host
