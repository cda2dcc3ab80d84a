/*
 * Runs the service binary as a child process for a test and talks to it in two ways: through a
 * bridge client, and through hand-written bytes on its Unix socket. The constructor fixes the base
 * arguments, and each start goes through launch(), which replaces the process, the token and the
 * client together. State is then observed from outside, through the report file, the standard
 * error log and /proc. Failed expectations are recorded in the running test, while a start,
 * connection or report that fails throws.
 */
#include "tests/service/ServiceProcess.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fskit/bridge/FSBridgeConfiguration.h"
#include "platform/URL.h"

namespace velmora::testing {

namespace {

// An upper bound, not a delay: the loops here leave as soon as their condition holds, so the full
// minute passes only when something hangs.
constexpr auto kGenerous = std::chrono::seconds(60);

// A file that cannot be opened gives an empty string, so an error message can be built even when
// no log was created.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> extraArguments, std::vector<std::string> launcher) {
  ::mkdir(root().c_str(), 0755);
  ::mkdir(resource().c_str(), 0755);
  // Only these base arguments are kept. The extra ones go to a single launch, so a restart or a
  // failingStart() must be given them again.
  arguments_ = {VELMORA_BINARY_DIR "/service/velmora-service",
                "--root", root(), "--resource", resource(), "--container", container(),
                "--report", directory_.file("report.json")};
  // The launcher goes in front: {"sh", "-c", script} gives sh, -c, script, the binary, --root and
  // so on.
  arguments_.insert(arguments_.begin(), launcher.begin(), launcher.end());
  launch(std::move(extraArguments));
}

void ServiceProcess::crashAndRestart(std::vector<std::string> extra, const std::function<void()>& whileDown) {
  service_->sendSignal(SIGKILL);
  // The wait comes before whileDown so that the callback can change files the service would
  // otherwise still be using.
  service_->waitForExit(std::chrono::seconds(10));
  if (client_) client_->close();
  if (whileDown) whileDown();
  launch(std::move(extra));
}

// Expects the LaunchedService constructor to throw; that exception is the good outcome and is
// swallowed. The separate log keeps the running service's stderr.log intact.
std::string ServiceProcess::failingStart(std::vector<std::string> extra) {
  std::vector<std::string> arguments = arguments_;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const std::string errorLog = directory_.file("failing.log");
  try {
    LaunchedService other(std::move(arguments), errorLog, std::chrono::seconds(30));
    ADD_FAILURE() << "the other service started: " << other.readyLine();
  } catch (const std::runtime_error&) {
  }
  return readAll(errorLog);
}

void ServiceProcess::launch(std::vector<std::string> extra) {
  std::vector<std::string> arguments = arguments_;
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const std::string errorLog = directory_.file("stderr.log");
  try {
    service_ = std::make_unique<LaunchedService>(std::move(arguments), errorLog, kGenerous);
  } catch (const std::runtime_error& error) {
    // The log is added because the exception alone would not show what the service itself printed.
    throw std::runtime_error(error.what() + readAll(errorLog));
  }
  // Read after the start has succeeded, and again on each launch, so token and client follow the
  // document of the current process.
  const auto configuration =
      FSBridgeConfiguration::load(URL::fileURL(resource() + "/connection.json"), std::nullopt);
  token_ = configuration.token();
  client_ = std::make_shared<FSBridgeClient>(configuration);
}

// Members are destroyed in reverse order of declaration, so service_ goes before directory_, in
// which the service works.
ServiceProcess::~ServiceProcess() {
  if (client_) client_->close();
}

FSBridgeResponse ServiceProcess::call(const FSBridgeRequest& request) {
  return client_->request(request, FSBridgeClient::kMaximumMetadataResponse, 120);
}

int ServiceProcess::errorOf(const FSBridgeRequest& request) {
  try {
    call(request);
  } catch (const FSBridgeError& error) {
    EXPECT_EQ(error.errorCase(), FSBridgeError::Case::filesystem) << debugName(error);
    // An error without a number becomes -1, which matches no errno a test would compare with.
    return error.errorNumber().value_or(-1);
  }
  ADD_FAILURE() << "op " << request.op << " succeeded";
  return 0;
}

int connectTo(const std::string& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is held back, so the copied path stays terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the test
    // program. A partial send is continued: if 4 of 10 bytes go out, the next round sends the
    // other 6.
    const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(count));
  }
}

