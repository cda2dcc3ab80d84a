// Reading a 256 MiB served file through the volume's `read`, next to FSBridgeClient::read
// of the same 1 MiB pieces, in one run (target: the volume at least 0.9 of the client):
//
//   ClientReadPieces          the bare client: one read request per 1 MiB piece
//   ClientReadIntoPieces      the same, each piece received into one reused buffer
//   ClientReadIntoThroughPerform
//                             the same, each read sent from an empty operation entered
//                             through `perform`: the ceiling of a volume operation
//   VolumeReadPieces          volume->read of 1 MiB per call, on a file opened for reading
//                             (dispatch, gate, one request received into the buffer)
//   VolumeReadWholeFile       one volume->read of the whole file into one buffer
//   VolumeReadTemporaryHandle 1 MiB per call on a file that is not open: each call opens
//                             and releases a temporary read handle (shown for its cost)
//
// The service is the real binary (next to this one in the build tree, or the path in
// VELMORA_SERVICE_BINARY) serving a temporary directory that holds the file; everything
// is removed when the run ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

constexpr int64_t kPiece = 1048576;
constexpr int64_t kFileSize = 256 * kPiece;

// Waits for one reply of the volume.
class CountWait {
 public:
  FSVolume::CountReply handler() {
    return [this](size_t count, FSError error) {
      count_ = count;
      failed_ = error.has_value();
      done_.store(true, std::memory_order_release);
      done_.notify_one();
    };
  }
  // The count, or -1 for a failure.
  int64_t wait() {
    done_.wait(false, std::memory_order_acquire);
    return failed_ ? -1 : static_cast<int64_t>(count_);
  }

 private:
  std::atomic<bool> done_{false};
  size_t count_ = 0;
  bool failed_ = false;
};

struct Environment {
  Environment() {
    ::mkdir(directory.file("root").c_str(), 0755);
    ::mkdir(directory.file("res").c_str(), 0755);
    testing::writePatternedFile(directory.file("root/data.bin"), kFileSize);
    service = std::make_unique<testing::LaunchedService>(
        std::vector<std::string>{testing::LaunchedService::serviceBinary(), "--root", directory.file("root"),
                                 "--resource", directory.file("res"), "--container", directory.file("c")});
    client = std::make_shared<FSBridgeClient>(
        FSBridgeConfiguration::load(URL::fileURL(directory.file("res/connection.json")), std::nullopt));
    volume = std::make_shared<VelmoraVolume>(client, UUID::random(), false);

    // The file's node, folded into the volume as a lookup would fold it, and a read
    // handle of the bare client's own.
    FSBridgeRequest lookup("lookup");
    lookup.parent = 1;
    lookup.name = "data.bin";
    const FSBridgeNode node = client->request(lookup, VelmoraVolume::kMaximumResponse, 120).node.value();
    inode = node.inode;
    item = volume->retain(node, 1, true);
    FSBridgeRequest open("open");
    open.inode = inode;
    open.access = 1;
    clientHandle = client->request(open, VelmoraVolume::kMaximumResponse, 120).handle.value();
  }

  ~Environment() {
    client->close();
    service->terminate();
  }

  testing::TemporaryDirectory directory;
  std::unique_ptr<testing::LaunchedService> service;
  std::shared_ptr<FSBridgeClient> client;
  std::shared_ptr<VelmoraVolume> volume;
  std::shared_ptr<FSItem> item;
  uint64_t inode = 0;
  uint64_t clientHandle = 0;
};

Environment& environment() {
  static Environment shared;  // removed with its directory when the run ends
  return shared;
}

void setOpen(Environment& env, bool open) {
  std::atomic<bool> done{false};
  bool failed = false;
  auto reply = [&](FSError error) {
    failed = error.has_value();
    done.store(true, std::memory_order_release);
    done.notify_one();
  };
  if (open) {
    env.volume->openItem(env.item, kFSOpenModeRead, reply);
  } else {
    env.volume->closeItem(env.item, 0, reply);
  }
  done.wait(false, std::memory_order_acquire);
  if (failed) throw std::runtime_error("open or close failed");
}

void readThroughVolume(benchmark::State& state, int64_t perCall) {
  Environment& env = environment();
  auto buffer = std::make_shared<FSMutableFileDataBuffer>(static_cast<size_t>(perCall));
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kFileSize; offset += perCall) {
      CountWait reply;
      env.volume->read(env.item, offset, static_cast<size_t>(perCall), buffer, reply.handler());
      if (reply.wait() != perCall) {
        state.SkipWithError("short or failed read");
        return;
      }
    }
    benchmark::DoNotOptimize(buffer->bytes().data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void ClientReadPieces(benchmark::State& state) {
  Environment& env = environment();
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kFileSize; offset += kPiece) {
      std::vector<uint8_t> bytes = env.client->read(env.inode, env.clientHandle, offset, kPiece, 120);
      if (static_cast<int64_t>(bytes.size()) != kPiece) {
        state.SkipWithError("short read");
        return;
      }
      benchmark::DoNotOptimize(bytes.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The bare client at its best: each piece received straight into one reused buffer.
void ClientReadIntoPieces(benchmark::State& state) {
  Environment& env = environment();
  std::vector<uint8_t> buffer(static_cast<size_t>(kPiece));
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kFileSize; offset += kPiece) {
      if (env.client->readInto(env.inode, env.clientHandle, offset, buffer, 120) != kPiece) {
        state.SkipWithError("short read");
        return;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// The same reads each sent from an empty operation body entered through `perform` (a task
// of its own, a shared permit, the reply): the most a volume operation can reach.
void ClientReadIntoThroughPerform(benchmark::State& state) {
  Environment& env = environment();
  std::vector<uint8_t> buffer(static_cast<size_t>(kPiece));
  for (auto _ : state) {
    for (int64_t offset = 0; offset < kFileSize; offset += kPiece) {
      std::atomic<bool> done{false};
      int64_t count = -1;
      env.volume->perform(
          false,
          [&](FSError) {
            done.store(true, std::memory_order_release);
            done.notify_one();
          },
          [&](std::stop_token stop) {
            count = env.client->readInto(env.inode, env.clientHandle, offset, buffer, 120, stop);
          });
      done.wait(false, std::memory_order_acquire);
      if (count != kPiece) {
        state.SkipWithError("short or failed read");
        return;
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void VolumeReadPieces(benchmark::State& state) {
  setOpen(environment(), true);
  readThroughVolume(state, kPiece);
  setOpen(environment(), false);
}

void VolumeReadWholeFile(benchmark::State& state) {
  setOpen(environment(), true);
  readThroughVolume(state, kFileSize);
  setOpen(environment(), false);
}

void VolumeReadTemporaryHandle(benchmark::State& state) { readThroughVolume(state, kPiece); }

BENCHMARK(ClientReadPieces)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ClientReadIntoPieces)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ClientReadIntoThroughPerform)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(VolumeReadPieces)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(VolumeReadWholeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(VolumeReadTemporaryHandle)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmora
