/*
 * Keeps a local store of a remote repository as a partial clone: commits and trees are held, file
 * contents are fetched by object id when wanted. clone() makes the store and settle() prepares it;
 * tip() lists the default branch's tree. Contents pass through receive(), which fetches them as
 * packs, and finish(), which writes them out as files named by id and takes those packs out again.
 * checkout() turns the store into a working tree and removeWorkTree() turns it back. Git does the
 * work in child processes, and between calls the methods meet in the store's folder on disk.
 */
#include "host/git/GitRepository.h"
#include "host/git/ObjectId.h"
#include "host/RepositoryId.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <span>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "host/git/ChildProcess.h"
#include "host/git/GitCommand.h"
#include "host/git/ObjectInfoClient.h"
#include "host/git/PacketLineReader.h"
#include "host/git/RemoteURL.h"
#include "platform/UniqueDescriptor.h"

namespace velmora::host {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// For remoteURL() and hasWorkTree(), which take no deadline from their caller and read the local
// store alone.
constexpr auto kLocalBound = std::chrono::seconds(60);
// Marks a content still being written. Object ids are hexadecimal, so no finished content's name
// can begin like this.
constexpr std::string_view kTemporaryPrefix = ".tmp-";

// Takes off the line ends git prints after a value; spaces stay part of it.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  // Empty lines are dropped and a last line without "\n" counts: "a\n\nb" gives "a" and "b". Empty
  // output gives an empty list, which reasonToKeepWorkTree() relies on when it counts.
  std::vector<std::string> result;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

std::string plural(size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The pack files of a store, by name ("pack-<hash>").
std::set<std::string> packsIn(const std::string& gitDirectory) {
  std::set<std::string> packs;
  // With an error code the iterator of a missing folder is simply at its end, so such a store has
  // no packs rather than throwing.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(gitDirectory + "/objects/pack", error)) {
    const std::string name = entry.path().filename().string();
    // The 5 characters of ".pack" come off, so that finish() can put each suffix behind the same
    // base name.
    if (name.starts_with("pack-") && name.ends_with(".pack")) packs.insert(name.substr(0, name.size() - 5));
  }
  return packs;
}

// The object ids a version 2 pack index lists; nothing when it is not one.
std::optional<std::vector<std::string>> objectsOfPackIndex(const std::string& path, size_t hashBytes) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The index is an 8 byte header, a table of 256 four-byte counts (1024 bytes), then the ids.
  // Anything shorter or with another header gives nothing, and finish() then keeps the pack.
  if (bytes.size() < 8 + 1024 || bytes.compare(0, 8, std::string("\377tOc\0\0\0\2", 8)) != 0) return std::nullopt;
  // Numbers in the index are big-endian. Reading them as unsigned bytes keeps a high byte from
  // being sign-extended.
  auto word = [&](size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  // The counts are cumulative, so the last one, at offset 8 + 255 * 4 = 1028, is the number of
  // objects.
  const size_t count = word(8 + 255 * 4);
  // Two SHA-1 ids need 8 + 1024 + 2 * 20 = 1072 bytes. A shorter file is refused before the loop
  // below would read past its end.
  if (bytes.size() < 8 + 1024 + count * hashBytes) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::string> oids;
  oids.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string oid;
    for (size_t j = 0; j < hashBytes; ++j) {
      const auto byte = static_cast<unsigned char>(bytes[8 + 1024 + i * hashBytes + j]);
      oid += kDigits[byte >> 4];
      oid += kDigits[byte & 0xf];
    }
    oids.push_back(std::move(oid));
  }
  return oids;
}

// Git's "Receiving objects:  45% (450/1000), 1.20 MiB | 1.00 MiB/s" lines, as they arrive.
class ReceivingProgress {
 public:
  // Keeps a reference, so the callback must outlive this object; in fetchObjects() both last for
  // one command.
  explicit ReceivingProgress(const GitRepository::Progress& progress) : progress_(progress) {}

  // Text arrives in pieces of any length, so a line is gathered in pending_ until "\r", with which
  // git redraws its progress, or "\n" ends it. Beyond 1024 characters the rest of a line is
  // dropped, which bounds the memory.
  void operator()(std::string_view text) {
    for (char c : text) {
      if (c == '\r' || c == '\n') {
        line(pending_);
        pending_.clear();
      } else if (pending_.size() < 1024) {
        pending_ += c;
      }
    }
  }

 private:
  // For "Receiving objects:  45% (450/1000), 1.20 MiB | 1.00 MiB/s" the text between "(" and "/"
  // gives 450 objects, and 1.20 MiB gives 1.2 * 1048576 = 1258291 bytes. While git prints no
  // amount yet, bytes stays 0.
  void line(std::string_view text) {
    if (!progress_ || !text.starts_with("Receiving objects:")) return;
    const size_t open = text.find('(');
    const size_t slash = text.find('/', open);
    if (open == std::string_view::npos || slash == std::string_view::npos) return;
    const uint64_t objects = std::strtoull(std::string(text.substr(open + 1, slash - open - 1)).c_str(), nullptr, 10);
    uint64_t bytes = 0;
    const size_t comma = text.find("), ", slash);
    if (comma != std::string_view::npos) {
      const std::string amount(text.substr(comma + 3));
      char* end = nullptr;
      const double value = std::strtod(amount.c_str(), &end);
      // Cut at "|", so that the unit of the speed behind it is not taken for the unit of the
      // amount.
      const std::string_view unit = std::string_view(end).substr(0, std::string_view(end).find_first_of("|,"));
      double scale = 1;
      if (unit.find("KiB") != std::string_view::npos) scale = 1024.0;
      if (unit.find("MiB") != std::string_view::npos) scale = 1024.0 * 1024;
      if (unit.find("GiB") != std::string_view::npos) scale = 1024.0 * 1024 * 1024;
      bytes = static_cast<uint64_t>(value * scale);
    }
    progress_(objects, bytes);
  }

