// A seeded random workload through the volume's own operations against the real
// velmora-service, run side by side on a plain directory: after every step the results
// (value and error number) and the two trees (names, types, sizes, contents, extended
// attributes) must agree. Unmount and unload must then leave the service holding nothing.
// A second run kills the service half-way: every later operation must still answer, and
// unmount and unload must end. The seed is printed with every failure;
// VELMORA_WORKLOAD_SEED replays one.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "fskit/module/VelmoraFileSystem.h"
#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
#include "tests/support/WorkloadChoices.h"
#include "tests/volume/ListingPacker.h"
#include "tests/volume/ServedDirectory.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using testing::ListingPacker;
using testing::ReplyRecorder;
using testing::ServedDirectory;
using namespace std::chrono_literals;

// Error numbers are native (macOS) on both sides.
using Outcome = testing::WorkloadOutcome;

// Both sides report failure in this one shape, value -1 with empty data, so two failures are equal
// exactly when their error numbers are. The number passed in must already be a native one.
Outcome failed(int error) { return Outcome{-1, error, {}}; }

// The native number of a platform error; errors of the other domain stay distinguishable.
int numberOf(const FSError& error) {
  // No error maps to 0, which callers test as success.
  if (!error) return 0;
  // A posix error 2 stays 2, while code 2 of the other domain becomes 100002. No errno from the
  // plain side reaches that range, so such an error always shows up as a difference instead of
  // matching by accident.
  return error->domain == PlatformError::Domain::posix ? error->code : 100000 + error->code;
}

// A call on the plain directory: its value, or -1 with errno as a native number.
Outcome plainOutcome(long value) { return value < 0 ? failed(darwin::fromLinux(errno)) : Outcome{value, 0, {}}; }

// Linux lets ordinary files carry user attributes only under this namespace. The plain side
// therefore stores "user.k1" for what the volume calls "k1": the workload adds the prefix before a
// plain call, and describePlainTree strips it before comparing.
constexpr const char* kXattrPrefix = "user.";

// Names, types, sizes, contents and extended attributes of a plain tree, one line each.
std::string describePlainTree(const std::string& base, const std::string& relative = "") {
  const std::string directory = relative.empty() ? base : base + "/" + relative;
  DIR* listing = ::opendir(directory.c_str());
  // The wording here, and that of the other lines below, has to stay byte for byte the same as in
  // VolumeDriver::describe, because the tests compare the two results as plain strings.
  if (!listing) return "unreadable " + relative + "\n";
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  // readdir promises no order, and the volume may list in a different one, so names are sorted
  // before they are described.
  std::sort(names.begin(), names.end());
  std::ostringstream out;
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const std::string full = base + "/" + path;
    struct stat st {};
    // lstat, like the l-variants of the attribute calls below, looks at the entry itself and does
    // not follow a symbolic link.
    if (::lstat(full.c_str(), &st) != 0) {
      out << path << " vanished\n";
      continue;
    }
    std::vector<std::string> attributes;
    char namesBuffer[4096];
    // The buffer is filled with NUL-terminated names back to back, and the result is their total
    // length. A negative result never enters the loop, so the entry is then shown without
    // attributes.
    const ssize_t listed = ::llistxattr(full.c_str(), namesBuffer, sizeof namesBuffer);
    for (ssize_t i = 0; i < listed;) {
      const std::string attribute(namesBuffer + i);
      // Steps over the name and its terminating NUL: "user.k1" has 7 characters, so the next name
      // starts 8 bytes on.
      i += static_cast<ssize_t>(attribute.size()) + 1;
      // The host may list attributes from other namespaces, such as security labels. They have no
      // counterpart on the volume's side and would make the trees differ.
      if (attribute.rfind(kXattrPrefix, 0) != 0) continue;
      char value[256];
      const ssize_t got = ::lgetxattr(full.c_str(), attribute.c_str(), value, sizeof value);
      // "user.k1" holding v42 becomes "k1=v42". A failed fetch gives -1, which the clamp turns
      // into an empty value, because a negative length converted to size_t would be huge.
      attributes.push_back(attribute.substr(std::strlen(kXattrPrefix)) + "=" +
                           std::string(value, static_cast<size_t>(std::max<ssize_t>(got, 0))));
    }
    std::sort(attributes.begin(), attributes.end());
    std::string attributeText;
    for (const std::string& attribute : attributes) attributeText += " " + attribute;
    // A directory's line carries no size, since that number depends on the file system underneath
    // and not on the workload. Its children follow at once, so the text is a depth-first walk.
    if (S_ISDIR(st.st_mode)) {
      out << path << "/" << attributeText << "\n" << describePlainTree(base, path);
      continue;
    }
    std::ifstream in(full, std::ios::binary);
    const std::string contents{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // std::hash is only guaranteed to be repeatable within one run of a program. That is enough
    // here, since both descriptions are made in the same process, but the hashes must not be
    // stored or compared across runs.
    out << path << " size " << st.st_size << " hash " << std::hash<std::string>{}(contents) << attributeText
        << "\n";
  }
  return out.str();
}

