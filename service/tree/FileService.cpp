/*
 * Turns file-service requests into Linux system calls on one served directory and answers with
 * inode numbers, handles and attributes. perform() picks an operation by its name; reading,
 * writing and getting or setting extended attributes have methods of their own. Requests name
 * objects by number, and table_, shared by all operations, leads from a number to the inode, its
 * descriptor or an open handle. Errors leave as ServiceFailure. lookup, readdir, create, mkdir and
 * symlink take references for the client, which end through forget or batchforget, or through
 * withdraw() when the reply was not delivered.
 */
#include "service/tree/FileService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/DarwinErrno.h"
#include "platform/Logger.h"
#include "platform/UniqueDescriptor.h"
#include "service/ServiceFailure.h"

namespace velmora::service {

namespace {

constexpr std::string_view kXattrPrefix = FileService::kXattrPrefix;

// The logger is built at the first call, so it does not depend on the order in which static
// objects of different files are initialised.
const Logger& serviceLog() {
  static const Logger log("com.corvantix.velmora.service", "Service");
  return log;
}

// The default argument reads errno at the place of the call, so this must come directly after the
// failed system call, before anything else can change errno.
[[noreturn]] void failLinux(int linuxErrno = errno) { throw ServiceFailure::fromLinux(linuxErrno); }
// Takes a number from the darwin namespace; an errno of this system goes through failLinux()
// instead.
[[noreturn]] void fail(int darwinErrno) { throw ServiceFailure(darwinErrno); }

// Not every file system records a birth time, so asking for STATX_BTIME does not promise one;
// attributesOf() looks at the returned mask.
constexpr unsigned kStatMask = STATX_BASIC_STATS | STATX_BTIME;

// The empty path with AT_EMPTY_PATH asks about the descriptor's own object, which also works for
// an O_PATH descriptor and for an object that no longer has a name.
struct statx statOf(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatMask, &st) != 0) failLinux();
  return st;
}

// The attributes of `name` in the directory `directoryFd`, the name itself (a symbolic link
// is not followed); nothing when there is no such name.
std::optional<struct statx> statAt(int directoryFd, const std::string& name) {
  struct statx st {};
  // errno is left as statx set it: referenceChild() calls failLinux() right after an empty result
  // and relies on that.
  if (::statx(directoryFd, name.c_str(), AT_SYMLINK_NOFOLLOW, kStatMask, &st) != 0) return std::nullopt;
  return st;
}

// Joins seconds and nanoseconds in one signed 64-bit count, clamped at both ends instead of
// overflowing. The limit divided by a billion is 9223372036; staying one second inside it leaves
// room for the nanoseconds, so 9223372035 s is still computed, while 9223372036 s gives the
// largest value.
int64_t nanoseconds(const struct statx_timestamp& time) {
  constexpr int64_t kBillion = 1000000000;
  if (time.tv_sec > std::numeric_limits<int64_t>::max() / kBillion - 1) return std::numeric_limits<int64_t>::max();
  if (time.tv_sec < std::numeric_limits<int64_t>::min() / kBillion + 1) return std::numeric_limits<int64_t>::min();
  return time.tv_sec * kBillion + static_cast<int64_t>(time.tv_nsec);
}

ServiceReply nodeReply(ReplyNode node) {
  ServiceReply reply;
  reply.node = std::move(node);
  return reply;
}

ServiceReply handleReply(uint64_t handle) {
  ServiceReply reply;
  reply.handle = handle;
  return reply;
}

// An object of a type the table does not serve is answered as ENOENT, as if the name did not
// exist. readdir() depends on this very number to leave such entries out of a page.
ReplyAttributes attributesOf(const struct statx& st) {
  const auto type = NodeTable::typeOf(st.stx_mode);
  if (!type) fail(darwin::kENOENT);
  ReplyAttributes attributes;
  attributes.size = static_cast<uint64_t>(st.stx_size);
  attributes.nlink = static_cast<uint32_t>(st.stx_nlink);
  attributes.mode = static_cast<uint32_t>(st.stx_mode);
  attributes.type = *type;
  attributes.uid = static_cast<uint32_t>(st.stx_uid);
  attributes.gid = static_cast<uint32_t>(st.stx_gid);
  attributes.atimeNS = nanoseconds(st.stx_atime);
  attributes.mtimeNS = nanoseconds(st.stx_mtime);
  attributes.ctimeNS = nanoseconds(st.stx_ctime);
  // Without the mask bit the birth time field holds nothing usable, so 0 is sent.
  attributes.birthtimeNS = (st.stx_mask & STATX_BTIME) ? nanoseconds(st.stx_btime) : int64_t{0};
  return attributes;
}

