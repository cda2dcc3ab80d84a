// With VELMORA_VOLUME_TESTS_ON_CALLER=1 the volume suite runs with the test's own thread
// marked as a caller that may block, as the mount's FUSE threads are: every operation a test
// starts from it runs on it and has answered when the call returns. tests/CMakeLists.txt
// registers the suite a second time in this mode.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/fskit/Task.h"

namespace velmora {
namespace {

class CallerThreadMode : public ::testing::Environment {
 public:
  // Set up and torn down on the thread that runs the tests.
  void SetUp() override { scope_.emplace(); }
  void TearDown() override { scope_.reset(); }

 private:
  std::optional<Task::CallerMayBlock> scope_;
};

const bool registered = [] {
  const char* mode = std::getenv("VELMORA_VOLUME_TESTS_ON_CALLER");
  if (mode != nullptr && std::string_view(mode) == "1") ::testing::AddGlobalTestEnvironment(new CallerThreadMode);
  return true;
}();

}  // namespace
}  // namespace velmora
