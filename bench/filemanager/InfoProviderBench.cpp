// The Nautilus extension's info provider on the file manager's thread: the time one call of
// update_file_info takes for a file whose badge the service already pushed (the cache is
// read and the emblem added), and for a file outside every watched directory. The module is
// loaded through the tests' harness, as Nautilus loads it, against velmora-finder serve
// showing a folder of 2,000 repositories.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/filemanager/harness/FileManagerHarness.h"
#include "tests/support/TemporaryDirectory.h"

extern char** environ;

namespace velmora {
namespace {

constexpr int kRepositories = 2000;
const std::string kFinder =
    std::string(VELMORA_BINARY_DIR) + "/Velmora.app/Contents/PlugIns/VelmoraFinder.appex/Contents/MacOS/velmora-finder";
const std::string kModule = std::string(VELMORA_BINARY_DIR) + "/filemanager/libvelmora-nautilus.so";

// A folder of repositories, the service over it, the module and one file-info object per
// repository folder whose badge has arrived.
class Window {
 public:
  Window() {
    std::string root = dir_.file("Repos");
    std::ofstream status(dir_.file("status.json"));
    status << R"({"mountRoot": ")" << root << R"(", "repositories": [)";
    for (int i = 0; i < kRepositories; ++i) {
      std::string name = "repo" + std::to_string(i);
      std::filesystem::create_directories(root + "/acme/" + name);
      status << (i ? "," : "") << R"({"id": "acme/)" << name << R"(", "state": ")" << (i % 3 ? "ready" : "failed")
             << R"(", "pinned": )" << (i % 5 == 0 ? "true" : "false") << "}";
    }
    status << "]}";
    status.close();
    std::filesystem::create_directories(dir_.file("outside"));
    socket_ = dir_.file("finder.sock");
    setenv("VELMORA_FINDER_SOCKET", socket_.c_str(), 1);
    std::vector<std::string> args = {kFinder, "--status", dir_.file("status.json"), "serve", "--socket", socket_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.file("serve.err").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn(&service_, kFinder.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    GError* error = nullptr;
    module_ = harness_module_load(HARNESS_NAUTILUS, kModule.c_str(), &error);
    if (!module_) {
      error_ = error ? error->message : "cannot load the module";
      g_clear_error(&error);
      return;
    }
    for (int i = 0; i < kRepositories; ++i) {
      std::string path = root + "/acme/repo" + std::to_string(i);
      files_.push_back(harness_file_new(module_, path.c_str(), TRUE));
      harness_file_draw(files_.back());
      outside_.push_back(harness_file_new(module_, dir_.file("outside/f" + std::to_string(i)).c_str(), FALSE));
      harness_file_draw(outside_.back());
    }
    // Every badge arrived: each file was drawn again after its badge's invalidation.
    if (!harness_run_until(
            [](gpointer data) -> gboolean {
              for (GObject* file : *static_cast<std::vector<GObject*>*>(data)) {
                if (harness_file_draws(file) < 2) return FALSE;
              }
              return TRUE;
            },
            &files_, 120000)) {
      error_ = "the badges did not arrive";
    }
  }

  ~Window() {
    for (GObject* file : files_) g_object_unref(file);
    for (GObject* file : outside_) g_object_unref(file);
    if (service_ > 0) {
      kill(service_, SIGTERM);
      waitpid(service_, nullptr, 0);
    }
  }

  testing::TemporaryDirectory dir_;
  std::string socket_;
  pid_t service_ = -1;
  HarnessModule* module_ = nullptr;
  std::vector<GObject*> files_;
  std::vector<GObject*> outside_;
  std::string error_;
};

Window& window() {
  static Window shared;  // one service and module for the process; its end stops the service
  return shared;
}

void drawEach(benchmark::State& state, const std::vector<GObject*>& files, const std::string& error) {
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    harness_file_draw(files[next]);
    next = (next + 1) % files.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InfoProviderCachedBadge(benchmark::State& state) {
  auto& w = window();
  drawEach(state, w.files_, w.error_);
  if (w.error_.empty()) {
    char* emblems = harness_file_emblems(w.files_[1]);
    if (std::string(emblems) != "emblem-velmora-ready") state.SkipWithError("the cached badge was not drawn");
    g_free(emblems);
  }
}
BENCHMARK(BM_InfoProviderCachedBadge);

void BM_InfoProviderOutsideWatchedDirectories(benchmark::State& state) {
  auto& w = window();
  drawEach(state, w.outside_, w.error_);
}
BENCHMARK(BM_InfoProviderOutsideWatchedDirectories);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