// Plays the platform's part for the volume: resolves paths by lookups from the root,
// checks what the kernel checks before it calls a file system (a directory is not opened
// for I/O, unlink and rmdir want their types), holds the items it was given and reclaims
// them now and then. Every call waits (bounded) for the volume's one reply.
class VolumeDriver {
 public:
  VolumeDriver(std::shared_ptr<VelmoraVolume> volume, std::shared_ptr<FSItem> root)
      : volume_(std::move(volume)), root_(std::move(root)) {}

  // The result of a path walk: on success the item with error 0, on failure a null item with a
  // native error number.
  struct Found {
    std::shared_ptr<FSItem> item;
    int error = 0;
  };

  // Every item found goes into held_, as a kernel would keep it, until reclaimSome gives it up.
  // The set is keyed by pointer, so finding the same object twice holds it once.
  Found lookup(const std::string& name, const std::shared_ptr<FSItem>& directory) {
    auto reply = ReplyRecorder<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError>::make();
    volume_->lookupItem(FSFileName(name), directory, reply->handler());
    auto [item, foundName, error] = reply->first();
    if (error) return {nullptr, numberOf(error)};
    // A reply with neither item nor error would break the rule that a null item comes with an
    // error, so it is turned into an I/O error.
    if (!item) return {nullptr, darwin::kEIO};
    held_.insert(item);
    return {item, 0};
  }

  // "" is the root.
  Found resolve(const std::string& path) {
    // The walk starts at the root and looks up one component after another: "a/b" finds a in the
    // root, then b in a. An empty path yields no component and so the root itself. The first
    // failed lookup empties found.item, which ends the loop with that error kept.
    Found found{root_, 0};
    std::istringstream components(path);
    std::string component;
    while (found.item && std::getline(components, component, '/')) found = lookup(component, found.item);
    return found;
  }

  // Splits at the last slash: "d/f" gives leaf "f" and the item of "d", while "f" alone gives leaf
  // "f" and the root. The leaf itself is not looked up, so callers can tell a missing parent from
  // a missing name.
  Found resolveParent(const std::string& path, std::string& leaf) {
    const size_t slash = path.rfind('/');
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    Found parent = resolve(slash == std::string::npos ? "" : path.substr(0, slash));
    // The path's last directory is checked while the path is walked, before anything
    // is done with the name in it.
    if (parent.item && parent.item != root_ && !isDirectory(parent.item)) return {nullptr, darwin::kENOTDIR};
    return parent;
  }

  // The item's type and size, from getAttributes.
  std::pair<FSItemAttributes, int> attributes(const std::shared_ptr<FSItem>& item) {
    auto reply = ReplyRecorder<std::optional<FSItemAttributes>, FSError>::make();
    volume_->getAttributes(FSItemGetAttributesRequest(kFSItemAttributeType | kFSItemAttributeSize), item,
                           reply->handler());
    auto [found, error] = reply->first();
    // On failure the attributes are default-constructed, so the second half of the pair has to be
    // checked before the first is relied on.
    return {found.value_or(FSItemAttributes{}), numberOf(error)};
  }
  // Drops the error of the query: when the volume fails to answer, the result rests on default
  // attributes. After the service is killed, a step may therefore take either branch.
  bool isDirectory(const std::shared_ptr<FSItem>& item) {
    return attributes(item).first.type == FSItemType::directory;
  }

  // Returns 0 or the native error number. A successful open has to be paired with close, or the
  // volume goes on owing the handle.
  int open(const std::shared_ptr<FSItem>& item, FSOpenModes modes) {
    auto reply = testing::ErrorRecorder::make();
    volume_->openItem(item, modes, reply->handler());
    return numberOf(std::get<0>(reply->first()));
  }
  int close(const std::shared_ptr<FSItem>& item) {
    auto reply = testing::ErrorRecorder::make();
    // The modes passed to closeItem are those to keep open, so 0 gives up all of them.
    volume_->closeItem(item, 0, reply->handler());
    return numberOf(std::get<0>(reply->first()));
  }

  // Reads without opening the item first. The buffer has the full requested size, but only the
  // first count bytes belong to the answer, so a read that meets the end of the file returns
  // shorter data, as pread does.
  Outcome readItem(const std::shared_ptr<FSItem>& item, off_t offset, size_t size) {
    auto buffer = std::make_shared<FSMutableFileDataBuffer>(size);
    auto reply = ReplyRecorder<size_t, FSError>::make();
    volume_->read(item, offset, size, buffer, reply->handler());
    auto [count, error] = reply->first();
    if (error) return failed(numberOf(error));
    return Outcome{static_cast<long>(count), 0,
                   std::string(buffer->bytes().begin(), buffer->bytes().begin() + static_cast<long>(count))};
  }