  const GitRepository::Progress& progress_;
  std::string pending_;
};

// Reads exactly `size` bytes (or to a line end) from git cat-file's output.
class BatchReader {
 public:
  // The descriptor is borrowed and has to be non-blocking for the deadline to hold, as
  // ChildProcess makes its output pipe. One deadline covers all reads together.
  BatchReader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Bytes read beyond the line stay in buffer_ from start_ on, where the next content() or line()
  // finds them. The 4096 limit stops a stream without line ends from filling memory.
  std::string line() {
    for (;;) {
      const size_t end = buffer_.find('\n', start_);
      if (end != std::string::npos) {
        std::string result = buffer_.substr(start_, end - start_);
        start_ = end + 1;
        return result;
      }
      if (buffer_.size() - start_ > 4096) throw GitFailure("cannot read the store", "cat-file's header is too long");
      fill();
    }
  }

  // Hands `size` bytes to `sink` in pieces, then takes the "\n" after them.
  template <typename Sink>
  void content(uint64_t size, Sink&& sink) {
    // One more than the content, for the line end. With size 5 and 3 bytes buffered, the first
    // turn hands over 3 and leaves 3; the next hands over 2 and checks that the last byte is "\n".
    // Size 0 only checks the line end.
    uint64_t left = size + 1;
    while (left > 0) {
      if (start_ == buffer_.size()) fill();
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, buffer_.size() - start_));
      const size_t data = static_cast<size_t>(std::min<uint64_t>(piece, left > 1 ? left - 1 : 0));
      // The view points into buffer_, which the next fill() may clear or move, so the sink must be
      // done with it when it returns.
      if (data > 0) sink(std::string_view(buffer_).substr(start_, data));
      if (piece > data && buffer_[start_ + data] != '\n') {
        throw GitFailure("cannot read the store", "cat-file's content is not followed by a line end");
      }
      start_ += piece;
      left -= piece;
    }
  }

 private:
  void fill() {
    // When everything was taken, clearing costs nothing. Otherwise the front is cut off only past
    // a megabyte, since a cut moves all the bytes behind it.
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ > (1u << 20)) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    PacketLineReader::Deadline deadline = deadline_;
    char chunk[65536];
    for (;;) {
      // The result of poll() is not needed: after a timeout or a signal the read finds nothing,
      // and the loop comes back to this check.
      if (Clock::now() >= deadline) throw GitFailure("reading the store took too long", "git cat-file did not answer");
      pollfd waiting{fd_, POLLIN, 0};
      ::poll(&waiting, 1, millisecondsUntil(deadline));
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got > 0) {
        buffer_.append(chunk, static_cast<size_t>(got));
        return;
      }
      if (got == 0) throw GitFailure("cannot read the store", "git cat-file ended early");
      if (errno != EAGAIN && errno != EINTR) {
        throw GitFailure("cannot read the store", std::string("reading cat-file: ") + std::strerror(errno));
      }
    }
  }

  int fd_;
  Clock::time_point deadline_;
  std::string buffer_;
  size_t start_ = 0;
};

// The object id git gives a blob of these bytes, computed as they pass.
class BlobHasher {
 public:
  // Git hashes "blob <size>", a NUL and then the content, so the size must be known before the
  // first byte. An id of 64 digits means SHA-256, any other length SHA-1.
  BlobHasher(size_t idLength, uint64_t size) : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(context_, idLength == 64 ? EVP_sha256() : EVP_sha1(), nullptr);
    const std::string header = "blob " + std::to_string(size);
    EVP_DigestUpdate(context_, header.data(), header.size() + 1);  // the NUL after it included
  }
  ~BlobHasher() { EVP_MD_CTX_free(context_); }
  BlobHasher(const BlobHasher&) = delete;
  BlobHasher& operator=(const BlobHasher&) = delete;

  void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  // Finishes the digest, so it can be called once, after the last add().
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string result;
    for (unsigned int i = 0; i < length; ++i) {
      result += kDigits[digest[i] >> 4];
      result += kDigits[digest[i] & 0xf];
    }
    return result;
  }

 private:
  EVP_MD_CTX* context_;
};

// For clean-up, where the path may be gone already and an error must not replace the one being
// reported. A folder goes with all it holds.
void removeQuietly(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

void GitRepository::checkRemoteURL(const std::string& url) { RemoteURL::parse(url); }

std::string GitRepository::repositoryIdOf(const std::string& url) {
  const RemoteURL remote = RemoteURL::parse(url);
  std::string path = remote.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The path "/team/tools/app.git/" becomes "/team/tools/app", whose last two parts give
  // "tools/app"; folders further up are ignored. "/app" has its last slash at 0, so no owner, and
  // is refused.
  if (path.ends_with(".git")) path.resize(path.size() - 4);
  const size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string::npos || lastSlash == 0) {
    throw std::invalid_argument("cannot name the repository of \"" + url + "\": it needs an owner and a name");
  }
  const size_t ownerStart = path.rfind('/', lastSlash - 1);
  const std::string owner = path.substr(ownerStart == std::string::npos ? 0 : ownerStart + 1,
                                        lastSlash - (ownerStart == std::string::npos ? 0 : ownerStart + 1));
  const std::string name = path.substr(lastSlash + 1);
  if (!RepositoryId::isValid(owner + "/" + name)) {
    throw std::invalid_argument("cannot name the repository of \"" + url +
                                "\": its owner and name may only hold letters, digits, \"-\", \".\" and \"_\"");
  }
  return owner + "/" + name;
}

GitRepository::GitRepository(std::string directory) : directory_(std::move(directory)) {}

std::vector<std::string> GitRepository::inStore(std::vector<std::string> arguments) const {
  // Both are global options and must come before the subcommand. Naming the folders outright keeps
  // git from searching parent folders for a repository.
  arguments.insert(arguments.begin(), {"--git-dir=" + directory_ + "/.git", "--work-tree=" + directory_});
  return arguments;
}

std::string GitRepository::git(const std::string& summary, std::vector<std::string> arguments, Deadline deadline,
                               std::string_view input) const {
  return GitCommand::check(summary, directory_, inStore(std::move(arguments)), deadline, input);
}

GitRepository GitRepository::clone(const std::string& url, const std::string& directory, Deadline deadline) {
  checkRemoteURL(url);
  struct stat status{};
  // lstat makes a dangling symbolic link count as existing too. Because nothing was there before,
  // the clean-up below may remove the whole target.
  if (directory.empty() || ::lstat(directory.c_str(), &status) == 0) {
    throw GitFailure("the store's folder exists already", "cannot clone into " + directory + ": it exists");
  }
  // Git runs in the parent folder, where a relative path would mean another place.
  const fs::path target = fs::absolute(directory);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  try {
    // blob:none leaves the file contents on the remote, and --no-checkout keeps git from fetching
    // the tip's at once. "--" keeps a URL that begins with "-" from being read as an option.
    GitCommand::check("cannot clone " + url, target.parent_path().string(),
                      {"clone", "--filter=blob:none", "--no-checkout", "--no-recurse-submodules", "--quiet", "--", url,
                       target.string()},
                      deadline);
    GitRepository repository(target.string());
    repository.settle(deadline);
    return repository;
  } catch (...) {
    removeQuietly(target.string());
    throw;
  }
}

// Runs before clone() hands the store out; when a step fails, clone() removes the store, so a
// half-prepared one is not returned.
void GitRepository::settle(Deadline deadline) {
  // Automatic repacking would merge the packs download() takes out again into the store's own.
  git("cannot set up the store", {"config", "gc.auto", "0"}, deadline);
  git("cannot set up the store", {"config", "maintenance.auto", "false"}, deadline);
  // The store's upload-pack serves removeWorkTree()'s rebuild, a filtered clone.
  git("cannot set up the store", {"config", "uploadpack.allowFilter", "true"}, deadline);
  // run() instead of git(), because a missing ref is an answer here, not a failure. Only then is
  // the remote asked for its default branch.
  if (GitCommand::run(directory_, inStore({"symbolic-ref", "-q", "refs/remotes/origin/HEAD"}), deadline).exitCode != 0) {
    git("the remote has no default branch", {"remote", "set-head", "origin", "--auto"}, deadline);
  }
  // Virtual: no local branch, so that only a checkout makes one.
  for (const std::string& ref : lines(git("cannot read the store", {"for-each-ref", "--format=%(refname)", "refs/heads/"}, deadline))) {
    git("cannot set up the store", {"update-ref", "-d", ref}, deadline);
  }
}

std::string GitRepository::remoteURL() const {
  return trimmed(git("cannot read the store", {"config", "--get", "remote.origin.url"}, Clock::now() + kLocalBound));
}

std::string GitRepository::defaultBranch(Deadline deadline) const {
  const std::string ref = trimmed(git("the store has no default branch", {"symbolic-ref", "refs/remotes/origin/HEAD"}, deadline));
  // Only the prefix is cut, so a branch name with slashes stays whole:
  // "refs/remotes/origin/release/2" gives "release/2".
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  if (!ref.starts_with(kPrefix) || ref.size() == kPrefix.size()) {
    throw GitFailure("the store has no default branch", "origin/HEAD names " + ref);
  }
  return ref.substr(kPrefix.size());
}

