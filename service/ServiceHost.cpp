#include "service/ServiceHost.h"

#include "platform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/AppGroupContainer.h"
#include "platform/Logger.h"
#include "platform/ServiceManagerNotice.h"
#include "platform/SocketActivation.h"
#include "platform/UUID.h"
#include "service/ServiceFailure.h"
#include "service/HandOverChannel.h"
#include "service/StateKeeper.h"

#ifndef VELMORA_APP_GROUP_IDENTIFIER
#error "VELMORA_APP_GROUP_IDENTIFIER must name the build's app group"
#endif

namespace velmora::service {

namespace {

// Counted without the terminating zero; with it, 104 bytes fit into Linux's 108-byte sun_path.
constexpr size_t kMaximumSocketPath = 103;

// An `error` of 0 means that no system error applies, and the message then ends after `what`.
[[noreturn]] void startFailure(const std::string& what, int error = 0) {
  std::string message = what;
  if (error != 0) message += ": " + std::string(std::strerror(error));
  throw std::runtime_error(message);
}

constexpr size_t kTokenDigits = 64;
constexpr size_t kSocketIdDigits = 16;

std::string hex(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(raw.size() * 2);
  for (char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  fillRandomBytes(raw.data(), raw.size());
  return hex(raw);
}

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes `contents` to `directory`/`name` with mode 0600 through a temporary file and a
// rename, so the name only ever holds a complete document.
void writeAtomically(const std::string& directory, const std::string& name, const std::string& contents) {
  AtomicFile::write(directory + "/" + name, contents, 0600, /*createFolders=*/false);
}

void makeDirectories(const std::string& path) {
  if (path.empty() || path[0] != '/') startFailure("the container path must be absolute: " + path);
  AtomicFile::makeFolders(path);
}

bool isServiceSocketName(const char* name) {
  return name[0] == 'b' && std::strlen(name) == 1 + kSocketIdDigits && isLowerHex(name + 1);
}

// The kept token in `directory`/token, when it may be trusted: a regular file of this user
// that nobody else can read or write, holding a token and at most a newline.
std::optional<std::string> readKeptToken(const std::string& directory) {
  const std::string path = directory + "/token";
  // O_NONBLOCK: a FIFO planted under that name must not hold the start up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text(kTokenDigits + 2, '\0');
  ssize_t count = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 07777) == 0600) {
    count = ::read(fd, text.data(), text.size());
  }
  ::close(fd);
  if (count < 0) return std::nullopt;
  text.resize(static_cast<size_t>(count));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() != kTokenDigits || !isLowerHex(text)) return std::nullopt;
  return text;
}

// The paths of the Unix sockets listening in this network namespace. Sockets that systemd
// listens on for a service not yet started are among them: a probing connection would
// start that service.
std::set<std::string> listeningSocketPaths() {
  std::set<std::string> paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode;
    if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) continue;
    // __SO_ACCEPTCON (0x10000) marks a listening socket.
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0) continue;
    std::string path;
    std::getline(fields >> std::ws, path);
    if (!path.empty() && path[0] == '/') paths.insert(path);
  }
  return paths;
}

// Whether a connection to the socket at `path` is refused: nobody listens there.
bool refusesConnections(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

std::string ServiceHost::socketId(const std::string& root) {
  char canonical[PATH_MAX];
  if (::realpath(root.c_str(), canonical) == nullptr) startFailure("cannot resolve " + root, errno);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(canonical, std::strlen(canonical), digest, &length, EVP_sha256(), nullptr) != 1) {
    startFailure("cannot hash the path " + std::string(canonical));
  }
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length)).substr(0, kSocketIdDigits);
}

std::optional<int> ServiceHost::activatedSocket() {
  std::optional<std::string> passedCount;
  const std::optional<int> fd = SocketActivation::passedSocket(passedCount);
  if (passedCount) {
    startFailure("socket activation passed LISTEN_FDS=" + *passedCount + "; the service takes exactly one socket");
  }
  return fd;
}