  // Lists a whole directory through as many calls as it takes, with room limiting what one call
  // may pack. The names gather in the packer over all calls. The cap of 1000 calls keeps a listing
  // that never runs dry from hanging the test.
  std::vector<std::string> listing(const std::shared_ptr<FSItem>& directory, size_t room, int& error) {
    auto packer = std::make_shared<ListingPacker>(room);
    FSDirectoryVerifier verifier = 0;
    for (int calls = 0; calls < 1000; ++calls) {
      packer->nextCall();
      auto reply = ReplyRecorder<FSDirectoryVerifier, FSError>::make();
      // The first call starts from cookie 0 and verifier 0. Each later one resumes after the last
      // entry packed and hands back the verifier of the previous reply, which is how the volume
      // can tell that the listing continues.
      volume_->enumerateDirectory(directory, calls == 0 ? 0 : packer->lastCookie, verifier, std::nullopt, packer,
                                  reply->handler());
      FSError failure;
      std::tie(verifier, failure) = reply->first();
      if (failure) {
        error = numberOf(failure);
        return {};
      }
      // Only a call that packs nothing ends the listing; a call that is merely short does not.
      // Five entries with room for two would come as 2, 2, 1 and then 0.
      if (packer->packedThisCall() == 0) break;
    }
    error = 0;
    std::sort(packer->names.begin(), packer->names.end());
    return packer->names;
  }

  // --- The workload's steps, each answering as the plain call would. ---

  Outcome write(const std::string& path, off_t offset, const std::string& payload) {
    std::string leaf;
    Found parent = resolveParent(path, leaf);
    if (parent.error) return failed(parent.error);
    // The lookup picks the branch: a missing name is created, a directory is refused, an existing
    // file is opened for writing. Together they stand in for the plain side's open with O_WRONLY
    // and O_CREAT.
    Found file = lookup(leaf, parent.item);
    if (file.error == darwin::kENOENT) {
      auto reply = ReplyRecorder<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError>::make();
      auto mode = std::make_shared<FSItemSetAttributesRequest>();
      mode->mode = 0644;
      volume_->createItem(FSFileName(leaf), FSItemType::file, parent.item, mode, reply->handler());
      auto [created, name, error] = reply->first();
      if (error) return failed(numberOf(error));
      // A created item is given to the platform just as a looked-up one is, so it has to be held
      // and reclaimed in the same way.
      held_.insert(created);
      file = {created, 0};  // the creation opened it for reading and writing
    } else if (file.error) {
      return failed(file.error);
    } else if (isDirectory(file.item)) {
      return failed(darwin::kEISDIR);
    } else if (int error = open(file.item, kFSOpenModeWrite)) {
      return failed(error);
    }
    auto reply = ReplyRecorder<size_t, FSError>::make();
    volume_->write(std::vector<uint8_t>(payload.begin(), payload.end()), file.item, offset, reply->handler());
    auto [count, writeError] = reply->first();
    // The close comes before the write's error is looked at, so a failed write does not leave the
    // file open. If both fail, the write's error is reported, since that is the one pwrite would
    // give.
    const int closeError = close(file.item);
    if (writeError) return failed(numberOf(writeError));
    if (closeError) return failed(closeError);
    return Outcome{static_cast<long>(count), 0, {}};
  }

  Outcome read(const std::string& path, off_t offset, size_t size, bool throughOwnHandle) {
    Found file = resolve(path);
    if (file.error) return failed(file.error);
    if (isDirectory(file.item)) return failed(darwin::kEISDIR);
    // Without an own handle the volume has to serve a read on an item this step did not open. Both
    // ways must give the same bytes as the plain read.
    if (throughOwnHandle) {
      if (int error = open(file.item, kFSOpenModeRead)) return failed(error);
    }
    Outcome outcome = readItem(file.item, offset, size);
    if (throughOwnHandle) {
      // A close error counts only when the read succeeded; otherwise the read's own error is the
      // one to compare.
      if (int error = close(file.item); error && !outcome.error) return failed(error);
    }
    return outcome;
  }