// The list of entries comes from trees the store holds, so a failure to read it is thrown. File
// sizes are asked of the remote and may stay unknown. Link targets are contents, and missing ones
// are downloaded here.
GitTip GitRepository::tip(Deadline deadline) const {
  GitTip tip;
  tip.branch = defaultBranch(deadline);
  // A user's log.showSignature setting would print other text before the id, hence
  // --no-show-signature.
  const std::string head =
      trimmed(git("cannot read the tip", {"log", "-1", "--no-show-signature", "--format=%H %ct", "refs/remotes/origin/HEAD"}, deadline));
  const size_t space = head.find(' ');
  tip.commit = head.substr(0, space);
  if (space == std::string::npos || !isObjectId(tip.commit)) throw GitFailure("cannot read the tip", "git log said: " + head);
  // %ct is in whole seconds: 1700000000 becomes 1700000000000000000 ns.
  tip.commitTimeNS = std::stoll(head.substr(space + 1)) * 1'000'000'000LL;

  // Never "-l": sizes would have git fetch every blob, one at a time.
  const std::string listing = GitCommand::check(
      "cannot read the tip's tree", directory_,
      GitCommand::withoutLazyFetch(inStore({"ls-tree", "-r", "-t", "-z", "--full-tree", tip.commit})), deadline);
  std::vector<std::string> blobs;
  std::vector<std::string> links;
  // -z ends records with NUL and leaves paths unquoted, so names with tabs, quotes or line ends
  // arrive unchanged.
  for (size_t start = 0; start < listing.size();) {
    size_t end = listing.find('\0', start);
    if (end == std::string::npos) end = listing.size();
    const std::string_view record = std::string_view(listing).substr(start, end - start);
    start = end + 1;
    // "<mode> SP <type> SP <oid> TAB <path>"
    const size_t first = record.find(' ');
    // npos + 1 is 0, so after a failed search the next one starts again at the front; that is why
    // all three results are checked.
    const size_t second = record.find(' ', first + 1);
    const size_t tab = record.find('\t', second + 1);
    if (first == std::string_view::npos || second == std::string_view::npos || tab == std::string_view::npos) {
      throw GitFailure("cannot read the tip's tree", "ls-tree printed: " + std::string(record));
    }
    RepositoryEntry entry;
    // Modes are printed in octal: "100644" is 33188 in decimal.
    entry.mode = static_cast<uint32_t>(std::stoul(std::string(record.substr(0, first)), nullptr, 8));
    entry.oid = std::string(record.substr(second + 1, tab - second - 1));
    entry.path = std::string(record.substr(tab + 1));
    // Submodules are never followed; their entries are left out.
    if (entry.mode != 040000 && entry.mode != 0100644 && entry.mode != 0100755 && entry.mode != 0120000) continue;
    if (!entry.isFolder()) {
      // Links are kept apart, since their size is the length of the target text, which is read
      // anyway. Only file ids go to the size query.
      entry.isLink() ? links.push_back(entry.oid) : blobs.push_back(entry.oid);
    }
    tip.entries.push_back(std::move(entry));
  }

  std::optional<ObjectInfoClient::Sizes> sizes;
  if (!blobs.empty()) {
    std::sort(blobs.begin(), blobs.end());
    // Files with equal contents share an id, which is asked for once.
    blobs.erase(std::unique(blobs.begin(), blobs.end()), blobs.end());
    try {
      const std::string url = remoteURL();
      std::string sshCommand;
      if (RemoteURL::parse(url).transport == RemoteURL::Transport::ssh) {
        // The user's ssh settings for git, wherever git would find them.
        const GitOutcome configured = GitCommand::run(directory_, inStore({"config", "--get", "core.sshCommand"}), deadline);
        // git config exits with another code when the setting is absent; that is no failure, and
        // sshCommand stays empty.
        if (configured.exitCode == 0) sshCommand = trimmed(configured.output);
      }
      sizes = ObjectInfoClient::sizes(url, blobs, deadline, sshCommand);
    } catch (const GitFailure&) {
      // The tree is whole without sizes; they are learnt when contents arrive.
    } catch (const std::invalid_argument&) {
    }
  }
  const std::unordered_map<std::string, std::string> targets = linkTargets(links, tip.commit, deadline);
  for (RepositoryEntry& entry : tip.entries) {
    if (entry.isLink()) {
      // at() finds each id, because linkTargets() either fills in all it was given or throws.
      entry.linkTarget = targets.at(entry.oid);
      entry.size = entry.linkTarget.size();
    } else if (!entry.isFolder() && sizes) {
      if (const auto found = sizes->find(entry.oid); found != sizes->end()) entry.size = found->second;
    }
  }
  return tip;
}

std::unordered_map<std::string, std::string> GitRepository::linkTargets(std::vector<std::string> oids,
                                                                         const std::string& commit,
                                                                         Deadline deadline) const {
  std::unordered_map<std::string, std::string> targets;
  // Returning early saves a walk of the whole tree and a cat-file for a tree without links.
  if (oids.empty()) return targets;
  std::sort(oids.begin(), oids.end());
  oids.erase(std::unique(oids.begin(), oids.end()), oids.end());
  // Which of them the store lacks, learnt without a fetch: a walk of the tree, which a
  // partial clone holds whole, marks missing objects with "?".
  const std::unordered_set<std::string> wanted(oids.begin(), oids.end());
  std::vector<std::string> missing;
  const std::string walk = GitCommand::check(
      "cannot read the tip's tree", directory_,
      GitCommand::withoutLazyFetch(inStore({"rev-list", "--objects", "--no-object-names", "--missing=print", commit + "^{tree}"})),
      deadline);
  for (const std::string& line : lines(walk)) {
    // The contents of ordinary files are usually missing too, so just the ids that belong to links
    // are taken.
    if (line.size() > 1 && line[0] == '?' && wanted.contains(line.substr(1))) missing.push_back(line.substr(1));
  }
  // Fetched in one batch, because the cat-file below runs with lazy fetching refused and could not
  // get them itself.
  if (!missing.empty()) fetchObjects(missing, {}, deadline);

  std::string request;
  for (const std::string& oid : oids) request += oid + "\n";
  const std::string answer =
      GitCommand::check("cannot read the links", directory_, GitCommand::withoutLazyFetch(inStore({"cat-file", "--batch"})),
                        deadline, request);
  // Answers come in the order asked, as "<oid> blob <size>\n<content>\n". For the target "../lib"
  // the size is 6, and `at` moves past the header, its line end, 6 bytes and the final line end.
  // The size marks the end of the content, since a target may itself contain "\n".
  size_t at = 0;
  for (const std::string& oid : oids) {
    const size_t end = answer.find('\n', at);
    const std::string header = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::string prefix = oid + " blob ";
    if (end == std::string::npos || !header.starts_with(prefix)) {
      throw GitFailure("cannot read the links", "cat-file answered for " + oid + ": " + header);
    }
    const uint64_t size = std::stoull(header.substr(prefix.size()));
    if (end + 1 + size + 1 > answer.size()) throw GitFailure("cannot read the links", "cat-file's answer is short");
    targets[oid] = answer.substr(end + 1, size);
    at = end + 1 + size + 1;
  }
  return targets;
}