// An absent time becomes UTIME_OMIT, which makes the kernel leave that timestamp alone, so one of
// the two can be set without the other.
struct timespec timespecOf(const std::optional<int64_t>& ns) {
  if (!ns) return {0, UTIME_OMIT};
  constexpr int64_t kBillion = 1000000000;
  int64_t seconds = *ns / kBillion;
  int64_t rest = *ns % kBillion;
  // Division rounds toward zero, but tv_nsec must lie between 0 and 999999999. For -1 ns the
  // quotient is 0 and the rest -1; the correction gives -1 s and 999999999 ns, the same moment.
  if (rest < 0) {
    rest += kBillion;
    --seconds;
  }
  return {static_cast<time_t>(seconds), static_cast<long>(rest)};
}

// Translates the wire's access value, 1 for reading, 2 for writing and 3 for both. Anything else,
// 0 included, is refused with EINVAL before a file is opened.
int openFlags(uint32_t access) {
  switch (access) {
    case 1:
      return O_RDONLY;
    case 2:
      return O_WRONLY;
    case 3:
      return O_RDWR;
    default:
      fail(darwin::kEINVAL);
  }
}

// Only the permission, set-ID and sticky bits may be given; file type bits or higher ones are
// refused rather than masked off. The process umask still applies when the result is used to
// create something.
uint32_t creationMode(const std::optional<uint32_t>& mode, uint32_t fallback) {
  const uint32_t value = mode.value_or(fallback);
  if (value > 07777) fail(darwin::kEINVAL);
  return value;
}

// The length limit is checked on the client's name, before the prefix is added, so the prefix does
// not count against it.
std::string linuxXattrName(const std::string& name) {
  FileService::validateXattrName(name);
  return std::string(kXattrPrefix) + name;
}

}  // namespace

// The root is opened while the table's arguments are evaluated: if it is missing or not a
// directory, construction throws and no table is built. O_PATH is enough for resolving names below
// it and needs no read permission on the directory.
FileService::FileService(const std::string& rootPath, size_t descriptorCacheSize)
    : table_(
          [&] {
            const int fd = ::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) failLinux();
            return fd;
          }(),
          descriptorCacheSize) {}

size_t FileService::defaultDescriptorCacheSize() {
  // An eighth of what the process may open: the rest stays for connections, handles and
  // the descriptors requests open for a moment.
  rlimit limit{};
  // An unreadable or unlimited soft limit gives no number to divide, so the maximum is used.
  // Otherwise a limit of 1024, say, gives 128, which is then brought within the two bounds.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaximumCachedDescriptors;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 8), kMinimumCachedDescriptors,
                            kMaximumCachedDescriptors);
}

// A name must be exactly one component. A slash would lead into another directory, "." and ".."
// would name the directory itself or its parent, and a NUL would cut the name short once it is
// passed as a C string. The length is counted in bytes, not characters. Each operation that takes
// a name calls this before using it.
void FileService::validateName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    fail(darwin::kEINVAL);
  }
  if (name.size() > kMaximumNameBytes) fail(darwin::kENAMETOOLONG);
  if (name == "." || name == "..") fail(darwin::kEINVAL);
}

// Slashes are allowed here, since an attribute name is not a path; a NUL would still shorten the
// name given to the system call.
void FileService::validateXattrName(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) fail(darwin::kEINVAL);
  if (name.size() > kMaximumXattrNameBytes) fail(darwin::kENAMETOOLONG);
}

ServiceReply FileService::perform(const ServiceRequest& request, ClientId client) {
  using Operation = ServiceReply (FileService::*)(const ServiceRequest&, ClientId);
  // Built once, at the first request, and only read afterwards, so concurrent requests can search
  // it without a lock. A new operation must be entered here to be reachable by name, and in
  // withdraw() if its reply carries a reference or a handle.
  static const std::unordered_map<std::string, Operation> operations = {
      {"lookup", &FileService::lookup},
      {"getattr", &FileService::getattr},
      {"setattr", &FileService::setattr},
      {"open", &FileService::open},
      {"opendir", &FileService::opendir},
      {"readdir", &FileService::readdir},
      {"releasedir", &FileService::releasedir},
      {"release", &FileService::release},
      {"flush", &FileService::flush},
      {"fsync", &FileService::fsync},
      {"forget", &FileService::forget},
      {"batchforget", &FileService::batchforget},
      {"create", &FileService::create},
      {"mkdir", &FileService::mkdir},
      {"unlink", &FileService::unlink},
      {"rmdir", &FileService::rmdir},
      {"rename", &FileService::rename},
      {"readlink", &FileService::readlink},
      {"symlink", &FileService::symlink},
      {"statfs", &FileService::statfs},
      {"listxattr", &FileService::listxattr},
      {"removexattr", &FileService::removexattr},
  };
  auto it = operations.find(request.op);
  if (it == operations.end()) fail(darwin::kENOTSUP);
  return (this->*(it->second))(request, client);
}

// Takes back what a reply gave the client when the client never got it; otherwise the references
// and handles would stay with nobody knowing of them. Changes on disk are not undone: a file that
// create made remains. Being noexcept, it logs a failure instead of passing it on.
void FileService::withdraw(const ServiceRequest& request, const ServiceReply& reply, ClientId client) noexcept {
  try {
    const std::string& op = request.op;
    std::vector<std::pair<uint64_t, uint64_t>> references;
    // The operation's name decides, not just the presence of a node: getattr and setattr also
    // reply with one but take no reference, and forgetting one for them would take away a
    // reference the client still counts on.
    if (reply.node && (op == "lookup" || op == "create" || op == "mkdir" || op == "symlink")) {
      references.emplace_back(reply.node->inode, 1);
    } else if (reply.entries && op == "readdir") {
      // One reference for each entry, matching the one readdir() took for it; an inode that
      // appears under two names in the page is therefore given back twice.
      for (const auto& entry : *reply.entries) references.emplace_back(entry.node.inode, 1);
    }
    if (reply.handle && op == "open") {
      table_.removeFile(*reply.handle, ServiceRequest::require(request.inode));
    } else if (reply.handle && reply.node && op == "create") {
      // create has no inode in its request, so the number comes from the reply; open and opendir
      // replies hold only the handle, so there it comes from the request.
      table_.removeFile(*reply.handle, reply.node->inode);
    } else if (reply.handle && op == "opendir") {
      table_.removeDirectory(*reply.handle, ServiceRequest::require(request.inode));
    }
    if (!references.empty()) table_.forget(references, client);
  } catch (const std::exception& error) {
    serviceLog().error(std::string("Withdrawing an undelivered reply failed: ") + error.what());
  }
}

// Finds the inode and insists on a directory, so that callers can use it as a parent without
// checking the type themselves.
std::shared_ptr<ServedInode> FileService::directory(uint64_t number) {
  auto inode = table_.find(number);
  if (inode->type != NodeType::dir) fail(darwin::kENOTDIR);
  return inode;
}

ReplyNode FileService::node(const ServedInode& inode, const struct statx& st) const {
  return ReplyNode{inode.number, inode.generation, attributesOf(st)};
}

// Tries the last known location first, which can answer without a descriptor of the object itself.
struct statx FileService::attributes(const std::shared_ptr<ServedInode>& inode) {
  const NodeLocation where = table_.location(inode);
  struct statx st {};
  // A successful statx is not enough: the name may meanwhile hold another object, whose attributes
  // must not be reported under this inode's number. isObject() compares before the result is used.
  if (::statx(where.at->get(), where.path(), where.flags() | AT_SYMLINK_NOFOLLOW, kStatMask, &st) == 0 &&
      inode->isObject(st)) {
    return st;
  }
  // Not where it was last seen: its descriptor tells whether it is gone, replaced or still
  // reachable through an open handle.
  return statOf(table_.descriptor(inode)->get());
}

// Resolves a name and takes one reference on what it holds, for the client. The attributes replied
// are those the reference was made from, so number and attributes describe the same object. The
// caller owes the reference back if its reply is not sent.
ReplyNode FileService::referenceChild(const std::shared_ptr<ServedInode>& parent, int parentFd, const std::string& name,
                                      ClientId client, NodeTable::Origin origin) {
  const auto st = statAt(parentFd, name);
  if (!st) failLinux();
  auto inode = table_.reference(parent, name, *st, client, origin);
  try {
    return node(*inode, *st);
  } catch (...) {
    // node() throws for a type that is not served. The client will not learn the number then, so
    // the reference just taken is dropped here.
    table_.forget({{inode->number, 1}}, client);
    throw;
  }
}

ServiceReply FileService::lookup(const ServiceRequest& request, ClientId client) {
  auto parent = directory(ServiceRequest::require(request.parent));
  const std::string& name = ServiceRequest::require(request.name);
  validateName(name);
  const Descriptor at = table_.descriptor(parent);
  return nodeReply(referenceChild(parent, at->get(), name, client));
}

ServiceReply FileService::getattr(const ServiceRequest& request, ClientId) {
  const uint64_t number = ServiceRequest::require(request.inode);
  // With a handle the open file itself is asked, so the answer holds even after its name was
  // changed or removed.
  if (request.handle) {
    auto handle = table_.file(*request.handle, number);
    return nodeReply(node(*handle->inode, statOf(handle->fd)));
  }
  auto inode = table_.find(number);
  return nodeReply(node(*inode, attributes(inode)));
}