  Outcome truncate(const std::string& path, uint64_t size, bool openForWriting) {
    Found file = resolve(path);
    if (file.error) return failed(file.error);
    if (isDirectory(file.item)) return failed(darwin::kEISDIR);
    if (openForWriting) {
      if (int error = open(file.item, kFSOpenModeWrite)) return failed(error);
    }
    auto request = std::make_shared<FSItemSetAttributesRequest>();
    request->size = size;
    auto reply = ReplyRecorder<std::optional<FSItemAttributes>, FSError>::make();
    volume_->setAttributes(request, file.item, reply->handler());
    auto [changed, error] = reply->first();
    // Success must mean that the size was really applied: the request has to be marked consumed,
    // and a size in the reply has to be the one asked for. Anything else becomes an I/O error,
    // which the plain truncate is not expected to return, so the comparison fails.
    if (!error && !request->wasAttributeConsumed(kFSItemAttributeSize)) return failed(darwin::kEIO);
    if (!error && changed && changed->size != size) return failed(darwin::kEIO);
    // Closes even when the size change failed, and only if this step opened the file.
    const int closeError = openForWriting ? close(file.item) : 0;
    if (error) return failed(numberOf(error));
    return closeError ? failed(closeError) : Outcome{};
  }

  Outcome rename(const std::string& from, const std::string& to) {
    std::string fromLeaf, toLeaf;
    // The order of checks decides which error wins when several apply: first both parents, then
    // the source name, then the target. Moving them could change the number reported for a rename
    // that is wrong in two ways.
    Found source = resolveParent(from, fromLeaf);
    if (source.error) return failed(source.error);
    Found destination = resolveParent(to, toLeaf);
    if (destination.error) return failed(destination.error);
    Found item = lookup(fromLeaf, source.item);
    if (item.error) return failed(item.error);
    Found over = lookup(toLeaf, destination.item);
    // A missing target is the ordinary case and leaves over.item null, which tells the volume that
    // nothing is replaced. Conflicts such as a file renamed over a directory are not checked here;
    // the volume has to refuse them itself.
    if (over.error && over.error != darwin::kENOENT) return failed(over.error);
    auto reply = ReplyRecorder<std::optional<FSFileName>, FSError>::make();
    volume_->renameItem(item.item, source.item, FSFileName(fromLeaf), FSFileName(toLeaf), destination.item,
                        over.item, reply->handler());
    return failedOr(std::get<1>(reply->first()));
  }

  Outcome remove(const std::string& path, bool directory) {
    std::string leaf;
    Found parent = resolveParent(path, leaf);
    if (parent.error) return failed(parent.error);
    Found item = lookup(leaf, parent.item);
    if (item.error) return failed(item.error);
    // As with the Linux calls, unlink of a directory gives EISDIR and rmdir of a file gives
    // ENOTDIR. Whether a directory is empty is left to the volume.
    if (isDirectory(item.item) != directory) return failed(directory ? darwin::kENOTDIR : darwin::kEISDIR);
    auto reply = testing::ErrorRecorder::make();
    // The removed item stays in held_, so the volume must cope with items whose name is gone until
    // they are reclaimed.
    volume_->removeItem(item.item, FSFileName(leaf), parent.item, reply->handler());
    return failedOr(std::get<0>(reply->first()));
  }

  Outcome makeDirectory(const std::string& path) {
    std::string leaf;
    Found parent = resolveParent(path, leaf);
    if (parent.error) return failed(parent.error);
    auto mode = std::make_shared<FSItemSetAttributesRequest>();
    mode->mode = 0755;
    auto reply = ReplyRecorder<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError>::make();
    // No lookup goes first, so a name already taken has to be refused by createItem itself, as
    // mkdir refuses it.
    volume_->createItem(FSFileName(leaf), FSItemType::directory, parent.item, mode, reply->handler());
    auto [created, name, error] = reply->first();
    if (created) held_.insert(created);
    return failedOr(error);
  }

  Outcome list(const std::string& path, size_t room) {
    // The type is not checked, so listing a file has to fail in the volume with the number the
    // plain side gives.
    Found directory = resolve(path);
    if (directory.error) return failed(directory.error);
    int error = 0;
    std::string text;
    for (const std::string& name : listing(directory.item, room, error)) text += name + "\n";
    return error ? failed(error) : Outcome{0, 0, text};
  }

  Outcome setXattr(const std::string& path, const std::string& name, const std::optional<std::string>& value) {
    Found item = resolve(path);
    if (item.error) return failed(item.error);
    std::optional<std::vector<uint8_t>> bytes;
    // An empty value still makes a present, empty vector; only a missing value stays nullopt and
    // means removal.
    if (value) bytes.emplace(value->begin(), value->end());
    auto reply = testing::ErrorRecorder::make();
    // Policy 0 sets the value whether or not the attribute exists, like lsetxattr with flags 0.
    // Policy 3, sent without a value, removes it, like lremovexattr.
    volume_->setXattr(FSFileName(name), bytes, item.item, value ? 0 : 3, reply->handler());
    return failedOr(std::get<0>(reply->first()));
  }