void GitRepository::fetchObjects(const std::vector<std::string>& oids, const Progress& progress,
                                 Deadline deadline) const {
  // The ids go in on standard input, so their number is not bound by the length of a command line.
  std::string request;
  for (const std::string& oid : oids) request += oid + "\n";
  // Git reports progress on standard error, and with --progress does so even into a pipe. The
  // unpack limit of 1 keeps even a single object as a pack, which receive() then finds by its new
  // name.
  ReceivingProgress receiving(progress);
  // As git fetches the missing objects of a partial clone itself: the ids as wants, no
  // negotiation (the store has nothing the remote would need to know of), kept as a pack.
  GitCommand::check("cannot download contents", directory_,
                    inStore({"-c", "fetch.negotiationAlgorithm=noop", "-c", "fetch.unpackLimit=1", "-c",
                             "transfer.unpackLimit=1", "fetch", "origin", "--no-tags", "--no-write-fetch-head",
                             "--recurse-submodules=no", "--no-auto-maintenance", "--filter=blob:none", "--progress",
                             "--stdin"}),
                    deadline, request, [&](std::string_view text) { receiving(text); });
}

std::string GitRepository::fetch(Deadline deadline) {
  git("cannot fetch the remote", {"fetch", "--prune", "--recurse-submodules=no", "--no-auto-maintenance", "--quiet", "origin"},
      deadline);
  // The remote's default branch may have changed since the clone.
  git("cannot learn the remote's default branch", {"remote", "set-head", "origin", "--auto"}, deadline);
  // "^{commit}" with --verify makes git fail unless the ref leads to a commit, so the caller gets
  // the id of one.
  return trimmed(git("cannot read the tip", {"rev-parse", "--verify", "refs/remotes/origin/HEAD^{commit}"}, deadline));
}

void GitRepository::removeTemporaries(const std::string& contents) {
  // A temporary file is one a process ended before renaming: never whole, never served.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(contents, error)) {
    if (entry.path().filename().string().starts_with(kTemporaryPrefix)) removeQuietly(entry.path().string());
  }
}

void GitRepository::download(const std::vector<std::string>& oids, const std::string& contents,
                             const Progress& progress, Deadline deadline) {
  fs::create_directories(contents);
  // This would also take the files another download is still writing into the same folder, so two
  // downloads into one folder must not overlap. receive() and finish(), when called directly, do
  // not do this clean-up.
  removeTemporaries(contents);
  finish(receive(oids, contents, progress, deadline), progress, deadline);
}

GitRepository::Received GitRepository::receive(const std::vector<std::string>& oids, const std::string& contents,
                                               const Progress& progress, Deadline deadline) {
  fs::create_directories(contents);
  Received received;
  received.contents = contents;
  std::unordered_set<std::string> seen;
  for (const std::string& oid : oids) {
    // The id becomes part of a path and a line of git's input, so its form is checked before
    // either use.
    if (!isObjectId(oid)) throw std::invalid_argument("not an object id: " + oid);
    // Repeated ids and contents already in the folder are left out. That the file exists is
    // enough, since writeOut() gives a file its final name only once it is whole.
    if (seen.insert(oid).second && !fs::exists(contents + "/" + oid)) received.wanted.push_back(oid);
  }
  if (received.wanted.empty()) return received;

  const std::string gitDirectory = directory_ + "/.git";
  // What a killed fetch leaves of a pack it was receiving is never used by git: it goes.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(gitDirectory + "/objects/pack", ignored)) {
    if (entry.path().filename().string().starts_with("tmp_")) removeQuietly(entry.path().string());
  }
  // Packs are compared by name before and after the fetch; the new ones are candidates for removal
  // in finish().
  const std::set<std::string> packsBefore = packsIn(gitDirectory);
  // The cat-file that will write the blobs out starts beside the fetch, on a thread of its
  // own so that the fetch does not wait for it. Should it not start, writing out starts
  // one again and says why.
  std::thread starting([&] {
    try {
      received.reader = startCatFile();
    } catch (const std::exception&) {
    }
  });
  // Joins on every way out, also when fetchObjects() throws: destroying a std::thread that is
  // still joinable ends the process.
  struct Join {
    std::thread& thread;
    ~Join() { thread.join(); }
  } join{starting};
  fetchObjects(received.wanted, progress, deadline);
  for (const std::string& pack : packsIn(gitDirectory)) {
    if (!packsBefore.contains(pack)) received.newPacks.push_back(pack);
  }
  return received;
}

void GitRepository::finish(const Received& received, const Progress& progress, Deadline deadline,
                           const std::function<void()>& written) const {
  // With nothing wanted it returns here, and `written` is not called.
  if (received.wanted.empty()) return;
  writeOut(received.wanted, received.contents, progress, deadline, received.reader.get());
  // Whoever waits for the contents goes on now: what follows (reading the packs' indexes,
  // removing a megabyte of pack) is nothing a reader needs.
  if (written) written();

  // The store gives the contents back: the packs this fetch made hold the wanted blobs only
  // (a pack with anything else stays), and loose copies, should git have made any, go too.
  const std::string gitDirectory = directory_ + "/.git";
  const std::unordered_set<std::string> wanted(received.wanted.begin(), received.wanted.end());
  for (const std::string& pack : received.newPacks) {
    const std::string base = gitDirectory + "/objects/pack/" + pack;
    // Two hexadecimal digits make a byte: ids of 40 digits take 20 bytes in the index, ids of 64
    // take 32.
    const std::optional<std::vector<std::string>> held =
        objectsOfPackIndex(base + ".idx", received.wanted.front().size() / 2);
    // An unreadable index counts as holding something else. Removing such a pack could cost the
    // store its only copy of a commit or tree.
    if (!held || !std::all_of(held->begin(), held->end(), [&](const std::string& oid) { return wanted.contains(oid); })) {
      continue;
    }
    // The index goes before the pack: git finds packs by their index, so stopping in between does
    // not leave an index that leads to a pack already gone.
    for (const char* suffix : {".keep", ".promisor", ".rev", ".idx", ".pack"}) removeQuietly(base + suffix);
  }
  for (const std::string& oid : received.wanted) {
    // A loose object lies in a folder named by its first two digits: "ab12..." is
    // objects/ab/12....
    removeQuietly(gitDirectory + "/objects/" + oid.substr(0, 2) + "/" + oid.substr(2));
  }
}