// The arguments are checked before the first change, so a refused mode or size leaves the object
// as it was. After that the changes are made one by one, and those already made stay if a later
// system call fails. A handle, when given, is preferred over opening the object.
ServiceReply FileService::setattr(const ServiceRequest& request, ClientId) {
  const uint64_t number = ServiceRequest::require(request.inode);
  auto inode = table_.find(number);
  std::shared_ptr<FileHandle> handle;
  if (request.handle) handle = table_.file(*request.handle, number);
  const ServiceAttributeChanges changes = request.attributes.value_or(ServiceAttributeChanges{});
  if (changes.mode && *changes.mode > 07777) fail(darwin::kEINVAL);
  // Going through /proc would follow a link to its target; links keep their mode.
  if (changes.mode && inode->type == NodeType::symlink) fail(darwin::kENOTSUP);
  if (changes.size) {
    if (inode->type == NodeType::dir) fail(darwin::kEISDIR);
    if (inode->type != NodeType::file) fail(darwin::kEINVAL);
    // off_t is signed; a larger size would turn negative in the cast below.
    if (*changes.size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) fail(darwin::kEFBIG);
  }
  // Opened only when a change needs it: the object itself, checked to be this inode's.
  Descriptor at;
  // The first call fetches the descriptor and later ones use it again, so owner, mode and times
  // all reach the same object. A request that changes nothing, or only the size, never fetches it.
  auto object = [&]() -> const PathDescriptor& {
    if (!at) at = table_.descriptor(inode);
    return *at;
  };

  // The owner first: a change of owner clears the set-user-ID and set-group-ID bits, which
  // a mode given in the same request sets again. Then the size, then the mode, and the
  // times last, since truncating sets the modification time.
  if (changes.uid || changes.gid) {
    // For chown, -1 means "leave as it is", so a request may change the user or the group alone.
    const uid_t uid = changes.uid ? static_cast<uid_t>(*changes.uid) : static_cast<uid_t>(-1);
    const gid_t gid = changes.gid ? static_cast<gid_t>(*changes.gid) : static_cast<gid_t>(-1);
    const int result = handle ? ::fchown(handle->fd, uid, gid)
                              : ::fchownat(object().get(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    if (result != 0) failLinux();
  }
  if (changes.size) {
    const off_t size = static_cast<off_t>(*changes.size);
    // ftruncate needs a descriptor open for writing. A handle opened only for reading cannot
    // serve, so the inode is then opened again for this one call and closed at the end of the
    // block.
    if (handle && handle->writable()) {
      if (::ftruncate(handle->fd, size) != 0) failLinux();
    } else {
      UniqueDescriptor fd(table_.reopen(inode, O_WRONLY));
      if (::ftruncate(fd.get(), size) != 0) failLinux();
    }
  }
  if (changes.mode) {
    const int result =
        handle ? ::fchmod(handle->fd, *changes.mode) : ::chmod(object().procPath().c_str(), *changes.mode);
    if (result != 0) failLinux();
  }
  if (changes.atimeNS || changes.mtimeNS) {
    const struct timespec times[2] = {timespecOf(changes.atimeNS), timespecOf(changes.mtimeNS)};
    int result;
    if (handle) {
      result = ::futimens(handle->fd, times);
    } else if (inode->type == NodeType::symlink) {
      // For a link the times are set on the link itself, through its descriptor; the /proc path in
      // the branch below would be followed.
      result = ::utimensat(object().get(), "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    } else {
      result = ::utimensat(AT_FDCWD, object().procPath().c_str(), times, 0);
    }
    if (result != 0) failLinux();
  }
  // The reply reads the attributes again after all changes, from the descriptor that was used for
  // them where there is one, so it shows their side effects too, such as the new change time.
  if (handle) return nodeReply(node(*inode, statOf(handle->fd)));
  if (at) return nodeReply(node(*inode, statOf(at->get())));
  return nodeReply(node(*inode, attributes(inode)));
}

ServiceReply FileService::open(const ServiceRequest& request, ClientId client) {
  const uint64_t number = ServiceRequest::require(request.inode);
  const uint32_t access = ServiceRequest::require(request.access);
  const int flags = openFlags(access);
  auto inode = table_.find(number);
  if (inode->type == NodeType::dir) fail(darwin::kEISDIR);
  // Anything else that is not a regular file gets ELOOP, the error an open that must not follow
  // links gives for a symbolic link.
  if (inode->type != NodeType::file) fail(darwin::kELOOP);
  // reopen() returns a plain descriptor owned by its caller; here it passes to the table, which
  // keeps it under the returned handle until release.
  return handleReply(table_.addFile(table_.reopen(inode, flags), number, access, client));
}

ServiceReply FileService::release(const ServiceRequest& request, ClientId) {
  table_.removeFile(ServiceRequest::require(request.handle), ServiceRequest::require(request.inode));
  return {};
}

ServiceReply FileService::flush(const ServiceRequest& request, ClientId) {
  auto handle = table_.file(ServiceRequest::require(request.handle), ServiceRequest::require(request.inode));
  // Closing a duplicate reports the errors a file system defers to close, without
  // ending the handle.
  const int duplicate = ::dup(handle->fd);
  if (duplicate < 0) failLinux();
  // close() ends the duplicate even when it reports an error, so there is nothing to retry or
  // clean up.
  if (::close(duplicate) != 0) failLinux();
  return {};
}

ServiceReply FileService::fsync(const ServiceRequest& request, ClientId) {
  auto handle = table_.file(ServiceRequest::require(request.handle), ServiceRequest::require(request.inode));
  if (::fsync(handle->fd) != 0) failLinux();
  return {};
}

ServiceReply FileService::opendir(const ServiceRequest& request, ClientId client) {
  const uint64_t number = ServiceRequest::require(request.inode);
  auto inode = directory(number);
  // Listing needs a descriptor open for reading; getdents64 does not accept an O_PATH one.
  return handleReply(table_.addDirectory(table_.reopen(inode, O_RDONLY | O_DIRECTORY), number, client));
}

// Offset 0 reads all names into the handle; later pages are cut from that list, so entries added
// or removed meanwhile do not shift the offsets. An offset is the index of the next name. With
// three names and pages of two, the first page ends with nextOffset 2 and eof false; asking again
// at 2 gives the third name, nextOffset 3 and eof true.
ServiceReply FileService::readdir(const ServiceRequest& request, ClientId client) {
  const uint64_t number = ServiceRequest::require(request.inode);
  auto handle = table_.directory(ServiceRequest::require(request.handle), number);
  const uint64_t offset = request.offset.value_or(0);
  // Held for the whole page: the name list and the descriptor's read position belong to the
  // handle, and two requests on it would otherwise mix their listings.
  std::lock_guard lock(handle->mutex);
  if (offset == 0) {
    handle->names.clear();
    // Stays false until the directory was read to its end. If reading fails halfway, a later page
    // is refused instead of being served from a partial list.
    handle->listed = false;
    // The descriptor stands where the last listing ended; without going back, a second listing
    // would find nothing.
    if (::lseek(handle->fd, 0, SEEK_SET) < 0) failLinux();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t count = ::getdents64(handle->fd, buffer.data(), buffer.size());
      if (count < 0) failLinux();
      if (count == 0) break;
      for (ssize_t position = 0; position < count;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + position);
        // Records differ in length, so each one says where the next begins.
        position += entry->d_reclen;
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || !isValidUTF8(name)) continue;
        handle->names.emplace_back(name);
      }
    }
    handle->listed = true;
  }
  // An offset equal to the number of names is valid and gives an empty page with eof set, which is
  // also the answer for an empty directory at offset 0. Only a larger one, or a page asked for
  // before any listing, is an error.
  if (!handle->listed || offset > handle->names.size()) fail(darwin::kEINVAL);

  std::vector<ReplyEntry> entries;
  std::vector<std::pair<uint64_t, uint64_t>> taken;
  size_t index = static_cast<size_t>(offset);
  try {
    while (index < handle->names.size() && entries.size() < kMaximumPageEntries) {
      // The index moves on before the name is resolved, so a name left out is not tried again, and
      // the entry's own offset below already points behind it. Names left out do not count toward
      // the page size.
      const std::string& name = handle->names[index++];
      ReplyNode child;
      try {
        // Resolved in the handle's own descriptor: listing costs no other.
        child = referenceChild(handle->inode, handle->fd, name, client);
      } catch (const ServiceFailure& failure) {
        // Gone since the listing was read, or not a served type: leave it out.
        if (failure.errorNumber() == darwin::kENOENT) continue;
        throw;
      }
      // Noted before the entry is added, so that a failure while adding it still gives this
      // reference back.
      taken.emplace_back(child.inode, 1);
      entries.push_back(ReplyEntry{name, static_cast<uint64_t>(index), child});
    }
  } catch (...) {
    // The page is not handed out, so neither are its references.
    if (!taken.empty()) table_.forget(taken, client);
    throw;
  }
  ServiceReply reply;
  reply.entries = std::move(entries);
  reply.nextOffset = static_cast<uint64_t>(index);
  // Compares against the stored list, not the number of entries sent, since some names may have
  // been left out.
  reply.eof = index >= handle->names.size();
  return reply;
}