  Outcome getXattr(const std::string& path, const std::string& name) {
    Found item = resolve(path);
    if (item.error) return failed(item.error);
    auto reply = ReplyRecorder<std::optional<std::vector<uint8_t>>, FSError>::make();
    volume_->getXattr(FSFileName(name), item.item, reply->handler());
    auto [bytes, error] = reply->first();
    if (error) return failed(numberOf(error));
    const std::vector<uint8_t> value = bytes.value_or(std::vector<uint8_t>{});
    // The value is the attribute's length in bytes, which is what lgetxattr returns.
    return Outcome{static_cast<long>(value.size()), 0, std::string(value.begin(), value.end())};
  }

  // The platform gives up to `count` items it holds (never the root); the first failure.
  Outcome reclaimSome(std::mt19937_64& random, size_t count) {
    int firstError = 0;
    for (size_t i = 0; i < count; ++i) {
      // Rebuilt on every round, because the item picked last time has left held_. The same item is
      // thus not given up twice in one call.
      std::vector<std::shared_ptr<FSItem>> candidates;
      for (const auto& item : held_) {
        if (item != root_) candidates.push_back(item);
      }
      if (candidates.empty()) break;
      auto item = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random)];
      // Taken out before the call, so the item counts as given up even if the volume answers with
      // an error. The local pointer keeps it alive until the reply.
      held_.erase(item);
      auto reply = testing::ErrorRecorder::make();
      volume_->reclaimItem(item, reply->handler());
      // An error does not stop the loop: the remaining items are still given up, and only the
      // first error is kept for the result.
      if (int error = numberOf(std::get<0>(reply->first())); error && !firstError) firstError = error;
    }
    return firstError ? failed(firstError) : Outcome{};
  }

  // The tree as describePlainTree shows a plain one, read through the volume.
  std::string describe(const std::shared_ptr<FSItem>& directory = nullptr, const std::string& relative = "") {
    int error = 0;
    // Called without arguments, this starts at the root. It is not a passive look: each entry is
    // looked up, so afterwards held_ contains every item of the tree that was found. Room for 64
    // entries keeps the number of calls low.
    const std::vector<std::string> names = listing(directory ? directory : root_, 64, error);
    if (error) return "unreadable " + relative + "\n";
    std::ostringstream out;
    for (const std::string& name : names) {
      if (name == "." || name == "..") continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      Found item = lookup(name, directory ? directory : root_);
      if (item.error) {
        out << path << " vanished\n";
        continue;
      }
      std::string attributeText = describeXattrs(item.item);
      auto [attributes, attributesError] = this->attributes(item.item);
      if (attributes.type == FSItemType::directory) {
        out << path << "/" << attributeText << "\n" << describe(item.item, path);
        continue;
      }
      const uint64_t size = attributes.size.value_or(0);
      // Asks for one byte more than the reported size. For a file of size 5 it requests 6, so
      // contents that run past the size would change the hash and show as a difference.
      const Outcome contents = readItem(item.item, 0, size + 1);
      out << path << " size " << size << " hash " << std::hash<std::string>{}(contents.data) << attributeText
          << "\n";
    }
    return out.str();
  }

  // Handed out by reference so that a test can take an item out of the reclaim pool or count what
  // is held.
  std::set<std::shared_ptr<FSItem>>& held() { return held_; }

 private:
  static Outcome failedOr(const FSError& error) { return error ? failed(numberOf(error)) : Outcome{}; }

  std::string describeXattrs(const std::shared_ptr<FSItem>& item) {
    auto reply = ReplyRecorder<std::optional<std::vector<FSFileName>>, FSError>::make();
    volume_->listXattrs(item, reply->handler());
    auto [names, error] = reply->first();
    // describePlainTree has no such text, so a failed listing shows as a difference and does not
    // pass for an entry without attributes.
    if (error) return " unlisted";
    std::vector<std::string> attributes;
    for (const FSFileName& name : names.value_or(std::vector<FSFileName>{})) {
      const std::string text(name.string().value_or(""));
      attributes.push_back(text + "=" + getXattrOf(item, text));
    }
    std::sort(attributes.begin(), attributes.end());
    std::string result;
    for (const std::string& attribute : attributes) result += " " + attribute;
    return result;
  }

  // The error is dropped, and an attribute that cannot be read appears with an empty value, just
  // as on the plain side.
  std::string getXattrOf(const std::shared_ptr<FSItem>& item, const std::string& name) {
    auto reply = ReplyRecorder<std::optional<std::vector<uint8_t>>, FSError>::make();
    volume_->getXattr(FSFileName(name), item, reply->handler());
    auto [bytes, error] = reply->first();
    const std::vector<uint8_t> value = bytes.value_or(std::vector<uint8_t>{});
    return std::string(value.begin(), value.end());
  }

  std::shared_ptr<VelmoraVolume> volume_;
  std::shared_ptr<FSItem> root_;
  // Items from lookups and creations that were not yet reclaimed. The set shares ownership, so
  // they stay alive even after their names are removed.
  std::set<std::shared_ptr<FSItem>> held_;
};