std::shared_ptr<ChildProcess> GitRepository::startCatFile() const {
  // Nobody reads this child's standard error, so it goes to /dev/null; a pipe left unread could
  // fill up and block git. An id the store lacks is answered as missing, not fetched.
  return std::make_shared<ChildProcess>(GitCommand::argv(GitCommand::withoutLazyFetch(inStore({"cat-file", "--batch"}))),
                                        GitCommand::environment(), directory_,
                                        ChildProcess::Streams{.input = true, .output = true, .error = false});
}

// Works in two halves: writers stage each blob as a checked temporary file, then this thread
// flushes and renames them all. When one blob fails, none of the batch gets its final name.
// `prestarted` may be null, and a cat-file is then started here.
void GitRepository::writeOut(const std::vector<std::string>& oids, const std::string& contents, const Progress& progress,
                             Deadline deadline, ChildProcess* prestarted) const {
  // Contents are written under temporary names, made durable and only then renamed: a
  // name never leads to a content a crash could have cut short. A few are flushed one by
  // one; many together by one syncfs, which costs one flush of the disk rather than one per
  // file (but flushes what others wrote there too, so it is not worth it for a few).
  constexpr size_t kFlushedOneByOne = 16;
  const bool flushEach = oids.size() <= kFlushedOneByOne;
  using Staged = std::vector<std::pair<std::string, std::string>>;  // temporary, final
  // Guards the two counts and the call of `progress`, so that calls from several writers never
  // overlap. The counts start from zero, whatever fetchObjects() reported before.
  std::mutex progressMutex;
  uint64_t completed = 0;
  uint64_t bytes = 0;

  // One cat-file writes out a slice of the blobs. Large batches are split over a few, each
  // on a thread of its own: writing out is then no longer the half of a download it was.
  auto stage = [&](std::span<const std::string> slice, Staged& staged, ChildProcess* started) {
    std::shared_ptr<ChildProcess> own;
    if (!started) own = startCatFile();
    ChildProcess& catFile = started ? *started : *own;
    BatchReader reader(catFile.output(), deadline);
    // Asked for a few ahead, so that cat-file never waits for the next id: one round trip
    // per blob would cost more than the blobs themselves. The ids asked for ahead are a few
    // kilobytes, which the socket holds without this side waiting on it.
    constexpr size_t kAskedAhead = 64;
    size_t asked = 0;
    for (const std::string& oid : slice) {
      // The first turn asks for 64 ids, each later one for one more, so up to 64 answers are
      // outstanding. With 100 ids the 37th turn asks for the last, and from then on `requests` is
      // empty. 64 SHA-1 ids with line ends are 64 * 41 = 2624 bytes.
      const size_t target = std::min(slice.size(), asked == 0 ? kAskedAhead : asked + 1);
      std::string requests;
      for (; asked < target; ++asked) requests += slice[asked] + "\n";
      if (!requests.empty() && !writeAll(catFile.input(), requests, deadline)) {
        throw GitFailure("cannot read the store", "git cat-file went away");
      }
      const std::string header = reader.line();
      const std::string prefix = oid + " blob ";
      // An object the store lacks is answered with "<oid> missing", which fails this test. So does
      // an answer to another id, should the stream get out of step.
      if (!header.starts_with(prefix)) {
        throw GitFailure("the remote did not send " + oid, "cat-file answered: " + header);
      }
      const uint64_t size = std::stoull(header.substr(prefix.size()));
      std::string temporary = contents + "/" + std::string(kTemporaryPrefix) + "XXXXXX";
      // mkostemp puts the chosen name into `temporary` and creates the file with mode 0600; the
      // fchmod below opens it to other readers whatever the umask is.
      UniqueDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
      if (!file.valid()) throw GitFailure("cannot write contents", "mkstemp in " + contents + ": " + std::strerror(errno));
      bool written = true;
      BlobHasher hasher(oid.size(), size);
      try {
        // write() may take less than offered, hence the loop. After a failed write the rest of the
        // content is still read, but no longer written.
        reader.content(size, [&](std::string_view piece) {
          hasher.add(piece);
          while (written && !piece.empty()) {
            const ssize_t done = ::write(file.get(), piece.data(), piece.size());
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) written = false;
            else piece.remove_prefix(static_cast<size_t>(done));
          }
        });
      } catch (...) {
        ::unlink(temporary.c_str());
        throw;
      }
      const int savedErrno = errno;
      // hex() is reached only when all writes succeeded, so it runs at most once per hasher.
      // Comparing with the id shows that the bytes are exactly those asked for.
      if (!written || hasher.hex() != oid) {
        ::unlink(temporary.c_str());
        throw GitFailure(written ? "a downloaded content does not match its id" : "cannot write contents",
                         oid + " into " + contents + (written ? "" : std::string(": ") + std::strerror(savedErrno)));
      }
      ::fchmod(file.get(), 0644);
      if (flushEach && ::fdatasync(file.get()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw GitFailure("cannot write contents", oid + " into " + contents + ": " + std::strerror(error));
      }
      // From here on Unstage removes the file if something fails; the failures above unlink it
      // themselves.
      staged.emplace_back(std::move(temporary), contents + "/" + oid);
      std::lock_guard lock(progressMutex);
      ++completed;
      bytes += size;
      if (progress) progress(completed, bytes);
    }
    // End of input makes cat-file exit. Its status is not looked at, since each blob was checked
    // against its id, and a child that lingers is killed after five seconds at most.
    catFile.closeInput();
    catFile.wait(std::min(deadline, Clock::now() + std::chrono::seconds(5)));
  };

  constexpr size_t kBlobsPerWriter = 512;
  constexpr size_t kMaximumWriters = 4;
  // One writer for each 512 blobs begun, up to 4. 1200 blobs give (1200 + 511) / 512 = 3 writers
  // with a share of 400 each; 5000 would give 10, cut to 4 with 1250 each.
  const size_t writers = std::clamp<size_t>((oids.size() + kBlobsPerWriter - 1) / kBlobsPerWriter, 1, kMaximumWriters);
  std::vector<Staged> staged(writers);
  // What is still staged when this returns, by failure, goes.
  struct Unstage {
    // A reference, so that it sees what the writers add later. It is declared before the threads
    // start and runs after they were joined.
    std::vector<Staged>& staged;
    ~Unstage() {
      for (const Staged& each : staged) {
        for (const auto& [temporary, final] : each) ::unlink(temporary.c_str());
      }
    }
  } unstage{staged};
  // An exception leaving a thread's function would end the process, so each writer keeps its own
  // in a slot of its own, which needs no lock.
  std::vector<std::exception_ptr> failures(writers);
  const size_t share = (oids.size() + writers - 1) / writers;
  auto slice = [&](size_t writer) {
    // The share is rounded up, so the last slice may be shorter; the bounds keep a start or length
    // from going past the list.
    const size_t first = std::min(oids.size(), writer * share);
    return std::span<const std::string>(oids).subspan(first, std::min(share, oids.size() - first));
  };
  std::vector<std::thread> threads;
  for (size_t writer = 1; writer < writers; ++writer) {
    threads.emplace_back([&, writer] {
      try {
        // Gets no prestarted child: that one serves the slice on the calling thread, as a
        // ChildProcess belongs to one thread at a time.
        stage(slice(writer), staged[writer], nullptr);
      } catch (...) {
        failures[writer] = std::current_exception();
      }
    });
  }
  try {
    stage(slice(0), staged[0], prestarted);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  // All are joined before a failure is rethrown, because the writers use locals of this function
  // by reference.
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }

  if (completed == 0) return;
  // Opened even when the files were flushed one by one: the fsync after the renames needs it to
  // make the new names durable.
  UniqueDescriptor folder(::open(contents.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() || (!flushEach && ::syncfs(folder.get()) != 0)) {
    throw GitFailure("cannot write contents", "syncfs of " + contents + ": " + std::strerror(errno));
  }
  for (Staged& each : staged) {
    while (!each.empty()) {
      const auto& [temporary, final] = each.back();
      if (::rename(temporary.c_str(), final.c_str()) != 0) {
        throw GitFailure("cannot write contents", "rename into " + contents + ": " + std::strerror(errno));
      }
      // Taken off the list only after its rename. Should a later one fail, Unstage removes the
      // rest, while contents already renamed stay, being whole.
      each.pop_back();
    }
  }
  ::fsync(folder.get());
}

void GitRepository::checkout(const std::string& contents, Deadline deadline) {
  const std::string branch = defaultBranch(deadline);
  // The contents held already go into the store, so that git fetches only the others.
  std::string paths;
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(contents, error)) {
    const std::string name = entry.path().filename().string();
    // Passes over temporary files and anything else not named by an object id.
    if (isObjectId(name) && entry.is_regular_file()) {
      paths += entry.path().string() + "\n";
      names.push_back(name);
    }
  }
  if (!names.empty()) {
    // --no-filters hashes the bytes as they are, without line end conversion, so each id must
    // equal the file's name. Git prints one id per path in the order given, and a missing or
    // different one stops here, before the checkout.
    const std::vector<std::string> written =
        lines(git("cannot take the downloaded contents", {"hash-object", "-w", "--no-filters", "--stdin-paths"}, deadline, paths));
    for (size_t i = 0; i < names.size(); ++i) {
      if (i >= written.size() || written[i] != names[i]) {
        throw GitFailure("a downloaded content does not match its id", names[i] + " in " + contents);
      }
    }
  }
  // -B creates the branch or moves an existing one to the remote's tip. Git downloads the contents
  // still missing during this command, so the deadline has to cover that too.
  git("cannot check out " + branch, {"checkout", "--quiet", "-B", branch, "--track", "origin/" + branch}, deadline);
}