ServiceReply FileService::releasedir(const ServiceRequest& request, ClientId) {
  table_.removeDirectory(ServiceRequest::require(request.handle), ServiceRequest::require(request.inode));
  return {};
}

ServiceReply FileService::forget(const ServiceRequest& request, ClientId client) {
  // The client says how many references it drops, because repeated lookups of one object each
  // added one.
  table_.forget({{ServiceRequest::require(request.inode), ServiceRequest::require(request.n)}}, client);
  return {};
}

ServiceReply FileService::batchforget(const ServiceRequest& request, ClientId client) {
  table_.forget(ServiceRequest::require(request.forgets), client);
  return {};
}

// Name, access and mode are all checked before openat, so a refused request leaves no file behind.
// Without an access value the file is opened for reading and writing.
ServiceReply FileService::create(const ServiceRequest& request, ClientId client) {
  auto parent = directory(ServiceRequest::require(request.parent));
  const std::string& name = ServiceRequest::require(request.name);
  validateName(name);
  const uint32_t access = request.access.value_or(3);
  const int flags = openFlags(access);
  const uint32_t mode = creationMode(request.mode, 0644);
  const Descriptor at = table_.descriptor(parent);
  UniqueDescriptor fd(
      ::openat(at->get(), name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.get() < 0) failLinux();
  // The attributes of the open file itself: the node is the file just created even if the
  // name changes meanwhile.
  const struct statx st = statOf(fd.get());
  auto inode = table_.reference(parent, name, st, client, NodeTable::Origin::created);
  try {
    ServiceReply reply = nodeReply(node(*inode, st));
    // release() gives the descriptor up to the table, which holds it from here on; the
    // UniqueDescriptor no longer closes it.
    reply.handle = table_.addFile(fd.release(), inode->number, access, client);
    return reply;
  } catch (...) {
    // Gives back the reference when the handle could not be added. The new file stays on disk.
    table_.forget({{inode->number, 1}}, client);
    throw;
  }
}

ServiceReply FileService::mkdir(const ServiceRequest& request, ClientId client) {
  auto parent = directory(ServiceRequest::require(request.parent));
  const std::string& name = ServiceRequest::require(request.name);
  validateName(name);
  const Descriptor at = table_.descriptor(parent);
  if (::mkdirat(at->get(), name.c_str(), creationMode(request.mode, 0755)) != 0) failLinux();
  // mkdirat gives back no descriptor, unlike the openat in create(), so the new directory is
  // looked up by its name to get its attributes and reference.
  return nodeReply(referenceChild(parent, at->get(), name, client, NodeTable::Origin::created));
}

ServiceReply FileService::symlink(const ServiceRequest& request, ClientId client) {
  auto parent = directory(ServiceRequest::require(request.parent));
  const std::string& name = ServiceRequest::require(request.name);
  validateName(name);
  const std::string& target = ServiceRequest::require(request.target);
  // The target is stored as text and not resolved, so it may point anywhere or at nothing. Only
  // what cannot be stored faithfully is refused: nothing at all, or a NUL that would cut it short.
  if (target.empty() || target.find('\0') != std::string::npos) fail(darwin::kEINVAL);
  if (target.size() > kMaximumTargetBytes) fail(darwin::kENAMETOOLONG);
  const Descriptor at = table_.descriptor(parent);
  if (::symlinkat(target.c_str(), at->get(), name.c_str()) != 0) failLinux();
  return nodeReply(referenceChild(parent, at->get(), name, client, NodeTable::Origin::created));
}

// The order matters: the object is looked at and, where the table wants it, held while the name
// still leads to it, because after unlinkat there is no way back through that name. The table is
// told only once the removal succeeded; after a failure its view stays as it was. If the name
// holds nothing, unlinkat itself supplies the error.
ServiceReply FileService::remove(const ServiceRequest& request, int flags) {
  auto parent = directory(ServiceRequest::require(request.parent));
  const std::string& name = ServiceRequest::require(request.name);
  validateName(name);
  const Descriptor at = table_.descriptor(parent);
  // What the name held, so that the table stops reaching that object through it.
  const auto victim = statAt(at->get(), name);
  auto kept = victim ? table_.holdBeforeRemoval(parent, at, name, *victim) : nullptr;
  if (::unlinkat(at->get(), name.c_str(), flags) != 0) failLinux();
  if (victim) table_.removed(parent, name, *victim, std::move(kept));
  return {};
}

// With no flag unlinkat refuses directories, and with AT_REMOVEDIR it refuses everything else, so
// the two operations need no type check of their own.
ServiceReply FileService::unlink(const ServiceRequest& request, ClientId) { return remove(request, 0); }

ServiceReply FileService::rmdir(const ServiceRequest& request, ClientId) { return remove(request, AT_REMOVEDIR); }

ServiceReply FileService::rename(const ServiceRequest& request, ClientId) {
  auto oldParent = directory(ServiceRequest::require(request.oldParent));
  auto newParent = directory(ServiceRequest::require(request.newParent));
  const std::string& oldName = ServiceRequest::require(request.oldName);
  const std::string& newName = ServiceRequest::require(request.newName);
  validateName(oldName);
  validateName(newName);
  const Descriptor from = table_.descriptor(oldParent);
  const Descriptor to = table_.descriptor(newParent);
  // renameat silently replaces what the new name holds, so that object is looked at and held
  // beforehand, just as in remove().
  const auto replaced = statAt(to->get(), newName);
  auto kept = replaced ? table_.holdBeforeRemoval(newParent, to, newName, *replaced) : nullptr;
  if (::renameat(from->get(), oldName.c_str(), to->get(), newName.c_str()) != 0) failLinux();
  // The object moved is known under its new name from now on; one it replaced lost that name.
  if (const auto moved = statAt(to->get(), newName)) {
    // When both names are links to one file, or are the same name, renameat succeeds without
    // removing anything. The object then found is the one seen before, and reporting it as removed
    // would be wrong. Inode numbers are unique only within one device, hence the comparison of all
    // three values.
    if (replaced && !(replaced->stx_ino == moved->stx_ino && replaced->stx_dev_major == moved->stx_dev_major &&
                      replaced->stx_dev_minor == moved->stx_dev_minor)) {
      table_.removed(newParent, newName, *replaced, std::move(kept));
    }
    table_.renamed(newParent, newName, *moved);
  }
  return {};
}

ServiceReply FileService::readlink(const ServiceRequest& request, ClientId) {
  auto inode = table_.find(ServiceRequest::require(request.inode));
  if (inode->type != NodeType::symlink) fail(darwin::kEINVAL);
  const Descriptor at = table_.descriptor(inode);
  // readlinkat cuts a long target without an error. The extra byte makes that visible: a length
  // above the maximum means the target did not fit the limit, and it is refused rather than sent
  // shortened.
  std::string target(kMaximumTargetBytes + 1, '\0');
  // The empty path reads the link that the descriptor itself stands for, whatever its name is by
  // now.
  const ssize_t length = ::readlinkat(at->get(), "", target.data(), target.size());
  if (length < 0) failLinux();
  if (static_cast<size_t>(length) > kMaximumTargetBytes) fail(darwin::kENAMETOOLONG);
  target.resize(static_cast<size_t>(length));
  if (!isValidUTF8(target)) fail(darwin::kEILSEQ);
  ServiceReply reply;
  reply.target = std::move(target);
  return reply;
}

ServiceReply FileService::statfs(const ServiceRequest& request, ClientId) {
  auto inode = table_.find(request.inode.value_or(1));
  // Asked of the file system at every request: free space and inodes change all the time.
  const Descriptor at = table_.descriptor(inode);
  struct statvfs st {};
  if (::fstatvfs(at->get(), &st) != 0) failLinux();
  ServiceReply reply;
  // The values are positional and must follow the order of ReplyStat's fields. The block counts
  // are in units of f_frsize, not f_bsize; f_bavail leaves out the blocks reserved for privileged
  // users.
  reply.stat = ReplyStat{static_cast<uint64_t>(st.f_frsize), static_cast<uint64_t>(st.f_blocks),
                         static_cast<uint64_t>(st.f_bfree),  static_cast<uint64_t>(st.f_bavail),
                         static_cast<uint64_t>(st.f_bsize),  static_cast<uint64_t>(st.f_files),
                         static_cast<uint64_t>(st.f_ffree)};
  return reply;
}

ServiceReply FileService::listxattr(const ServiceRequest& request, ClientId) {
  auto inode = table_.find(ServiceRequest::require(request.inode));
  ServiceReply reply;
  // The list is put in the reply before anything is read, so a symbolic link answers with an empty
  // list rather than with none.
  std::vector<std::string>& names = reply.xattrNames.emplace();
  if (inode->type == NodeType::symlink) return reply;
  const Descriptor at = table_.descriptor(inode);
  const std::string proc = at->procPath();
  std::vector<char> buffer;
  for (;;) {
    // The first call only asks for the size, the second fetches the names. If the list grew
    // between them, the second fails with ERANGE and both are repeated; if it shrank, the buffer
    // is cut to the length returned.
    const ssize_t needed = ::listxattr(proc.c_str(), nullptr, 0);
    if (needed < 0) throw ServiceFailure::fromLinux(errno, true);
    buffer.resize(static_cast<size_t>(needed));
    // With a size of 0 the second call would be another size query, and its result could be taken
    // for data that was never written; an empty list therefore skips it.
    const ssize_t length = needed == 0 ? 0 : ::listxattr(proc.c_str(), buffer.data(), buffer.size());
    if (length < 0 && errno == ERANGE) continue;  // grew in between
    if (length < 0) throw ServiceFailure::fromLinux(errno, true);
    buffer.resize(static_cast<size_t>(length));
    break;
  }
  // The names lie one after another, each ended by a NUL. For "ab" and "c" the buffer has 5 bytes:
  // the first name starts at 0, the second at 0 + 2 + 1 = 3, and 3 + 1 + 1 = 5 ends the loop.
  for (size_t start = 0; start < buffer.size();) {
    const std::string_view name(buffer.data() + start);
    start += name.size() + 1;
    // Clients see only attributes under the service's prefix, and see them without it;
    // linuxXattrName() puts it back when a name comes in.
    if (name.substr(0, kXattrPrefix.size()) != kXattrPrefix) continue;
    const std::string_view wire = name.substr(kXattrPrefix.size());
    // Names the wire cannot carry are not listed.
    if (wire.empty() || wire.size() > kMaximumXattrNameBytes || !isValidUTF8(wire)) continue;
    names.push_back(std::string(wire));
  }
  return reply;
}

ServiceReply FileService::removexattr(const ServiceRequest& request, ClientId) {
  auto inode = table_.find(ServiceRequest::require(request.inode));
  const std::string name = linuxXattrName(ServiceRequest::require(request.name));
  // A link is treated as having no attributes, in line with the empty list of listxattr(). Going
  // on would act on the link's target through the /proc path.
  if (inode->type == NodeType::symlink) throw ServiceFailure(darwin::kENOATTR, true);
  const Descriptor at = table_.descriptor(inode);
  if (::removexattr(at->procPath().c_str(), name.c_str()) != 0) throw ServiceFailure::fromLinux(errno, true);
  return {};
}

// Checks a read and works out its extent without reading any data; the caller does the read from
// the plan. The size is cut to what the file holds at this moment: for 100 bytes, offset 90 and
// size 20 give 10, and offset 100 or more gives 0.
ReadPlan FileService::planRead(uint64_t inode, uint64_t handleNumber, uint64_t offset, uint64_t size) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The sum offset + size is never formed, since it could wrap around. Subtracting is sound
  // because offset is already known not to exceed kLargest: at offset kLargest, a size of 1 is
  // greater than the 0 left and is refused.
  if (size > kMaximumIOBytes || offset > kLargest || size > kLargest - offset) fail(darwin::kEINVAL);
  auto handle = table_.file(handleNumber, inode);
  if (!handle->readable()) fail(darwin::kEBADF);
  struct stat st {};
  if (::fstat(handle->fd, &st) != 0) failLinux();
  const auto end = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  const uint64_t available = offset >= end ? 0 : end - offset;
  // Copied out first, because the braces below are evaluated from left to right and the handle is
  // moved away before the second field. The plan keeps the shared handle next to its descriptor
  // number.
  const int fd = handle->fd;
  return ReadPlan{std::move(handle), fd, static_cast<off_t>(offset), static_cast<size_t>(std::min(size, available))};
}

