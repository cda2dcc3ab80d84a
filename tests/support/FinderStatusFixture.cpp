/*
 * Builds a fixed JSON status document around the directory's paths and one caller-chosen state,
 * then moves it into place.
 */
#include "tests/support/FinderStatusFixture.h"

#include <filesystem>
#include <fstream>

namespace velmora::testing {

// aliceState is inserted without JSON escaping, so pass a plain word such as "ready".
void writeFinderStatus(const TemporaryDirectory& directory, const std::string& aliceState) {
  std::ofstream(directory.file("tmp.json"), std::ios::trunc)
      << R"({"mountRoot": ")" << directory.file("m") << R"(", "virtualRoot": ")" << directory.file("v")
      << R"(", "repositories": [)"
      << R"({"id": "alice/tools", "state": ")" << aliceState << R"(", "pinned": false},)"
      << R"({"id": "bob/web", "state": "ready", "pinned": false, "operation": {"action": "keep", "status": "running",)"
      << R"( "completedBlobs": 3, "totalBlobs": 12, "downloadedBytes": 1000000, "totalBytes": 4000000}},)"
      << R"({"id": "carol/docs", "state": "available", "pinned": true},)"
      << R"({"id": "dave/x", "state": "ready", "pinned": false, "localKind": "adopted", "localPath": ")"
      << directory.file("co/dave") << R"("}]})";
  // The temporary stream was destroyed at the end of the previous statement, so the data is
  // flushed before the rename replaces any earlier status.json.
  std::filesystem::rename(directory.file("tmp.json"), directory.file("status.json"));
}

}  // namespace velmora::testing
