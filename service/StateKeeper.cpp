/*
 * Keeps the state of a served tree in one file, so that a restarted process can go on with it. A
 * writer thread compares the tree's version with the last one saved and, when they differ, frames
 * the state with its length and SHA-256 and swaps the file in by a rename. At start-up, restore()
 * checks owner, mode, size and checksum before the tree sees a byte; a refused file makes the tree
 * start clear of the lost state. Saves run on the writer thread and, after it is joined, on the
 * thread that calls stop(), so the save bookkeeping needs no lock.
 */
#include "service/StateKeeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "platform/Logger.h"
#include "platform/UUID.h"

namespace velmora::service {

namespace {

const Logger& stateLog() {
  static const Logger log("com.corvantix.velmora.service", "State");
  return log;
}

constexpr std::string_view kHeading = "velmora-state 1\n";
// Far above any table the service keeps (a million remembered objects is about 100 MB).
constexpr off_t kMaximumStateBytes = off_t{1} << 30;

// Writes the high half of each byte first, so 0x0A becomes "0a" and the 32 bytes make the 64
// digits unframe() insists on.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute a checksum");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0xF]);
  }
  return text;
}

// A write may take only part of the bytes, so the rest is offered again until none is left.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

// Replaces `directory`/`name` with `contents` (0600): a temporary file, synced, renamed.
// Returns 0 or the errno of what failed.
int replaceFile(const std::string& directory, const std::string& name, const std::string& contents) {
  std::string suffix(8, '\0');
  fillRandomBytes(suffix.data(), suffix.size());
  std::string temporary = "." + name + ".";
  for (char c : suffix) temporary += "0123456789abcdef"[static_cast<unsigned char>(c) & 0xF];
  temporary += ".tmp";
  const int dirFd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return errno;
  // O_EXCL makes an existing file of that name an error, so nothing already there is overwritten.
  const int fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int saved = errno;
    ::close(dirFd);
    return saved;
  }
  int error = 0;
  // A write that returns 0 need not set errno, and an error of 0 would count as success here.
  if (!writeAll(fd, contents)) error = errno != 0 ? errno : EIO;
  // The umask may have taken bits from the mode given to openat, and restore() accepts exactly
  // 0600.
  if (error == 0 && ::fchmod(fd, 0600) != 0) error = errno;
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) error = errno;
  if (error != 0) ::unlinkat(dirFd, temporary.c_str(), 0);
  ::close(dirFd);
  return error;
}

}  // namespace

// The state "abc" becomes the heading, then "3 " with 64 hex digits and a newline, then "abc".
std::string StateKeeper::frame(const std::string& state) {
  std::string contents(kHeading);
  contents += std::to_string(state.size()) + " " + sha256(state) + "\n";
  contents += state;
  return contents;
}

std::string StateKeeper::unframe(const std::string& contents) {
  if (contents.compare(0, kHeading.size(), kHeading) != 0) throw std::runtime_error("it is not a state file");
  const size_t end = contents.find('\n', kHeading.size());
  if (end == std::string::npos) throw std::runtime_error("it has no checksum");
  const std::string line = contents.substr(kHeading.size(), end - kHeading.size());
  const size_t space = line.find(' ');
  if (space == std::string::npos || space == 0 || line.size() - space - 1 != 64) {
    throw std::runtime_error("its checksum line is malformed");
  }
  uint64_t length = 0;
  for (size_t i = 0; i < space; ++i) {
    // The bound leaves room for one more digit: at most 1844674407370955160 times 10 plus 9 still
    // fits 64 bits.
    if (line[i] < '0' || line[i] > '9' || length > (UINT64_MAX - 9) / 10) {
      throw std::runtime_error("its length is malformed");
    }
    length = length * 10 + static_cast<uint64_t>(line[i] - '0');
  }
  std::string state = contents.substr(end + 1);
  if (state.size() != length) throw std::runtime_error("it is cut short or too long");
  if (sha256(state) != line.substr(space + 1)) throw std::runtime_error("its checksum does not match");
  return state;
}