// One random step, done through the volume and on the plain directory.
class Workload : testing::WorkloadChoices {
 public:
  // Keeps only a reference to the driver, which must outlive the workload. The plain path comes
  // without a trailing slash, since step appends one.
  Workload(uint64_t seed, VolumeDriver& driver, std::string plain)
      : WorkloadChoices(seed), driver_(driver), plain_(std::move(plain)) {}

  // Returns a description of the step.
  std::string step(Outcome& throughVolume, Outcome& onPlain) {
    // All the common choices are drawn before the switch, whether or not the chosen operation uses
    // them. Adding, dropping or reordering a draw changes which steps a given seed replays.
    const std::string a = pick(kNames), b = pick(kNames), directory = pick(kDirectories);
    // One draw in four forces offset 0; the others go up to 100000, often past the end of the
    // file, so that writes leave holes and reads start beyond the data.
    const off_t offset = static_cast<off_t>(uniform(0, 3) == 0 ? 0 : uniform(0, 100000));
    // One draw in four gives a tiny size of 0 to 16 bytes, which brings in empty reads and writes.
    const size_t size = static_cast<size_t>(uniform(0, 3) == 0 ? uniform(0, 16) : uniform(0, 40000));
    // Just three attribute names, k0 to k2, so that sets, gets and removals often meet the same
    // one.
    const std::string attribute = "k" + std::to_string(uniform(0, 2));
    const std::string value = "v" + std::to_string(uniform(0, 999));
    const bool variant = uniform(0, 1) == 1;
    const std::string pa = plain_ + "/" + a, pb = plain_ + "/" + b;
    const std::string linuxAttribute = kXattrPrefix + attribute;
    std::ostringstream what;
    // Of the 14 equally likely values, 0 and 1 write, 2 to 11 have one operation each, and 12 and
    // 13 fall to the default, which reclaims.
    switch (uniform(0, 13)) {
      case 0:
      case 1: {
        what << "write " << a << " at " << offset << ", " << size << " bytes";
        const std::string payload = bytes(size);
        throughVolume = driver_.write(a, offset, payload);
        const int fd = ::open(pa.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
          onPlain = plainOutcome(-1);
          break;
        }
        // plainOutcome reads errno, so it has to run before the close, which could overwrite it.
        onPlain = plainOutcome(::pwrite(fd, payload.data(), payload.size(), offset));
        ::close(fd);
        break;
      }
      case 2: {
        what << "read " << a << " at " << offset << ", " << size << " bytes"
             << (variant ? " through its own handle" : "");
        throughVolume = driver_.read(a, offset, size, variant);
        const int fd = ::open(pa.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          onPlain = plainOutcome(-1);
          break;
        }
        std::string buffer(size, '\0');
        onPlain = plainOutcome(::pread(fd, buffer.data(), size, offset));
        if (onPlain.value >= 0) onPlain.data = buffer.substr(0, static_cast<size_t>(onPlain.value));
        ::close(fd);
        break;
      }
      case 3:
        what << "truncate " << a << " to " << offset << (variant ? " while open for writing" : "");
        throughVolume = driver_.truncate(a, static_cast<uint64_t>(offset), variant);
        // The plain call is the same for both variants: whether the volume's file is open must not
        // affect the result.
        onPlain = plainOutcome(::truncate(pa.c_str(), offset));
        break;
      case 4:
        what << "rename " << a << " to " << b;
        throughVolume = driver_.rename(a, b);
        // Both names come from the same list and may be equal. Renaming an existing entry to
        // itself succeeds and changes nothing, and the volume has to agree.
        onPlain = plainOutcome(::rename(pa.c_str(), pb.c_str()));
        break;
      case 5:
        what << "unlink " << a;
        throughVolume = driver_.remove(a, false);
        onPlain = plainOutcome(::unlink(pa.c_str()));
        break;
      case 6:
        what << "mkdir " << a;
        throughVolume = driver_.makeDirectory(a);
        onPlain = plainOutcome(::mkdir(pa.c_str(), 0755));
        break;
      case 7:
        what << "rmdir " << a;
        throughVolume = driver_.remove(a, true);
        onPlain = plainOutcome(::rmdir(pa.c_str()));
        break;
      case 8: {
        // Room for only 1 to 4 entries makes most listings span several calls and so exercises the
        // cookies.
        const size_t room = static_cast<size_t>(uniform(1, 4));
        what << "list " << (directory.empty() ? "/" : directory) << ", " << room << " entries per call";
        throughVolume = driver_.list(directory, room);
        if (const auto listing = testing::sortedListing(plain_ + "/" + directory)) {
          onPlain = Outcome{0, 0, *listing};
        } else {
          // Relies on errno as sortedListing left it, so nothing may come between that failure and
          // this line.
          onPlain = plainOutcome(-1);
        }
        break;
      }
      case 9:
        what << "setxattr " << a << " " << attribute << "=" << value;
        throughVolume = driver_.setXattr(a, attribute, value);
        onPlain = plainOutcome(::lsetxattr(pa.c_str(), linuxAttribute.c_str(), value.data(), value.size(), 0));
        break;
      case 10: {
        what << "getxattr " << a << " " << attribute;
        throughVolume = driver_.getXattr(a, attribute);
        // Ample for the values this workload sets, which run from "v0" to "v999" and take at most
        // 4 bytes.
        char buffer[256];
        onPlain = plainOutcome(::lgetxattr(pa.c_str(), linuxAttribute.c_str(), buffer, sizeof buffer));
        if (onPlain.value >= 0) onPlain.data.assign(buffer, static_cast<size_t>(onPlain.value));
        break;
      }
      case 11:
        what << "removexattr " << a << " " << attribute;
        throughVolume = driver_.setXattr(a, attribute, std::nullopt);
        onPlain = plainOutcome(::lremovexattr(pa.c_str(), linuxAttribute.c_str()));
        break;
      default:
        what << "reclaim up to 4 items";
        // Reclaiming has no plain counterpart, so it is compared with plain success. Later lookups
        // must find the same tree although the volume has given these items up.
        throughVolume = driver_.reclaimSome(random, 4);
        onPlain = Outcome{};
        break;
    }
    return what.str();
  }