void ServiceHost::removeStaleSockets(const std::string& container) {
  DIR* directory = ::opendir(container.c_str());
  if (directory == nullptr) return;
  const time_t now = ::time(nullptr);
  const std::set<std::string> listening = listeningSocketPaths();
  while (const dirent* entry = ::readdir(directory)) {
    if (!isServiceSocketName(entry->d_name)) continue;
    const std::string path = container + "/" + entry->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) continue;
    // A service binds its socket a moment before it listens: a young socket may be one
    // that is starting, and is left alone.
    if (now - st.st_mtime < kStaleSocketAge.count()) continue;
    // A socket seen listening is alive; the others are probed, which also finds one bound
    // under another name of the container or in another network namespace.
    if (listening.count(path) == 0 && refusesConnections(path)) ::unlink(path.c_str());
  }
  ::closedir(directory);
}

ServiceHost::ServiceHost(ServiceOptions options) : options_(std::move(options)) {}

ServiceHost::~ServiceHost() { stop(); }

std::optional<std::string> ServiceHost::defaultContainer() {
  auto url = AppGroupContainer::containerURL(VELMORA_APP_GROUP_IDENTIFIER);
  if (!url) return std::nullopt;
  std::string path = url->path();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ServiceHost::prepareContainer() const {
  std::string path;
  if (options_.container) {
    path = *options_.container;
  } else if (auto fallback = defaultContainer()) {
    path = *fallback;
  } else {
    startFailure("no app-group container location: set XDG_RUNTIME_DIR or HOME, or pass --container");
  }
  makeDirectories(path);
  struct stat st {};
  // lstat() does not follow a symbolic link in the last component, so a link to a suitable
  // directory is refused.
  if (::lstat(path.c_str(), &st) != 0) startFailure("cannot inspect the container " + path, errno);
  // The mask includes the setuid, setgid and sticky bits: 02700 is refused just as 0755 is. An
  // existing directory is never adjusted.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0700) {
    startFailure("the container " + path + " must be a directory of the current user with mode 0700");
  }
  char canonical[PATH_MAX];
  // Links in earlier components are resolved here, so the length check in `bindSocket` and the
  // published socket path both use the canonical form.
  if (::realpath(path.c_str(), canonical) == nullptr) startFailure("cannot resolve the container " + path, errno);
  return canonical;
}

bool ServiceHost::socketIsServed(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return true;  // in the way: never touched
  return !refusesConnections(path);
}

int ServiceHost::bindSocket(const std::string& container) {
  if (container.size() + 18 > kMaximumSocketPath) {
    startFailure("the container path " + container + " is too long for a socket inside it");
  }
  // The folder's own name, the same at every start, so that a restarted service is found
  // where the mounts look for it.
  const std::string path = activationSocketPath(container);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
      startFailure(path + " is in the way: it is not a socket of this user");
    }
    if (!refusesConnections(path)) {
      startFailure("another service serves " + options_.root + " at " + path +
                   "; stop it, or take over from it with --replace");
    }
    // Left by a service that was killed: nobody listens there any more.
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) startFailure("cannot create a socket", errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind() creates the file with the umask applied; 0177 makes it 0600 from the start.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::umask(previous);
  if (bound != 0) {
    ::close(fd);
    if (error == EADDRINUSE) startFailure("another service started serving " + options_.root + " at " + path);
    startFailure("cannot bind " + path, error);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    startFailure("cannot listen on " + path, saved);
  }
  socketPath_ = path;
  return fd;
}

std::string ServiceHost::activationSocketPath(const std::string& container) const {
  return container + "/b" + socketId(options_.root);
}

