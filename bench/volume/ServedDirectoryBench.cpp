// The volume's lookup, attribute and listing operations against the real velmora-service,
// each next to the bare client sending the same requests in the same run:
//
//   VolumeListing / BareClientListing
//       a 100,000-entry directory listed through enumerateDirectory (a fresh session per
//       listing, the platform's packer taking `range(0)` entries per call) against the
//       same "opendir", "readdir" pages and "releasedir" sent by FSBridgeClient, with
//       each page's references given back by "batchforget" (at most 1,024 records a
//       request) as the volume does. The give-back cannot be left out of the baseline:
//       the service holds a descriptor for every inode it has a reference on, and a
//       listing that kept 100,000 references fails with EMFILE.
//   VolumeLookupAndAttributes / BareClientLookupAndGetattr
//       lookupItem + getAttributes of 10,000 names against the same "lookup" and
//       "getattr" requests sent by FSBridgeClient; the volume's operations run on pool
//       threads ("pooled") or on the benchmark's thread, which may block, as the mount's
//       FUSE threads do ("onCaller").
//   BareRequestsThroughPerform
//       the bare client's "lookup" and "getattr", each sent from an empty operation body
//       entered through `perform` (its own task, a shared permit, the reply): what the
//       volume can reach while every operation runs on a task of its own.
//
// The service is the real binary (next to this one in the build tree, or the path in
// VELMORA_SERVICE_BINARY) serving a temporary directory that is removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/bridge/FSBridgeConfiguration.h"
#include "fskit/volume/VelmoraVolume.h"
#include "platform/URL.h"
#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora {
namespace {

constexpr size_t kListedEntries = 100000;
constexpr size_t kLookedUpNames = 10000;

std::string nameOf(size_t index) {
  return "entry-" + std::to_string(index);
}

struct Environment {
  testing::TemporaryDirectory directory;
  std::unique_ptr<testing::LaunchedService> service;
  std::shared_ptr<FSBridgeClient> client;  // the bare client
  std::shared_ptr<VelmoraVolume> volume;   // with a client of its own
  std::shared_ptr<FSItem> listed;          // the volume's item of the big directory
  uint64_t listedInode = 0;