std::string receiveAll(int fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Short waits let the deadline be checked even when the service stays silent.
    if (::poll(&entry, 1, 100) <= 0) continue;
    char chunk[65536];
    const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) break;
    received.append(chunk, static_cast<size_t>(count));
  }
  return received;
}

RawAnswer ServiceProcess::raw(const std::string& bytes) {
  RawAnswer answer;
  const int fd = connectTo(socketPath());
  if (fd < 0) throw std::runtime_error("connect failed");
  sendBytes(fd, bytes);
  const std::string received = receiveAll(fd);
  ::close(fd);
  const size_t headEnd = received.find("\r\n\r\n");
  // A head cut off before its blank line also counts as no answer, and the partial bytes are
  // dropped.
  if (received.empty() || headEnd == std::string::npos) {
    answer.closedWithoutAnswer = true;
    return answer;
  }
  answer.head = received.substr(0, headEnd);
  answer.body = received.substr(headEnd + 4);
  // In "HTTP/1.1 200 OK" the version and the space fill positions 0 to 8, so the three digits
  // start at 9.
  answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

namespace {

ServiceReport parseReport(const std::string& text) {
  const auto report = nlohmann::json::parse(text);
  // The values are positional and must follow the field order of ServiceReport; at() throws when a
  // key is missing.
  return ServiceReport{report.at("lookup_references").get<uint64_t>(), report.at("handles").get<uint64_t>(),
                       report.at("directory_handles").get<uint64_t>(), report.at("requests").get<uint64_t>()};
}

}  // namespace

ServiceReport ServiceProcess::report() {
  // The service writes the report through a rename: once the name is back, it is whole.
  const std::string path = directory_.file("report.json");
  ::unlink(path.c_str());
  // Signalling before the unlink could delete the fresh report and leave the loop below waiting
  // for nothing.
  if (!service_->sendSignal(SIGUSR1)) throw std::runtime_error("the service is gone");
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no report written");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return parseReport(readAll(path));
}

ServiceReport ServiceProcess::stop() {
  client_->close();
  const int status = service_->terminate(kGenerous);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << stderrText();
  // No polling is needed as in report(), since the process has already been waited for.
  return parseReport(readAll(directory_.file("report.json")));
}

size_t ServiceProcess::openDescriptors(int below) const {
  DIR* directory = ::opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
  if (directory == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(directory)) {
    // Skips "." and ".."; the other names are descriptor numbers. With below = 64, entries 0, 1, 2
    // and 70 count as 3.
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) < below) ++count;
  }
  ::closedir(directory);
  return count;
}

std::string ServiceProcess::stderrText() const { return readAll(directory_.file("stderr.log")); }

FSBridgeRequest lookupRequest(uint64_t parent, const std::string& name) { return nameRequest("lookup", parent, name); }

FSBridgeRequest inodeRequest(const std::string& op, uint64_t inode) {
  FSBridgeRequest request(op);
  request.inode = inode;
  return request;
}

FSBridgeRequest handleRequest(const std::string& op, uint64_t inode, uint64_t handle) {
  FSBridgeRequest request(op);
  request.inode = inode;
  request.handle = handle;
  return request;
}

FSBridgeRequest nameRequest(const std::string& op, uint64_t parent, const std::string& name) {
  FSBridgeRequest request(op);
  request.parent = parent;
  request.name = name;
  return request;
}

FSBridgeRequest forgetRequest(uint64_t inode, uint64_t n) {
  FSBridgeRequest request("forget");
  request.inode = inode;
  request.n = n;
  return request;
}

size_t deletedFilesHeld(pid_t pid) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    // Linux appends " (deleted)" to the link target of a removed file. A descriptor closed since
    // the listing sets the error code and is skipped instead of throwing.
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find(" (deleted)") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace velmora::testing