bool GitRepository::hasWorkTree() const {
  const Deadline deadline = Clock::now() + kLocalBound;
  // clone() with --no-checkout leaves no index, and settle() leaves no local branch, so HEAD names
  // a branch that does not exist. After checkout() there is an index and the branch resolves to a
  // commit.
  if (!fs::exists(directory_ + "/.git/index")) return false;
  GitOutcome head = GitCommand::run(directory_, inStore({"symbolic-ref", "-q", "HEAD"}), deadline);
  if (head.exitCode != 0) return false;
  return GitCommand::run(directory_, inStore({"rev-parse", "--verify", "-q", trimmed(head.output)}), deadline).exitCode == 0;
}

std::optional<std::string> GitRepository::reasonToKeepWorkTree(Deadline deadline) const {
  std::vector<std::string> reasons;
  if (hasWorkTree()) {
    const std::string status =
        git("cannot read the working tree's state",
            // Without optional locks: a check of ours never rewrites the index, which would
            // fail a git the user runs in the same tree at that moment ("index.lock exists").
            {"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignored",
             "--no-renames"},
            deadline);
    size_t changed = 0;
    size_t untracked = 0;
    size_t ignored = 0;
    for (size_t start = 0; start < status.size();) {
      size_t end = status.find('\0', start);
      if (end == std::string::npos) end = status.size();
      const std::string_view record = std::string_view(status).substr(start, end - start);
      start = end + 1;
      if (record.size() < 3) continue;
      if (record.starts_with("??")) {
        ++untracked;
      } else if (record.starts_with("!!")) {
        ++ignored;
      } else {
        ++changed;
      }
    }
    if (changed) reasons.push_back(plural(changed, "file with local changes", "files with local changes"));
    if (untracked) reasons.push_back(plural(untracked, "untracked file", "untracked files"));
    if (ignored) reasons.push_back(plural(ignored, "ignored file", "ignored files"));
  }
  // Stashes and commits lie in the store, so they are counted even when no tree is checked out.
  const size_t stashes = lines(git("cannot read the stashes", {"stash", "list", "--format=%H"}, deadline)).size();
  if (stashes) reasons.push_back(plural(stashes, "stash", "stashes"));
  // Counts commits reachable from a local branch and from no remote-tracking one. removeWorkTree()
  // deletes the local branches, and these commits would go with them.
  const size_t commits =
      lines(git("cannot read the local commits", {"rev-list", "--branches", "--not", "--remotes"}, deadline)).size();
  if (commits) reasons.push_back(plural(commits, "commit not on the remote", "commits not on the remote"));
  if (reasons.empty()) return std::nullopt;
  std::string text;
  for (const std::string& reason : reasons) text += (text.empty() ? "" : ", ") + reason;
  return text;
}