StateKeeper::StateKeeper(ServedTree& tree, std::string directory) : tree_(tree), directory_(std::move(directory)) {}

StateKeeper::~StateKeeper() { stop(false); }

// Returns a notice for the user only when a file was there and was refused. A missing file is no
// refusal, but if an earlier process served, its numbers may still be in use.
std::optional<std::string> StateKeeper::restore(bool earlierProcessServed) {
  const std::string path = directory_ + "/" + kFileName;
  // O_NOFOLLOW turns a symbolic link into an error, and O_NONBLOCK keeps a FIFO at this path from
  // blocking the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (earlierProcessServed) tree_.startClearOfLostState();
    return std::nullopt;
  }
  std::string refusal;
  if (fd < 0) {
    refusal = std::strerror(errno);
  } else {
    struct stat st {};
    std::string contents;
    // Checked on the open descriptor, so the file examined is the file read.
    if (::fstat(fd, &st) != 0) {
      refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 07777) != 0600) {
      refusal = "it must be a regular file of this user with mode 0600";
    } else if (st.st_size > kMaximumStateBytes) {
      refusal = "it is too large";
    } else {
      contents.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < contents.size()) {
        const ssize_t count = ::read(fd, contents.data() + done, contents.size() - done);
        if (count < 0 && errno == EINTR) continue;
        // A file that shrank since fstat ends the loop early and is refused below.
        if (count <= 0) break;
        done += static_cast<size_t>(count);
      }
      if (done != contents.size()) refusal = "it could not be read whole";
    }
    ::close(fd);
    if (refusal.empty()) {
      try {
        tree_.restoreState(unframe(contents));
        return std::nullopt;
      } catch (const std::exception& error) {
        refusal = error.what();
      }
    }
  }
  tree_.startClearOfLostState();
  return "the kept state " + path + " is refused (" + refusal +
         "): serving with new numbers; files open before answer errors and are opened anew";
}

void StateKeeper::start() {
  std::lock_guard lock(mutex_);
  if (writer_.joinable()) return;
  stopping_ = false;
  writer_ = std::thread(&StateKeeper::run, this);
}

bool StateKeeper::stop(bool save) {
  {
    // The lock is released before the join, because run() needs it to see the flag and finish.
    std::lock_guard lock(mutex_);
    if (!writer_.joinable()) return true;
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  return save ? saveIfChanged() : true;
}

void StateKeeper::run() {
  std::unique_lock lock(mutex_);
  auto pause = kInterval;
  while (!stopping_) {
    // The predicate is tested before waiting too, so a stop requested during a save is not missed.
    wake_.wait_for(lock, pause, [this] { return stopping_; });
    if (stopping_) break;
    // Saving without the lock lets stop() set its flag meanwhile.
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    saveIfChanged();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Saving takes at most about a fifth of the time: after a save of 3 s the pause is at least 12
    // s.
    pause = std::max(kInterval, 4 * took);
    lock.lock();
  }
}

bool StateKeeper::saveIfChanged() {
  // Read before the state is taken, so a change made meanwhile leaves the versions different and
  // is saved next time.
  const uint64_t version = tree_.stateVersion();
  if (version == savedVersion_) return true;
  int error = 0;
  try {
    error = replaceFile(directory_, kFileName, frame(tree_.keptState()));
  } catch (const std::exception&) {
    // An exception leaving the writer thread would end the process, so any failure here becomes an
    // error number.
    error = ENOMEM;
  }
  if (error != 0) {
    // An old state would be restored as if it were current; without one the next process
    // keeps clear of every number instead.
    ::unlink((directory_ + "/" + kFileName).c_str());
    // Logged once per run of failures; a successful save arms it again.
    if (!failureLogged_) {
      stateLog().error(Logger::render("Cannot keep the node table in %{public}s (errno %{public}d): after a "
                                      "restart, files open and folders entered before answer errors",
                                      directory_.c_str(), error));
      failureLogged_ = true;
    }
    // savedVersion_ stays as it was, so the next round tries again.
    return false;
  }
  failureLogged_ = false;
  savedVersion_ = version;
  return true;
}

}  // namespace velmora::service