  Environment() {
    const std::string root = directory.file("root");
    const std::string big = root + "/big";
    ::mkdir(root.c_str(), 0755);
    ::mkdir(big.c_str(), 0755);
    ::mkdir(directory.file("res").c_str(), 0755);
    for (size_t i = 0; i < kListedEntries; ++i) {
      const int fd = ::open((big + "/" + nameOf(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create the served files");
      ::close(fd);
    }
    service = std::make_unique<testing::LaunchedService>(
        std::vector<std::string>{velmora::testing::LaunchedService::serviceBinary(), "--root", root,
                                 "--resource", directory.file("res"), "--container", directory.file("c")});
    const auto configuration =
        FSBridgeConfiguration::load(URL::fileURL(directory.file("res/connection.json")), std::nullopt);
    client = std::make_shared<FSBridgeClient>(configuration);
    volume = std::make_shared<VelmoraVolume>(std::make_shared<FSBridgeClient>(configuration), UUID::random(),
                                             false);

    std::promise<std::shared_ptr<FSItem>> activated;
    volume->activate(FSTaskOptions{}, [&](std::shared_ptr<FSItem> root, FSError error) {
      if (error) std::abort();
      activated.set_value(root);
    });
    std::shared_ptr<FSItem> rootItem = activated.get_future().get();
    std::promise<std::shared_ptr<FSItem>> found;
    volume->lookupItem(FSFileName("big"), rootItem,
                       [&](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
                         if (error) std::abort();
                         found.set_value(item);
                       });
    listed = found.get_future().get();
    listedInode = std::dynamic_pointer_cast<VelmoraItem>(listed)->inode();
  }

  ~Environment() {
    volume.reset();
    client->close();
    service->terminate();
  }
};

Environment& environment() {
  static Environment shared;  // set up on first use, removed at exit
  return shared;
}

// Counts what it is given, up to `capacity` entries per call.
class CountingPacker : public FSDirectoryEntryPacker {
 public:
  explicit CountingPacker(size_t capacity) : capacity_(capacity) {}
  void startCall() { takenThisCall_ = 0; }
  bool packEntry(const FSFileName& name, FSItemType, uint64_t, FSDirectoryCookie cookie,
                 const FSItemAttributes* attributes) override {
    if (takenThisCall_ == capacity_) return false;
    takenThisCall_ += 1;
    total += 1;
    lastCookie = cookie;
    benchmark::DoNotOptimize(name.data().data());
    benchmark::DoNotOptimize(attributes);
    return true;
  }
  size_t total = 0;
  uint64_t lastCookie = 0;

 private:
  size_t capacity_;
  size_t takenThisCall_ = 0;
};

// One whole listing through the volume: calls until a call packs nothing. Returns the
// number of entries, "." and ".." included when asked without attributes.
size_t listThroughVolume(Environment& env, size_t capacity,
                         const std::optional<FSItemGetAttributesRequest>& want) {
  auto packer = std::make_shared<CountingPacker>(capacity);
  FSDirectoryVerifier verifier = 0;
  for (;;) {
    packer->startCall();
    const size_t before = packer->total;
    std::promise<std::pair<FSDirectoryVerifier, FSError>> replied;
    env.volume->enumerateDirectory(env.listed, packer->lastCookie, verifier, want, packer,
                                   [&](FSDirectoryVerifier answered, FSError error) {
                                     replied.set_value({answered, error});
                                   });
    auto [answered, error] = replied.get_future().get();
    if (error) throw std::runtime_error("listing failed: " + debugName(*error));
    verifier = answered;
    if (packer->total == before) return packer->total;
  }
}

// The same pages through the bare client, each page's references given back as the volume
// gives them (one record per entry here: the served entries are distinct inodes).
size_t listThroughClient(Environment& env) {
  FSBridgeClient& client = *env.client;
  constexpr int64_t limit = VelmoraVolume::kMaximumResponse;
  FSBridgeRequest opendir("opendir");
  opendir.inode = env.listedInode;
  const uint64_t handle = client.request(opendir, limit, 120).handle.value();
  size_t listed = 0;
  uint64_t offset = 0;
  for (;;) {
    FSBridgeRequest readdir("readdir");
    readdir.inode = env.listedInode;
    readdir.handle = handle;
    readdir.offset = offset;
    FSBridgeResponse page = client.request(readdir, limit, 120);
    const auto& entries = page.entries ? *page.entries : std::vector<FSBridgeDirectoryEntry>{};
    listed += entries.size();
    for (size_t start = 0; start < entries.size(); start += 1024) {
      FSBridgeRequest batchforget("batchforget");
      batchforget.forgets.emplace();
      for (size_t i = start; i < std::min(entries.size(), start + 1024); ++i) {
        batchforget.forgets->push_back(FSBridgeForget{entries[i].node.inode, 1});
      }
      client.request(batchforget, limit, 10);
    }
    if (page.eof.value_or(false)) break;
    offset = page.nextOffset.value_or(0);
  }
  FSBridgeRequest releasedir("releasedir");
  releasedir.inode = env.listedInode;
  releasedir.handle = handle;
  client.request(releasedir, limit, 120);
  return listed;
}

std::optional<FSItemGetAttributesRequest> attributesMode(int64_t withAttributes) {
  if (!withAttributes) return std::nullopt;
  return FSItemGetAttributesRequest(kFSItemAttributeType | kFSItemAttributeMode | kFSItemAttributeSize |
                                    kFSItemAttributeFileID | kFSItemAttributeModifyTime);
}

void VolumeListing(benchmark::State& state) {
  Environment& env = environment();
  const size_t capacity = static_cast<size_t>(state.range(0));
  const auto want = attributesMode(state.range(1));
  for (auto _ : state) {
    const size_t listed = listThroughVolume(env, capacity, want);
    if (listed != kListedEntries + (want ? 0 : 2)) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListedEntries));
}

void BareClientListing(benchmark::State& state) {
  Environment& env = environment();
  for (auto _ : state) {
    if (listThroughClient(env) != kListedEntries) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kListedEntries));
}

void VolumeLookupAndAttributes(benchmark::State& state, bool onCaller) {
  std::optional<Task::CallerMayBlock> mayBlock;
  if (onCaller) mayBlock.emplace();
  Environment& env = environment();
  const FSItemGetAttributesRequest want(~FSItemAttribute{0});
  for (auto _ : state) {
    for (size_t i = 0; i < kLookedUpNames; ++i) {
      std::promise<std::shared_ptr<FSItem>> found;
      env.volume->lookupItem(FSFileName(nameOf(i)), env.listed,
                             [&](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
                               found.set_value(error ? nullptr : item);
                             });
      std::shared_ptr<FSItem> item = found.get_future().get();
      if (!item) {
        state.SkipWithError("lookup failed");
        return;
      }
      std::promise<bool> answered;
      env.volume->getAttributes(want, item, [&](std::optional<FSItemAttributes> attributes, FSError error) {
        answered.set_value(attributes && !error);
      });
      if (!answered.get_future().get()) {
        state.SkipWithError("getAttributes failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookedUpNames));
}

void BareClientLookupAndGetattr(benchmark::State& state) {
  Environment& env = environment();
  FSBridgeClient& client = *env.client;
  constexpr int64_t limit = VelmoraVolume::kMaximumResponse;
  for (auto _ : state) {
    for (size_t i = 0; i < kLookedUpNames; ++i) {
      FSBridgeRequest lookup("lookup");
      lookup.parent = env.listedInode;
      lookup.name = nameOf(i);
      const uint64_t inode = client.request(lookup, limit, 120).node.value().inode;
      FSBridgeRequest getattr("getattr");
      getattr.inode = inode;
      getattr.requireSize = true;
      benchmark::DoNotOptimize(client.request(getattr, limit, 120));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookedUpNames));
}

void BareRequestsThroughPerform(benchmark::State& state) {
  Environment& env = environment();
  FSBridgeClient& client = *env.client;
  constexpr int64_t limit = VelmoraVolume::kMaximumResponse;
  auto throughPerform = [&](const std::function<void()>& body) {
    std::promise<bool> replied;
    env.volume->perform(
        false, [&](FSError error) { replied.set_value(!error); }, [&](std::stop_token) { body(); });
    return replied.get_future().get();
  };
  for (auto _ : state) {
    for (size_t i = 0; i < kLookedUpNames; ++i) {
      uint64_t inode = 0;
      const bool found = throughPerform([&] {
        FSBridgeRequest lookup("lookup");
        lookup.parent = env.listedInode;
        lookup.name = nameOf(i);
        inode = client.request(lookup, limit, 120).node.value().inode;
      });
      const bool answered = throughPerform([&] {
        FSBridgeRequest getattr("getattr");
        getattr.inode = inode;
        getattr.requireSize = true;
        benchmark::DoNotOptimize(client.request(getattr, limit, 120));
      });
      if (!found || !answered) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLookedUpNames));
}

// range(0): entries the packer takes per call; range(1): 1 when asked with attributes.
BENCHMARK(VolumeListing)
    ->Args({1 << 30, 0})
    ->Args({1 << 30, 1})
    ->Args({256, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BareClientListing)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VolumeLookupAndAttributes, pooled, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VolumeLookupAndAttributes, onCaller, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareClientLookupAndGetattr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BareRequestsThroughPerform)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