void GitRepository::removeWorkTree(Deadline deadline) {
  // Comes first because the deletions below cannot be undone.
  if (const std::optional<std::string> reason = reasonToKeepWorkTree(deadline)) {
    throw GitFailure("the working tree has " + *reason, "the working tree at " + directory_ + " has " + *reason);
  }
  // Read before anything is removed, so that a store without a default branch fails while the tree
  // is still there.
  const std::string branch = defaultBranch(deadline);
  for (const auto& entry : fs::directory_iterator(directory_)) {
    if (entry.path().filename() != ".git") fs::remove_all(entry.path());
  }
  removeQuietly(directory_ + "/.git/index");
  // HEAD is set to the default branch, then all local branches go, so HEAD names a branch that
  // does not exist, as hasWorkTree() expects of a store without a tree.
  git("cannot reset the store", {"symbolic-ref", "HEAD", "refs/heads/" + branch}, deadline);
  for (const std::string& ref : lines(git("cannot read the store", {"for-each-ref", "--format=%(refname)", "refs/heads/"}, deadline))) {
    git("cannot reset the store", {"update-ref", "-d", ref}, deadline);
  }
  rebuildStore(branch, deadline);
}

void GitRepository::rebuildStore(const std::string& branch, Deadline deadline) {
  // Git cannot drop blobs from the packs that hold them, so the store is made again as a
  // filtered copy of itself: every ref and commit and tree, none of the contents. The
  // copy takes the old store's configuration (its remote, the promisor settings) whole.
  const std::string store = directory_ + "/.git";
  const std::string fresh = directory_ + "/.git-rebuilt";
  const std::string old = directory_ + "/.git-old";
  // What an interrupted rebuild left would stand in the way of the clone and of the rename below.
  removeQuietly(fresh);
  removeQuietly(old);
  // A store opened through the constructor need not have gone through settle(), so the setting is
  // made again.
  git("cannot set up the store", {"config", "uploadpack.allowFilter", "true"}, deadline);
  try {
    GitCommand::check("cannot rebuild the store", directory_,
                      {"clone", "--mirror", "--filter=blob:none", "--quiet", "--", "file://" + store, fresh}, deadline);
    // Without this the copy's origin would be the old store's path instead of the real remote.
    fs::copy_file(store + "/config", fresh + "/config", fs::copy_options::overwrite_existing);
    if (fs::exists(store + "/info/exclude")) {
      fs::create_directories(fresh + "/info");
      fs::copy_file(store + "/info/exclude", fresh + "/info/exclude", fs::copy_options::overwrite_existing);
    }
    // defaultBranch() reads this ref with symbolic-ref, so it has to be symbolic in the copy too,
    // not just hold the same commit.
    GitCommand::check("cannot rebuild the store", directory_,
                      {"--git-dir=" + fresh, "symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/" + branch},
                      deadline);
    GitCommand::check("cannot rebuild the store", directory_,
                      {"--git-dir=" + fresh, "symbolic-ref", "HEAD", "refs/heads/" + branch}, deadline);
    // Whatever the old store held under refs/ must be in the copy.
    const std::string before = git("cannot read the store", {"for-each-ref", "--format=%(refname) %(objectname)"}, deadline);
    const std::string after = GitCommand::check("cannot rebuild the store", directory_,
                                                {"--git-dir=" + fresh, "for-each-ref", "--format=%(refname) %(objectname)"},
                                                deadline);
    // for-each-ref sorts by name, so equal refs give equal text and the comparison needs no
    // parsing. It runs while the old store is still in place.
    if (before != after) throw GitFailure("cannot rebuild the store", "the copy's refs differ:\n" + before + "--\n" + after);
  } catch (...) {
    removeQuietly(fresh);
    throw;
  }
  // Two renames swap the stores, and when the second fails the first is taken back. The old store
  // is deleted only after the new one stands in its place.
  fs::rename(store, old);
  try {
    fs::rename(fresh, store);
  } catch (...) {
    fs::rename(old, store);
    removeQuietly(fresh);
    throw;
  }
  removeQuietly(old);
}

}  // namespace velmora::host
