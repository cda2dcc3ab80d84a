// The life of a small file through the volume next to the same service requests sent by
// the bare client, in one run against the real velmora-service:
//
//   VolumeSmallFileLifecycle  createItem, write 4 KiB, closeItem, removeItem through the
//                             volume's operations (each entering perform and the gate)
//   ClientSmallFileLifecycle  "create", write, "flush", "release", "unlink" sent directly
//                             through FSBridgeClient: what the volume sends for the same work
//
// The volume's operations run on pool threads ("pooled") or, as for the mount's FUSE threads,
// on the benchmark's own thread, which may block ("onCaller").
//
// Each iteration handles 2,000 files; the figure to compare is the files per second of the
// two (the volume should keep at least 0.8 of the client's rate). Every file gets a new
// name, so neither side meets an inode the other left behind.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/bridge/FSBridgeConfiguration.h"
#include "fskit/volume/VelmoraVolume.h"
#include "platform/URL.h"
#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 4096;
constexpr int64_t kLimit = FSBridgeClient::kMaximumMetadataResponse;

std::string serviceBinary() {
  if (const char* path = std::getenv("VELMORA_SERVICE_BINARY")) return path;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "service" / "velmora-service").string();
}

// Waits for one reply of an asynchronous volume operation.
template <typename T>
class Awaited {
 public:
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
    changed_.notify_one();
  }
  T get() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

struct Environment {
  testing::TemporaryDirectory directory;
  std::unique_ptr<testing::LaunchedService> service;
  std::shared_ptr<FSBridgeClient> client;
  std::shared_ptr<VelmoraVolume> volume;
  std::shared_ptr<FSItem> root;
  uint64_t nextName = 0;

  Environment() {
    ::mkdir(directory.file("root").c_str(), 0755);
    ::mkdir(directory.file("res").c_str(), 0755);
    service = std::make_unique<testing::LaunchedService>(
        std::vector<std::string>{serviceBinary(), "--root", directory.file("root"), "--resource",
                                 directory.file("res"), "--container", directory.file("c")});
    auto configuration =
        FSBridgeConfiguration::load(URL::fileURL(directory.file("res/connection.json")), std::nullopt);
    client = std::make_shared<FSBridgeClient>(configuration);
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(configuration), UUID::random(), false);
    Awaited<std::pair<std::shared_ptr<FSItem>, FSError>> activated;
    volume->activate(FSTaskOptions{}, [&](std::shared_ptr<FSItem> item, FSError error) {
      activated.set({std::move(item), error});
    });
    auto [item, error] = activated.get();
    if (error) throw std::runtime_error("activation failed");
    root = item;
  }

  std::string freshName() {
    // Appended rather than `"f" + ...`, which GCC 12 at -O3 wrongly warns about (-Wrestrict).
    std::string name = "f";
    name += std::to_string(nextName++);
    return name;
  }
};

Environment& environment() {
  // Runs the service for the whole process; destroyed at exit, which stops the service
  // (it would otherwise outlive the run, holding the run's output open) and removes its
  // directory.
  static Environment shared;
  return shared;
}

void check(const FSError& error, benchmark::State& state, const char* what) {
  if (error) state.SkipWithError(what);
}

void VolumeSmallFileLifecycle(benchmark::State& state, bool onCaller) {
  std::optional<Task::CallerMayBlock> mayBlock;
  if (onCaller) mayBlock.emplace();
  Environment& env = environment();
  VelmoraVolume& volume = *env.volume;
  const std::vector<uint8_t> contents(kFileBytes, 'v');
  for (auto _ : state) {
    for (int i = 0; i < kFiles && !state.error_occurred(); ++i) {
      const FSFileName name(env.freshName());
      Awaited<std::pair<std::shared_ptr<FSItem>, FSError>> created;
      volume.createItem(name, FSItemType::file, env.root, std::make_shared<FSItemSetAttributesRequest>(),
                        [&](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
                          created.set({std::move(item), error});
                        });
      auto [item, createError] = created.get();
      check(createError, state, "create");
      if (!item) break;

      Awaited<std::pair<size_t, FSError>> written;
      volume.write(contents, item, 0, [&](size_t count, FSError error) { written.set({count, error}); });
      auto [count, writeError] = written.get();
      check(writeError, state, "write");
      if (count != kFileBytes) state.SkipWithError("short write");

      Awaited<FSError> closed;
      volume.closeItem(item, 0, [&](FSError error) { closed.set(error); });
      check(closed.get(), state, "close");

      Awaited<FSError> removed;
      volume.removeItem(item, name, env.root, [&](FSError error) { removed.set(error); });
      check(removed.get(), state, "remove");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK_CAPTURE(VolumeSmallFileLifecycle, pooled, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(VolumeSmallFileLifecycle, onCaller, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void ClientSmallFileLifecycle(benchmark::State& state) {
  Environment& env = environment();
  FSBridgeClient& client = *env.client;
  const std::vector<uint8_t> contents(kFileBytes, 'c');
  for (auto _ : state) {
    for (int i = 0; i < kFiles && !state.error_occurred(); ++i) {
      const std::string name = env.freshName();
      FSBridgeRequest create("create");
      create.parent = VelmoraVolume::kRootInode;
      create.name = name;
      create.mode = 0644;
      create.access = 3;
      FSBridgeResponse created = client.request(create, kLimit, 120);
      if (!created.node || !created.handle) {
        state.SkipWithError("create");
        break;
      }
      const uint64_t inode = created.node->inode;
      const uint64_t handle = *created.handle;
      if (client.write(inode, handle, 0, contents, 120) != static_cast<int64_t>(kFileBytes)) {
        state.SkipWithError("short write");
      }
      FSBridgeRequest flush("flush");
      flush.inode = inode;
      flush.handle = handle;
      client.request(flush, kLimit, 120);
      FSBridgeRequest release("release");
      release.inode = inode;
      release.handle = handle;
      client.request(release, kLimit, 10);
      FSBridgeRequest unlink("unlink");
      unlink.parent = VelmoraVolume::kRootInode;
      unlink.name = name;
      client.request(unlink, kLimit, 120);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(ClientSmallFileLifecycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora
