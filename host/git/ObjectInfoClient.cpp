/*
 * Asks a remote for object sizes and checks its answer. sizes() parses the URL and opens a
 * channel: a TCP socket for git, or a child process running upload-pack locally or through ssh.
 * ask() then holds one conversation over it in a fixed order: advertisement, request, answer,
 * closing flush, with reads and writes held to the same deadline. An empty optional means that
 * sizes cannot be asked for there, while a broken exchange throws GitFailure, to which sizes()
 * adds what a child process left on its standard error.
 */
#include "host/git/ObjectInfoClient.h"
#include "host/git/ObjectId.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unordered_set>

#include "host/git/ChildProcess.h"
#include "host/git/GitCommand.h"
#include "host/git/GitRepository.h"
#include "host/git/PacketLineReader.h"
#include "host/git/RemoteURL.h"
#include "platform/UniqueDescriptor.h"

namespace velmora::host {

namespace {

constexpr const char* kSummary = "cannot ask the remote for sizes";
// Bounds what is kept of a child's standard error to 65536 bytes, however much it wrote.
constexpr size_t kMaximumErrorBytes = 64 * 1024;

// Takes off one newline at most. The result points into the caller's text, so the packet it came
// from must outlive it.
std::string_view withoutNewline(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parseSize(std::string_view text) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64 (18446744073709551616), so the
  // sum below cannot overflow. A 20-digit number is refused even where it would fit.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A TCP connection to host:port made before the deadline.
UniqueDescriptor connectTo(const std::string& host, const std::string& port, ObjectInfoClient::Deadline deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name = host;
  // getaddrinfo takes an IPv6 address bare: "[::1]" becomes "::1". `host` keeps its brackets for
  // the messages.
  if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
  const int failure = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
  if (failure != 0) throw GitFailure(kSummary, "cannot resolve " + host + ": " + ::gai_strerror(failure));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  std::string reason = "no address";
  for (addrinfo* address = found; address; address = address->ai_next) {
    // Non-blocking, so that connect() returns at once and the waiting is done by poll(), which the
    // deadline bounds. The socket stays non-blocking for the caller; PacketLineReader copes by
    // polling before it reads and retrying on EAGAIN.
    UniqueDescriptor fd(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), address->ai_addr, address->ai_addrlen) == 0) return UniqueDescriptor(fd.release());
    if (errno != EINPROGRESS) {
      reason = std::strerror(errno);
      continue;
    }
    pollfd waiting{fd.get(), POLLOUT, 0};
    // A poll() that times out slightly early is repeated until the deadline has really passed. The
    // deadline is shared by the addresses: a silent first one leaves less time for the next.
    while (::poll(&waiting, 1, millisecondsUntil(deadline)) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    // Stays ETIMEDOUT when poll() saw no event. An event alone does not mean success, since a
    // refused connection raises one too, so SO_ERROR decides: 0 is connected, anything else is the
    // reason to report.
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    if (waiting.revents != 0) ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0) return UniqueDescriptor(fd.release());
    reason = std::strerror(error);
  }
  throw GitFailure(kSummary, "cannot connect to " + host + ":" + port + ": " + reason);
}

// For the remote's shell, which would otherwise interpret the path. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string singleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// How git starts ssh, so that the sizes are asked as the clone and fetches are: the user's
// GIT_SSH_COMMAND, else core.sshCommand, each a shell command the arguments are appended
// to; else GIT_SSH, a program; else ssh. The options given after it are OpenSSH's.
std::vector<std::string> sshProgram(const std::string& configuredSshCommand) {
  const char* command = std::getenv("GIT_SSH_COMMAND");
  const std::string shellCommand = command && *command ? std::string(command) : configuredSshCommand;
  // The shell runs the configured text followed by "$@", so that text may carry options of its
  // own. The last element becomes $0; what the caller appends becomes $1 onward and is passed on
  // unsplit.
  if (!shellCommand.empty()) return {"/bin/sh", "-c", shellCommand + " \"$@\"", shellCommand};
  const char* program = std::getenv("GIT_SSH");
  return {program && *program ? program : "ssh"};
}

// What a descriptor holds now, at most `limit` bytes, without waiting.
std::string readAvailable(int fd, size_t limit) {
  std::string text;
  if (fd < 0) return text;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    // Ends on end of file, on an error, and when a pipe still open holds nothing more; what was
    // read so far is returned in each case.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

}  // namespace

// Gives nothing when the remote speaks another protocol version or does not advertise the command,
// and in both cases before a byte is written. Framing errors and timeouts of the reader leave as
// GitFailure; a malformed id among `oids` throws std::invalid_argument.
std::optional<ObjectInfoClient::Sizes> ObjectInfoClient::ask(int input, int output, const std::vector<std::string>& oids,
                                                             Deadline deadline) {
  PacketLineReader reader(input, deadline);
  try {
    // The capability advertisement: "version 2", then one capability a line, then a flush.
    Packet first = reader.next();
    if (first.kind != Packet::Kind::data) throw GitFailure(kSummary, "the remote's advertisement is empty");
    const std::string_view version = withoutNewline(first.data);
    if (version.starts_with("ERR ")) throw GitFailure(kSummary, "the remote refused: " + std::string(version.substr(4)));
    if (version != "version 2") return std::nullopt;  // protocol v0 or v1: no object-info there
    bool advertised = false;
    std::string objectFormat;
    for (size_t count = 0;; ++count) {
      // Up to 1000 capabilities and their flush pass. Without the limit a remote could keep this
      // loop running until the deadline.
      if (count > kMaximumCapabilities) throw GitFailure(kSummary, "the remote advertises too many capabilities");
      Packet packet = reader.next();
      if (packet.kind == Packet::Kind::flush) break;
      if (packet.kind != Packet::Kind::data) throw GitFailure(kSummary, "the remote's advertisement is malformed");
      const std::string_view capability = withoutNewline(packet.data);
      // The command may be advertised bare or with a value after "="; the value is not looked at.
      if (capability == "object-info" || capability.starts_with("object-info=")) advertised = true;
      if (capability.starts_with("object-format=")) objectFormat = capability.substr(14);
    }
    if (!advertised) return std::nullopt;

    std::string request = PacketLineReader::encode("command=object-info\n");
    // Without this line the remote takes the ids for SHA-1, the protocol's default, so another
    // advertised format has to be repeated back.
    if (!objectFormat.empty() && objectFormat != "sha1") {
      request += PacketLineReader::encode("object-format=" + objectFormat + "\n");
    }
    request += PacketLineReader::delimiter() + PacketLineReader::encode("size\n");
    // The views point into `oids`, which outlives the set. Repeated ids collapse here but are
    // still sent once for each occurrence.
    std::unordered_set<std::string_view> asked;
    for (const std::string& oid : oids) {
      // The id goes into a line of the request, so its form is checked first. Nothing has been
      // sent yet when this throws.
      if (!isObjectId(oid)) throw std::invalid_argument("not an object id: " + oid);
      asked.insert(oid);
      request += PacketLineReader::encode("oid " + oid + "\n");
    }
    request += PacketLineReader::flush();
    if (!writeAll(output, request, deadline)) throw GitFailure(kSummary, "the remote went away while asked");

    Packet header = reader.next();
    if (header.kind != Packet::Kind::data || withoutNewline(header.data) != "size") {
      throw GitFailure(kSummary, "the remote's object-info answer does not start with \"size\"");
    }
    Sizes sizes;
    for (size_t count = 0;; ++count) {
      Packet packet = reader.next();
      if (packet.kind == Packet::Kind::flush) break;
      // One line per id sent is the most that is accepted: for two ids, a third packet must be the
      // flush.
      if (packet.kind != Packet::Kind::data || count >= oids.size()) {
        throw GitFailure(kSummary, "the remote's object-info answer is malformed");
      }
      const std::string_view line = withoutNewline(packet.data);
      const size_t space = line.find(' ');
      const std::string_view oid = line.substr(0, space);
      if (!asked.contains(oid)) throw GitFailure(kSummary, "the remote answered for an object not asked about");
      // "<oid> " alone: the remote does not have it.
      const std::string_view size = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
      // An id without a size is left out of the result rather than given 0, so that callers can
      // tell an unknown object from an empty one.
      if (size.empty()) continue;
      const std::optional<uint64_t> value = parseSize(size);
      if (!value) throw GitFailure(kSummary, "the remote's object-info answer has a size that is not a number");
      sizes[std::string(oid)] = *value;
    }
    // The session ends here; a flush tells the remote there is no further command.
    writeAll(output, PacketLineReader::flush(), deadline);
    // The sizes are complete by now, so a failed write of that last flush is not reported.
    return sizes;
  } catch (const PacketLineError& error) {
    throw GitFailure(kSummary, error.what());
  }
}

std::optional<ObjectInfoClient::Sizes> ObjectInfoClient::sizes(const std::string& url,
                                                               const std::vector<std::string>& oids,
                                                               Deadline deadline,
                                                               const std::string& configuredSshCommand) {
  const RemoteURL remote = RemoteURL::parse(url);
  // Decided before the ids are looked at: https gives nothing even for an empty list, whereas the
  // other transports give an empty map without contacting the remote.
  if (remote.transport == RemoteURL::Transport::https) return std::nullopt;
  if (oids.empty()) return Sizes{};
  if (remote.transport == RemoteURL::Transport::git) {
    const std::string port = remote.port.empty() ? "9418" : remote.port;
    UniqueDescriptor socket = connectTo(remote.host, port, deadline);
    // The git daemon's opening packet: command and path, NUL, host, NUL, then after one more NUL
    // the extra parameters, each ended by a NUL. An older daemon ignores what follows the host and
    // answers in its own version, which ask() turns into nothing.
    std::string line = "git-upload-pack " + remote.path;
    line.push_back('\0');
    line += "host=" + remote.host + (remote.port.empty() ? "" : ":" + remote.port);
    line.push_back('\0');
    line.push_back('\0');
    line += "version=2";
    line.push_back('\0');
    if (!writeAll(socket.get(), PacketLineReader::encode(line), deadline)) {
      throw GitFailure(kSummary, "the remote closed the connection");
    }
    return ask(socket.get(), socket.get(), oids, deadline);
  }
  std::vector<std::string> arguments;
  if (remote.transport == RemoteURL::Transport::file) {
    arguments = GitCommand::argv({"upload-pack", "--", remote.path});
  } else {
    arguments = sshProgram(configuredSshCommand);
    // BatchMode makes ssh fail instead of asking for a password or a passphrase. SendEnv offers
    // the protocol version to the server; where the server does not accept it, the answer is in an
    // older protocol and no sizes come back.
    arguments.insert(arguments.end(), {"-o", "BatchMode=yes", "-o", "SendEnv=GIT_PROTOCOL"});
    if (!remote.port.empty()) arguments.insert(arguments.end(), {"-p", remote.port});
    // ssh takes an IPv6 address without the URL's brackets.
    std::string host = remote.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // RemoteURL::parse() refuses users and hosts that start with "-", so this argument cannot be
    // read as an option.
    arguments.push_back(remote.user.empty() ? host : remote.user + "@" + host);
    arguments.push_back("git-upload-pack " + singleQuoted(remote.path));
  }
  std::vector<std::string> environment = GitCommand::environment();
  // Read by a local upload-pack directly, and by ssh as the variable SendEnv names.
  environment.push_back("GIT_PROTOCOL=version=2");
  ChildProcess child(arguments, environment, {}, {.input = true, .output = true, .error = true});
  try {
    std::optional<Sizes> result = ask(child.output(), child.input(), oids, deadline);
    // End of input comes before the wait, since it tells the other side to exit. The wait is at
    // most five seconds and not past the deadline.
    child.closeInput();
    child.wait(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    return result;
  } catch (const GitFailure& failure) {
    // Why ssh or upload-pack gave up (a refused key, an unknown host, no such repository)
    // is on their standard error, which ends once they do.
    child.closeInput();
    child.wait(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    // Read without blocking, because a process the child started may still hold standard error
    // open after the child is gone.
    const std::string reason = GitCommand::lastLine(readAvailable(child.error(), kMaximumErrorBytes));
    // With nothing on standard error the original failure goes on unchanged.
    if (reason.empty()) throw;
    throw GitFailure(std::string(failure.what()) + ": " + reason, failure.details() + "\n" + reason);
  }
}

}  // namespace velmora::host
