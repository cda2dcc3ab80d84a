// ServedDirectory: velmora-service serving a fresh directory, with its resource directory
// and its app-group container under a private XDG_RUNTIME_DIR, as the tests that load the
// module against the real service need it. Every wait is bounded; the destructor stops a
// service still running and restores XDG_RUNTIME_DIR.
//
// Not thread-safe: one test thread owns it.
//
//   ServedDirectory served;
//   ASSERT_TRUE(served.start());
//   ... load served.resource() through VelmoraFileSystem ...
//   nlohmann::json report = served.stop();  // the service's accounting at exit
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {

class ServedDirectory {
 public:
  ServedDirectory() {
    using namespace std::chrono_literals;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = old;
    setenv("XDG_RUNTIME_DIR", directory_.path().c_str(), 1);
    ::mkdir(directory_.file("velmora").c_str(), 0700);
    ::mkdir(root().c_str(), 0755);
    ::mkdir(resource().c_str(), 0755);
    ::mkdir(scratch().c_str(), 0755);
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
  ServedDirectory(const ServedDirectory&) = delete;
  ServedDirectory& operator=(const ServedDirectory&) = delete;

  // The served tree (holding "hello.txt" at first).
  std::string root() const { return directory_.file("root"); }
  std::string resource() const { return directory_.file("res"); }
  // An empty directory beside the served one, for work to compare with.
  std::string scratch() const { return directory_.file("scratch"); }
  std::string container() const { return directory_.file("velmora/" VELMORA_APP_GROUP_IDENTIFIER); }
  std::string reportPath() const { return directory_.file("report.json"); }

  // Starts the service and waits (bounded) for its "ready" line.
  ::testing::AssertionResult start() {
    using namespace std::chrono_literals;
    try {
      service_ = std::make_unique<LaunchedService>(std::vector<std::string>{
          VELMORA_BINARY_DIR "/service/velmora-service", "--root", root(), "--resource", resource(), "--container",
          container(), "--report", reportPath()}, std::string(), 30s);
    } catch (const std::runtime_error& error) {
      return ::testing::AssertionFailure() << error.what();
    }
    return ::testing::AssertionSuccess();
  }

  // SIGTERM and a bounded wait for the exit; the report as JSON (null when missing).
  nlohmann::json stop() {
    using namespace std::chrono_literals;
    if (!service_) return nullptr;
    service_->terminate(30s);
    service_.reset();
    std::ifstream in(reportPath());
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

  // The service dies at once, answering nothing more and writing no report.
  bool kill() {
    using namespace std::chrono_literals;
    if (!service_ || !service_->sendSignal(SIGKILL)) return false;
    service_->terminate(30s);  // reaps the child
    service_.reset();
    return true;
  }

 private:
  TemporaryDirectory directory_;
  std::unique_ptr<LaunchedService> service_;
  std::optional<std::string> savedRuntime_;
};

}  // namespace velmora::testing