int ServiceHost::takeActivatedSocket(const std::string& container) {
  const int fd = *options_.listenFd;
  const std::optional<std::string> passedPath = SocketActivation::listeningUnixPath(fd);
  if (!passedPath || passedPath->empty()) {
    startFailure("socket activation passed a descriptor that is not a listening Unix stream socket with a path");
  }
  const std::string& bound = *passedPath;
  const std::string expected = activationSocketPath(container);
  // The socket unit may name the runtime folder through links: compare where they lead.
  char canonical[PATH_MAX];
  if (::realpath(bound.c_str(), canonical) == nullptr || expected != canonical) {
    startFailure("the activated socket " + bound + " is not " + expected + ", the socket of " + options_.root +
                 ": the socket unit's instance must be what velmora-service --socket-id prints for it");
  }
  if (!SocketActivation::prepare(fd)) startFailure("cannot prepare the activated socket", errno);
  socketPath_ = expected;
  ownsSocket_ = false;
  return fd;
}

std::string ServiceHost::token() const {
  if (!options_.keepToken) return randomHex(kTokenDigits / 2);
  if (auto kept = readKeptToken(options_.resource)) return *kept;
  const std::string fresh = randomHex(kTokenDigits / 2);
  writeAtomically(options_.resource, "token", fresh + "\n");
  return fresh;
}

void ServiceHost::writeConnectionDocument(const std::string& token) const {
  const nlohmann::json document{{"version", 1}, {"socket", socketPath_}, {"token", token}};
  writeAtomically(options_.resource, "connection.json", document.dump() + "\n");
}

