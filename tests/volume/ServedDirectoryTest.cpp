// Probe, load, activate and mount against the real velmora-service serving a directory.
#include <gtest/gtest.h>

#include "fskit/module/VelmoraFileSystem.h"
#include "tests/volume/ServedDirectory.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using testing::ServedDirectory;
using namespace std::chrono_literals;

// Walks the module through the platform's order: probe, load, activate, mount. Each step uses what
// the one before returned, so an error in a step that yields a result ends the test there.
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
  // Has to stop the test on an error, because the probe result is dereferenced on the following
  // lines.
  ASSERT_EQ(probeError, std::nullopt);
  EXPECT_EQ(probe->name, "Lumatrove");

  auto loaded = testing::ReplyRecorder<std::shared_ptr<FSVolume>, FSError>::make();
  fileSystem->loadResource(resource, FSTaskOptions{}, loaded->handler());
  auto [fsVolume, loadError] = loaded->first();
  ASSERT_EQ(loadError, std::nullopt);
  auto volume = std::dynamic_pointer_cast<VelmoraVolume>(fsVolume);
  ASSERT_TRUE(volume);
  // Probing and loading are separate calls, yet both must derive the same identifier for the same
  // resource.
  EXPECT_EQ(volume->volumeID().uuid, probe->containerID->uuid);

  auto activated = testing::ItemRecorder::make();
  volume->activate(FSTaskOptions{}, activated->handler());
  auto [root, activateError] = activated->first();
  ASSERT_EQ(activateError, std::nullopt);
  ItemState rootState = volume->directoryState(root);
  EXPECT_EQ(rootState.item->inode(), 1u);
  // The statistics are read from the volume without a request of the test's own, so activation
  // must have filled them in.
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
  // A report that is missing or is not valid JSON yields a value that is no object, so this one
  // check covers both before the fields are read.
  ASSERT_TRUE(report.is_object()) << report.dump();
  // The root item comes from activation and not from a lookup, so it adds no reference at the
  // service.
  EXPECT_EQ(report["lookup_references"], 0);
  EXPECT_EQ(report["handles"], 0);
  EXPECT_EQ(report["directory_handles"], 0);
  EXPECT_GE(report["requests"].get<int>(), 5);  // probe, load, activate (2), mount
}

}  // namespace
}  // namespace velmora