// Writes at the given offset and returns the number of bytes stored, which may be less than asked.
// pwrite leaves the handle's file position alone, so requests on one handle do not disturb each
// other's offsets. Empty data passes the same checks and returns 0.
uint64_t FileService::write(uint64_t inode, uint64_t handleNumber, uint64_t offset, std::string_view data) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (data.size() > kMaximumIOBytes || offset > kLargest || data.size() > kLargest - offset) fail(darwin::kEINVAL);
  auto handle = table_.file(handleNumber, inode);
  if (!handle->writable()) fail(darwin::kEBADF);
  size_t written = 0;
  while (written < data.size()) {
    // A write may store only a part, so the loop goes on from there. If 6 of 10 bytes are stored
    // and the next call fails, 6 is returned; if the first call fails, the error is thrown.
    const ssize_t count = ::pwrite(handle->fd, data.data() + written, data.size() - written,
                                   static_cast<off_t>(offset + written));
    if (count < 0) {
      if (errno == EINTR) continue;
      // Bytes already stored are reported; the error shows on the next write.
      if (written > 0) break;
      failLinux();
    }
    // No progress and no error: stopping here keeps the loop from running forever.
    if (count == 0) break;
    written += static_cast<size_t>(count);
  }
  return written;
}

std::string FileService::getXattr(uint64_t number, const std::string& name) {
  auto inode = table_.find(number);
  const std::string linuxName = linuxXattrName(name);
  if (inode->type == NodeType::symlink) throw ServiceFailure(darwin::kENOATTR, true);
  const Descriptor at = table_.descriptor(inode);
  const std::string proc = at->procPath();
  for (;;) {
    const ssize_t needed = ::getxattr(proc.c_str(), linuxName.c_str(), nullptr, 0);
    if (needed < 0) throw ServiceFailure::fromLinux(errno, true);
    // Checked before the buffer is made, so the size of a stored value cannot force a large
    // allocation.
    if (static_cast<size_t>(needed) > kMaximumIOBytes) fail(darwin::kE2BIG);
    std::string value(static_cast<size_t>(needed), '\0');
    // Size and value are fetched in two calls, as in listxattr(), and repeated if the value grew.
    // An empty value needs no second call and is returned as an empty string, not as an error.
    const ssize_t length = needed == 0 ? 0 : ::getxattr(proc.c_str(), linuxName.c_str(), value.data(), value.size());
    if (length < 0 && errno == ERANGE) continue;  // grew in between
    if (length < 0) throw ServiceFailure::fromLinux(errno, true);
    value.resize(static_cast<size_t>(length));
    return value;
  }
}

// The value is passed with its length, so it may contain NUL bytes or be empty.
void FileService::setXattr(uint64_t number, const std::string& name, std::string_view value, XattrPolicy policy) {
  auto inode = table_.find(number);
  const std::string linuxName = linuxXattrName(name);
  if (value.size() > kMaximumIOBytes) fail(darwin::kE2BIG);
  if (inode->type == NodeType::symlink) fail(darwin::kEPERM);
  // The kernel applies the policy together with the write: XATTR_CREATE fails if the attribute
  // exists, XATTR_REPLACE if it does not. With 0 it is created or replaced as needed, and no
  // separate check could be overtaken by another writer.
  const int flags = policy == XattrPolicy::mustCreate    ? XATTR_CREATE
                    : policy == XattrPolicy::mustReplace ? XATTR_REPLACE
                                                         : 0;
  const Descriptor at = table_.descriptor(inode);
  if (::setxattr(at->procPath().c_str(), linuxName.c_str(), value.data(), value.size(), flags) != 0) {
    throw ServiceFailure::fromLinux(errno, true);
  }
}

}  // namespace velmora::service