void ServiceHost::start() {
  struct stat st {};
  if (::stat(options_.resource.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    startFailure("the resource " + options_.resource + " is not a directory");
  }
  // Modes asked for by the module (creations) are applied exactly; the service's own files
  // all name their modes explicitly.
  ::umask(0);
  if (options_.publishOnly) {
    const std::string path = activationSocketPath(prepareContainer());
    struct stat socketStat {};
    if (::lstat(path.c_str(), &socketStat) != 0 || !S_ISSOCK(socketStat.st_mode)) {
      startFailure("no socket at " + path + ", the socket of " + options_.root +
                   ": the socket unit's instance must be what velmora-service --socket-id prints for it");
    }
    socketPath_ = path;
    writeConnectionDocument(token());
    return;
  }
  if (options_.makeTree) {
    service_ = options_.makeTree();
  } else {
    try {
      service_ = std::make_unique<FileService>(
          options_.root, options_.descriptorCacheSize.value_or(FileService::defaultDescriptorCacheSize()));
    } catch (const ServiceFailure&) {
      startFailure("cannot serve " + options_.root + ": it must be a directory that can be opened");
    }
  }
  const std::string container = prepareContainer();
  // Services that were killed leave their sockets behind; nobody else cleans the container.
  removeStaleSockets(container);
  std::map<ClientId, pid_t> clients;
  std::string secret;
  if (options_.replace && !options_.listenFd) {
    const int taken = takeOver(container, clients, secret);
    if (taken >= 0) {
      listenFd_ = taken;
      keeper_ = std::make_unique<StateKeeper>(*service_, options_.resource);
      keeper_->start();
      if (options_.beforeServing) options_.beforeServing();
      startServer(taken, clients);
      writeConnectionDocument(secret);
      listenForHandOver();
      return;
    }
  }
  const int listenFd = options_.listenFd ? takeActivatedSocket(container) : bindSocket(container);
  try {
    // A kept token means an earlier process may have served mounts that still hold its
    // numbers and handles.
    const bool earlierProcessServed = readKeptToken(options_.resource).has_value();
    secret = token();
    keeper_ = std::make_unique<StateKeeper>(*service_, options_.resource);
    if (auto refusal = keeper_->restore(earlierProcessServed)) notices_.push_back(*refusal);
    keeper_->start();
    if (options_.beforeServing) options_.beforeServing();
  } catch (...) {
    if (ownsSocket_) ::unlink(socketPath_.c_str());
    ::close(listenFd);
    throw;
  }
  secret_ = secret;
  listenFd_ = listenFd;
  startServer(listenFd, clients);
  try {
    writeConnectionDocument(secret);
  } catch (...) {
    server_->stop();
    if (ownsSocket_) ::unlink(socketPath_.c_str());
    throw;
  }
  listenForHandOver();
}

void ServiceHost::startServer(int listenFd, const std::map<ClientId, pid_t>& clients) {
  // Each server owns a duplicate, so the socket outlives a server stopped for a hand-over;
  // it is shared: stopping never shuts it down, and clients that connect meanwhile wait in
  // its queue for the server that takes over.
  const int duplicate = ::fcntl(listenFd, F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) startFailure("cannot duplicate the listening socket", errno);
  server_ = std::make_unique<FileServer>(*service_, secret_, options_.timing);
  server_->clients().adopt(clients);
  server_->start(duplicate, /*shared=*/true);
}

int ServiceHost::takeOver(const std::string& container, std::map<ClientId, pid_t>& clients, std::string& secret) {
  const std::string servicePath = activationSocketPath(container);
  const std::string channel = HandOverChannel::pathFor(servicePath);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) startFailure("cannot create a socket", errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, channel.c_str(), channel.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    // Nobody to take over from: start as usual (which refuses a service that answers
    // without a channel).
    if (error == ENOENT || error == ECONNREFUSED) return -1;
    startFailure("cannot reach the running service at " + channel, error);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  HandOverChannel::Message message;
  try {
    if (!HandOverChannel::peerIsSameUser(fd)) throw std::runtime_error("the running service is another user's");
    const auto kept = readKeptToken(options_.resource);
    if (!kept) throw std::runtime_error("the resource holds no kept token");
    HandOverChannel::sendLine(fd, "take", deadline);
    message = HandOverChannel::receive(fd, deadline);
  } catch (const std::exception& error) {
    ::close(fd);
    startFailure(std::string("cannot take over from the running service: ") + error.what());
  }
  int listenFd = -1;
  try {
    if (message.descriptors.empty()) throw std::runtime_error("it passed no listening socket");
    listenFd = message.descriptors.front();
    message.descriptors.erase(message.descriptors.begin());
    const auto bound = SocketActivation::listeningUnixPath(listenFd);
    if (!bound || *bound != servicePath) throw std::runtime_error("it passed another socket than " + servicePath);
    for (const auto& pair : message.header.at("clients")) {
      clients[pair.at(0).get<ClientId>()] = pair.at(1).get<pid_t>();
    }
    requestsBefore_ = message.header.at("requests").get<uint64_t>();
    service_->takeOver(StateKeeper::unframe(message.state), std::move(message.descriptors));
    message.descriptors.clear();
  } catch (const std::exception& error) {
    for (int passed : message.descriptors) ::close(passed);
    if (listenFd >= 0) ::close(listenFd);
    try {
      HandOverChannel::sendLine(fd, std::string("refused: ") + error.what(), deadline);
    } catch (const std::exception&) {
    }
    ::close(fd);
    startFailure(std::string("refused to take over from the running service, which goes on serving: ") +
                 error.what());
  }
  secret = *readKeptToken(options_.resource);
  secret_ = secret;
  socketPath_ = servicePath;
  ownsSocket_ = !message.header.value("activated", false);
  // Under a service manager this process becomes the unit's main process before the old one
  // is told to exit: the manager reads this notice before it learns of the old one's exit,
  // so it never takes the unit for stopped and kills the process that serves.
  ServiceManagerNotice::send("MAINPID=" + std::to_string(::getpid()));
  // The old process exits once it reads this; requests already queued are ours.
  try {
    HandOverChannel::sendLine(fd, "taken", deadline);
  } catch (const std::exception&) {
  }
  ::close(fd);
  return listenFd;
}

void ServiceHost::listenForHandOver() {
  const std::string channel = HandOverChannel::pathFor(socketPath_);
  ::unlink(channel.c_str());  // the process handing over to this one leaves its own
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, channel.c_str(), channel.size() + 1);
  const mode_t previous = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;  // serving goes on; only --replace will not find this process
  }
  channelFd_ = fd;
  channelThread_ = std::thread([this] {
    while (!channelStopping_) {
      pollfd poller{channelFd_, POLLIN, 0};
      if (::poll(&poller, 1, 100) <= 0) continue;
      const int connection = ::accept4(channelFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handOverTo(connection);
      ::close(connection);
      if (handedOver_) return;
    }
  });
}