 private:
  VolumeDriver& driver_;
  std::string plain_;
};

// The module loaded on a served directory, its volume activated and mounted.
class ServedWorkloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the service starts, so that error lines from the whole session are
    // captured.
    Logger::setSink(sink);
    std::ofstream(served.scratch() + "/hello.txt") << "hello\n";  // the served tree's start
    ASSERT_TRUE(served.start());
  }
  // The logger is global, so the fixture's sink is detached before the next test.
  void TearDown() override { Logger::setSink(nullptr); }

  // Loads the module, then activates and mounts the volume, in that order. An ASSERT here leaves
  // only this function and not the test, which is why the tests check root right after calling it.
  void load(VolumeTiming timing) {
    auto bundle =
        Bundle::load(URL::fileURL(VELMORA_BINARY_DIR "/Velmora.app/Contents/PlugIns/VelmoraFSKit.appex", true));
    ASSERT_TRUE(bundle);
    fileSystem = std::make_shared<VelmoraFileSystem>(bundle);
    // Has to precede loadResource, which hands out the volume that runs with this timing.
    fileSystem->setVolumeTimingForTest(std::move(timing));
    resource = std::make_shared<FSPathURLResource>(URL::fileURL(served.resource(), true), true);
    auto loaded = ReplyRecorder<std::shared_ptr<FSVolume>, FSError>::make();
    fileSystem->loadResource(resource, FSTaskOptions{}, loaded->handler());
    auto [fsVolume, loadError] = loaded->first();
    ASSERT_EQ(loadError, std::nullopt);
    // The module answers with the base type. The cast gives the driver the concrete volume, or
    // null, which the next line catches, if it is something else.
    volume = std::dynamic_pointer_cast<VelmoraVolume>(fsVolume);
    ASSERT_TRUE(volume);

    auto activated = testing::ItemRecorder::make();
    volume->activate(FSTaskOptions{}, activated->handler());
    FSError activateError;
    std::tie(root, activateError) = activated->first();
    ASSERT_EQ(activateError, std::nullopt);
    auto mounted = testing::ErrorRecorder::make();
    volume->mount(FSTaskOptions{{"-o", "rw"}}, mounted->handler());
    ASSERT_EQ(std::get<0>(mounted->first()), std::nullopt);
  }

  // Unmount, then unload: each answers once, within the recorder's bounded wait.
  void unmountAndUnload() {
    auto unmounted = ReplyRecorder<>::make();
    volume->unmount(unmounted->handler());
    unmounted->first();
    // first only waits for the first answer, so the count is what catches a handler called twice.
    EXPECT_EQ(unmounted->count(), 1u);
    auto unloaded = testing::ErrorRecorder::make();
    fileSystem->unloadResource(resource, FSTaskOptions{}, unloaded->handler());
    EXPECT_EQ(std::get<0>(unloaded->first()), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<VelmoraFileSystem::Idle>(fileSystem->lifecycle()));
    // The fixture still owns the volume after the unload, so its state can be inspected here.
    testing::expectSettled(*volume);
  }

  std::vector<std::string> errorLines() const {
    std::vector<std::string> lines;
    for (const LogRecord& record : sink->records()) {
      if (record.level == LogLevel::error) lines.push_back(record.message);
    }
    return lines;
  }

  // Members are destroyed in reverse order: the root and the volume go first, then the module,
  // then the served directory, and the sink last. Keep this order when adding fields.
  std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
  ServedDirectory served;
  std::shared_ptr<VelmoraFileSystem> fileSystem;
  std::shared_ptr<FSPathURLResource> resource;
  std::shared_ptr<VelmoraVolume> volume;
  std::shared_ptr<FSItem> root;
};

