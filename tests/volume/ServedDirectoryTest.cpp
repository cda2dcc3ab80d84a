// Probe, load, activate and mount against the real velmora-service serving a directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fskit/module/VelmoraFileSystem.h"
#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using testing::TemporaryDirectory;
using namespace std::chrono_literals;

// The service binary on a served directory, its app-group container under XDG_RUNTIME_DIR.
class ServedDirectory {
 public:
  ServedDirectory() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = old;
    setenv("XDG_RUNTIME_DIR", directory_.path().c_str(), 1);
    mkdir(directory_.file("velmora").c_str(), 0700);
    mkdir(root().c_str(), 0755);
    mkdir(resource().c_str(), 0755);
    std::ofstream(root() + "/hello.txt") << "hello\n";
  }

  ~ServedDirectory() {
    stop();
    if (savedRuntime_) {
      setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  std::string root() const { return directory_.file("root"); }
  std::string resource() const { return directory_.file("res"); }
  std::string container() const { return directory_.file("velmora/" VELMORA_APP_GROUP_IDENTIFIER); }
  std::string reportPath() const { return directory_.file("report.json"); }

  // Starts the service and waits (bounded) for its "ready" line.
  ::testing::AssertionResult start() {
    try {
      service_ = std::make_unique<testing::LaunchedService>(std::vector<std::string>{
          VELMORA_BINARY_DIR "/service/velmora-service", "--root", root(), "--resource", resource(), "--container",
          container(), "--report", reportPath()}, std::string(), 30s);
    } catch (const std::runtime_error& error) {
      return ::testing::AssertionFailure() << error.what();
    }
    return ::testing::AssertionSuccess();
  }

  // SIGTERM and a bounded wait for the exit; the report as JSON (null when missing).
  nlohmann::json stop() {
    if (!service_) return nullptr;
    service_->terminate(30s);
    service_.reset();
    std::ifstream in(reportPath());
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

 private:
  TemporaryDirectory directory_;
  std::unique_ptr<testing::LaunchedService> service_;
  std::optional<std::string> savedRuntime_;
};

TEST(ServedDirectoryTest, ProbeLoadActivateAndMountAServedDirectory) {
  ServedDirectory served;
  ASSERT_TRUE(served.start());
  auto bundle = Bundle::load(URL::fileURL(VELMORA_BINARY_DIR "/Velmora.app/Contents/PlugIns/VelmoraFSKit.appex", true));
  ASSERT_TRUE(bundle);
  auto fileSystem = std::make_shared<VelmoraFileSystem>(bundle);
  auto resource = std::make_shared<FSPathURLResource>(URL::fileURL(served.resource(), true), true);

  auto probed = testing::ReplyRecorder<std::optional<FSProbeResult>, FSError>::make();
  fileSystem->probeResource(resource, probed->handler());
  auto [probe, probeError] = probed->first();
  ASSERT_EQ(probeError, std::nullopt);
  EXPECT_EQ(probe->name, "Lumatrove");

  auto loaded = testing::ReplyRecorder<std::shared_ptr<FSVolume>, FSError>::make();
  fileSystem->loadResource(resource, FSTaskOptions{}, loaded->handler());
  auto [fsVolume, loadError] = loaded->first();
  ASSERT_EQ(loadError, std::nullopt);
  auto volume = std::dynamic_pointer_cast<VelmoraVolume>(fsVolume);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->volumeID().uuid, probe->containerID->uuid);

  auto activated = testing::ItemRecorder::make();
  volume->activate(FSTaskOptions{}, activated->handler());
  auto [root, activateError] = activated->first();
  ASSERT_EQ(activateError, std::nullopt);
  ItemState rootState = volume->directoryState(root);
  EXPECT_EQ(rootState.item->inode(), 1u);
  EXPECT_GT(volume->volumeStatistics().totalBlocks, 0u);

  auto mounted = testing::ErrorRecorder::make();
  volume->mount(FSTaskOptions{{"-o", "rw"}}, mounted->handler());
  EXPECT_EQ(std::get<0>(mounted->first()), std::nullopt);
  auto synchronized = testing::ErrorRecorder::make();
  volume->synchronize(0, synchronized->handler());
  EXPECT_EQ(std::get<0>(synchronized->first()), std::nullopt);
  testing::expectSettled(*volume);
  EXPECT_FALSE(volume->supportedVolumeCapabilities().doesNotSupportSettingFilePermissions);

  // Nothing the volume did so far takes a reference or a handle at the service.
  nlohmann::json report = served.stop();
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["lookup_references"], 0);
  EXPECT_EQ(report["handles"], 0);
  EXPECT_EQ(report["directory_handles"], 0);
  EXPECT_GE(report["requests"].get<int>(), 5);  // probe, load, activate (2), mount
}

}  // namespace
}  // namespace velmora