void ServiceHost::handOverTo(int connection) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::map<ClientId, pid_t> clients;
  try {
    // Only this user's processes may take the service's socket and files.
    if (!HandOverChannel::peerIsSameUser(connection)) {
      HandOverChannel::sendLine(connection, "refused: another user", deadline);
      return;
    }
    if (HandOverChannel::receiveLine(connection, deadline) != "take") return;
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(serverMutex_);
  if (stopped_ || !server_) return;
  // No request runs from here on: they wait in the socket's queue.
  server_->stop();
  clients = server_->clients().watched();
  requestsBefore_ += server_->requestsServed();
  std::string reason;
  try {
    auto handOver = service_->handOver();
    if (!handOver) throw std::runtime_error("this tree cannot hand over");
    HandOverChannel::Message message;
    // A socket systemd passed stays systemd's: the new process must not remove it either.
    message.header = {{"clients", nlohmann::json::array()}, {"requests", requestsBefore_}, {"activated", !ownsSocket_}};
    for (const auto& [id, pid] : clients) message.header["clients"].push_back({id, pid});
    message.state = StateKeeper::frame(handOver->state);
    if (options_.damageHandOverForTest) message.state[message.state.size() / 2] ^= 0x20;
    message.descriptors.push_back(listenFd_);
    message.descriptors.insert(message.descriptors.end(), handOver->descriptors.begin(), handOver->descriptors.end());
    HandOverChannel::send(connection, message, deadline);
    const std::string answer = HandOverChannel::receiveLine(connection, deadline);
    if (answer == "taken") {
      handedOver_ = true;
      if (keeper_) keeper_->stop(/*save=*/false);  // the new process keeps it from now on
      // The owner thread ends the process, as for SIGTERM.
      ::kill(::getpid(), SIGTERM);
      return;
    }
    reason = answer;
  } catch (const std::exception& error) {
    reason = error.what();
  }
  Logger("com.corvantix.velmora.service", "HandOver")
      .error(Logger::render("Hand-over failed (%{public}s): serving on", reason.c_str()));
  std::cerr << "velmora-service: the hand-over failed (" << reason << "); serving on" << std::endl;
  startServer(listenFd_, clients);
}

bool ServiceHost::stop() {
  channelStopping_ = true;
  if (channelThread_.joinable()) channelThread_.join();
  std::lock_guard lock(serverMutex_);
  if (stopped_ || !server_) return true;
  stopped_ = true;
  if (channelFd_ >= 0) ::close(channelFd_);
  // Handed over: the socket, the channel, the state and the report are the new process's.
  if (handedOver_) {
    ::close(listenFd_);
    return true;
  }
  if (channelFd_ >= 0) ::unlink(HandOverChannel::pathFor(socketPath_).c_str());
  const bool clean = server_->stop();
  // The activated socket stays with systemd, which listens on it for the next start.
  if (ownsSocket_) ::unlink(socketPath_.c_str());
  if (listenFd_ >= 0) ::close(listenFd_);
  if (keeper_) keeper_->stop();
  writeReport();
  return clean;
}

void ServiceHost::writeReport() const {
  if (!options_.report || !service_) return;
  const NodeAccounting accounting = service_->accounting();
  const nlohmann::json report{{"lookup_references", accounting.lookupReferences},
                              {"handles", accounting.handles},
                              {"directory_handles", accounting.directoryHandles},
                              {"requests", requestsBefore_ + (server_ ? server_->requestsServed() : 0)}};
  std::string path = *options_.report;
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  writeAtomically(directory, name, report.dump() + "\n");
}

}  // namespace velmora::service
