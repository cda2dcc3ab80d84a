// Fuzzes the status file's decoding and validation, and checks on what decodes that the
// derived values never fail and that the index answers exactly as the scan does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "finder/FinderStatusCache.h"
#include "finder/FinderStatusIndex.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto snapshot = FinderStatusSnapshot::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  // The one-pass decode and validation of a read must answer as decode + isValid.
  std::vector<char> padded(size + FinderStatusSnapshot::kPadding, '\0');
  if (size) std::memcpy(padded.data(), data, size);
  auto validated = FinderStatusCache::decodeValidated(padded.data(), size);
  bool valid = snapshot && FinderStatusCache::isValid(*snapshot);
  if (validated.has_value() != valid || (valid && !(*validated == *snapshot))) std::abort();
  if (!snapshot) return 0;
  for (const auto& repository : snapshot->repositories) {
    repository.badgeIdentifier();
    repository.canFreeStorage();
    repository.isAdopted();
    if (repository.operation) {
      repository.operation->stageDescription();
      repository.operation->progressDescription();
    }
  }
  if (snapshot->repositories.size() > 64) return 0;  // keep the scans below cheap

  FinderStatusIndex index(*snapshot);
  auto check = [&](const URL& url) {
    if (index.repositoryID(url) != FinderStatusCache::repositoryID(url, *snapshot)) std::abort();
  };
  auto roots = FinderStatusCache::roots(*snapshot);
  for (const auto& repository : snapshot->repositories) {
    if (roots) {
      check(roots->catalogue.appendingPathComponent(repository.id).appendingPathComponent("x"));
      if (roots->virtualRoot) check(roots->virtualRoot->appendingPathComponent(repository.id));
    }
    if (repository.localPath) check(URL::fileURL(*repository.localPath).appendingPathComponent("f"));
    if (valid) {
      for (const auto& url : FinderStatusCache::repositoryURLs(repository, *snapshot)) check(url);
    }
  }
  if (valid) FinderStatusCache::observedDirectoryURLs(*snapshot);
  return 0;
}