// Compares after every single step, so a difference is reported at the step that caused it and not
// many steps later.
TEST_F(ServedWorkloadTest, TheVolumeBehavesAsAPlainDirectoryAndGivesEverythingBack) {
  const uint64_t seed = testing::workloadSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with VELMORA_WORKLOAD_SEED=" + std::to_string(seed) + ")");
  load(VolumeTiming{});
  ASSERT_TRUE(root);
  VolumeDriver driver(volume, root);
  Workload workload(seed, driver, served.scratch());

  constexpr int kSteps = 150;
  for (int i = 0; i < kSteps; ++i) {
    Outcome throughVolume, onPlain;
    const std::string what = workload.step(throughVolume, onPlain);
    // Stops at the first difference, since later steps would start from two different trees and
    // their results would mean nothing.
    ASSERT_EQ(throughVolume, onPlain) << "step " << i << ": " << what;
    // Describing the tree also looks every entry up again, which refills held_ for the next
    // reclaim step.
    const std::string volumeTree = driver.describe();
    ASSERT_EQ(volumeTree, describePlainTree(served.scratch())) << "step " << i << ": " << what;
  }
  // What the volume showed is what the served disk holds.
  EXPECT_EQ(describePlainTree(served.root()), describePlainTree(served.scratch()));

  // Has to come before stop, whose report counts what the service still holds. The driver does not
  // reclaim its items first, so unmount and unload must give back everything it still held.
  unmountAndUnload();
  const nlohmann::json report = served.stop();
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["lookup_references"], 0);
  EXPECT_EQ(report["handles"], 0);
  EXPECT_EQ(report["directory_handles"], 0);
  // A give-back the service refused (one too many) or a clean-up that failed shows here.
  EXPECT_EQ(errorLines(), std::vector<std::string>{});
}

// Before the kill the results must match the plain directory; after it only the fact of an answer
// counts, and the session must still close in order.
TEST_F(ServedWorkloadTest, AServiceKilledHalfWayLeavesEveryOperationAnsweredAndTheSessionEnding) {
  const uint64_t seed = testing::workloadSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with VELMORA_WORKLOAD_SEED=" + std::to_string(seed) + ")");
  // Shortened timing, so that waiting for a service that is gone does not outlast the recorders'
  // own limits.
  load(VolumeTiming::shortenedForTest(2s));
  ASSERT_TRUE(root);
  VolumeDriver driver(volume, root);
  Workload workload(seed, driver, served.scratch());

  constexpr int kStepsBefore = 40;
  for (int i = 0; i < kStepsBefore; ++i) {
    Outcome throughVolume, onPlain;
    const std::string what = workload.step(throughVolume, onPlain);
    ASSERT_EQ(throughVolume, onPlain) << "step " << i << ": " << what;
  }
  driver.describe();  // every item of the tree held, with its references
  // A file left open, so that its handles too are owed to a service that is gone.
  ASSERT_EQ(driver.write("open.bin", 0, "open"), (Outcome{4, 0, {}}));
  // open.bin was written through the volume only, so from here on the two sides differ by design
  // and are no longer compared.
  VolumeDriver::Found open = driver.resolve("open.bin");
  ASSERT_EQ(open.error, 0);
  ASSERT_EQ(driver.open(open.item, kFSOpenModeRead | kFSOpenModeWrite), 0);
  driver.held().erase(open.item);  // the platform reclaims no item it holds open

  ASSERT_TRUE(served.kill());
  // Every operation answers (the recorders' bounded waits fail the test otherwise); what
  // it answers no longer matters.
  constexpr int kStepsAfter = 30;
  for (int i = 0; i < kStepsAfter; ++i) {
    Outcome throughVolume, onPlain;
    // Both outcomes are discarded. The check lies in the driver's recorders, which need a reply to
    // each call.
    workload.step(throughVolume, onPlain);
  }
  // Reading and closing the open file must report errors: the volume may not pass off a lost
  // service as success or as an empty file.
  EXPECT_NE(driver.readItem(open.item, 0, 4).error, 0);
  EXPECT_NE(driver.close(open.item), 0);
  std::mt19937_64 random(seed);
  // Gives up everything still held. The result is ignored, because errors are to be expected
  // without a service.
  driver.reclaimSome(random, driver.held().size());

  // Makes the same demands as with a living service: one answer to the unmount, an unload without
  // error and an idle module.
  unmountAndUnload();
  // Since the unload itself answers without error, the log is where the failed clean-up has to
  // show.
  EXPECT_TRUE(sink->contains("Filesystem cleanup failed"));
}

}  // namespace
}  // namespace velmora
