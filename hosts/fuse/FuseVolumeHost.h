// FuseVolumeHost: the kernel's requests of a libfuse low-level session, answered by one
// FSVolume. Each handler checks what it can at once, starts one volume operation and
// answers from that operation's completion. The session's threads may block: the volume
// runs an operation started from one on that thread and has answered before the handler
// returns; an operation started from a completion elsewhere answers on whichever thread the
// volume replies. Every request is answered exactly once (FuseReply), and no exception
// reaches libfuse.
//
// Where the kernel's model and the volume's differ the host bridges them: names given
// for unlink, rmdir and rename are taken from the kernel's last answer for that name when
// the NodeTable knows it and looked up otherwise, the references given back after; opens
// are counted per descriptor and mode while the volume takes sets of modes; partial reads
// and writes answer their byte count; attribute changes the volume does not apply are
// refused; extended attributes are those of the "user." namespace. Node ids, lookup
// counts and opens are kept in the NodeTable.
//
// Handlers are spread over files by topic: FuseVolumeHost.cpp (the session's hooks,
// statfs, the entry helpers), FuseLookup.cpp, FuseDirectories.cpp, FuseFiles.cpp,
// FuseNamespace.cpp and FuseXattrs.cpp.
//
// Thread safety: handlers run on the session's threads and completions on the volume's;
// shared state lives in the NodeTable and the RequestCounter.
//
//   FuseVolumeHost host(volume, root, options);
//   fuse_session* session = fuse_session_new(&args, &FuseVolumeHost::operations(), sizeof(fuse_lowlevel_ops), &host);
#pragma once

#include "hosts/fuse/FuseReply.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hosts/fuse/FuseAttributes.h"
#include "hosts/fuse/NodeTable.h"
#include "platform/fskit/FSVolume.h"

namespace velmora::fuse {

// One open directory: the item and the verifier of the volume's enumeration session.
struct DirectoryHandle {
  std::shared_ptr<FSItem> directory;
  std::atomic<FSDirectoryVerifier> verifier{0};
};

class ReplyBufferPacker;

struct HostOptions {
  // Attribute and entry timeouts given to the kernel, in seconds.
  double attributeTimeout = 1.0;
};

class FuseVolumeHost {
 public:
  // Reads and writes travel in pieces of up to this size.
  static constexpr unsigned kTransferSize = 1048576;

  FuseVolumeHost(std::shared_ptr<FSVolume> volume, std::shared_ptr<FSItem> root, HostOptions options);
  FuseVolumeHost(const FuseVolumeHost&) = delete;
  FuseVolumeHost& operator=(const FuseVolumeHost&) = delete;

  static const fuse_lowlevel_ops& operations();

  // Runs once, on the first request after the session's initialisation has been answered
  // (settings the kernel applies from that answer can only be changed after it).
  void setAfterInitialisation(std::function<void()> hook) { afterInitialisation_ = std::move(hook); }
  // Drops the kernel's cached pages of a node's byte range (off, length; length 0: to the
  // end). Set by the session's owner before it runs; without it nothing is dropped.
  using ContentInvalidator = std::function<void(fuse_ino_t node, off_t offset, off_t length)>;
  void setContentInvalidator(ContentInvalidator invalidator) { invalidateContent_ = std::move(invalidator); }
  void requestArrived() {
    if (afterInitialisation_) std::call_once(initialised_, afterInitialisation_);
  }

  NodeTable& nodes() { return nodes_; }
  RequestCounter& requests() { return requests_; }
  FSVolume& volume() { return *volume_; }

  // --- Session (FuseVolumeHost.cpp) ---
  void init(fuse_conn_info* connection);
  void statfs(Reply reply, fuse_ino_t node);

  // --- Lookup and attributes (FuseLookup.cpp) ---
  void lookup(Reply reply, fuse_ino_t parent, const char* name);
  void forget(fuse_ino_t node, uint64_t count);
  void getattr(Reply reply, fuse_ino_t node);
  void setattr(Reply reply, fuse_ino_t node, const struct stat& attributes, int toSet);
  void access(Reply reply, fuse_ino_t node, int mask);

  // --- Directories (FuseDirectories.cpp) ---
  void opendir(Reply reply, fuse_ino_t node, fuse_file_info info);
  // `plus`: entries go to the kernel with their attributes, as looked up (readdirplus).
  void readdir(Reply reply, fuse_ino_t node, size_t size, off_t offset, const fuse_file_info& info, bool plus);
  void releasedir(Reply reply, const fuse_file_info& info);

  // --- Files (FuseFiles.cpp) ---
  void open(Reply reply, fuse_ino_t node, fuse_file_info info);
  void release(Reply reply, fuse_ino_t node, const fuse_file_info& info);
  void read(Reply reply, fuse_ino_t node, size_t size, off_t offset, uint64_t descriptor);
  void write(Reply reply, fuse_ino_t node, const char* data, size_t size, off_t offset, const fuse_file_info& info);
  void flush(Reply reply, fuse_ino_t node);
  void fsync(Reply reply, fuse_ino_t node);

  // What the kernel's file handle (fh) of an open descriptor carries: its open modes,
  // whether it was opened with O_DIRECT, and its serial among the mount's opens (see
  // NodeTable::loseDescriptors).
  uint64_t descriptorHandle(FSOpenModes modes, int openFlags);
  static FSOpenModes modesOfDescriptor(uint64_t handle) { return static_cast<FSOpenModes>(handle & 0xff); }
  static bool isDirectDescriptor(uint64_t handle) { return (handle & kDirectDescriptor) != 0; }
  static uint64_t serialOfDescriptor(uint64_t handle) { return handle >> kDescriptorSerialShift; }
  // A read or write through the descriptor failed with `linuxErrno`: EBADF means the
  // service no longer knows the handle (it was restarted), and every descriptor opened on
  // the node until now answers EIO from then on. Returns the errno to answer.
  int descriptorFailure(fuse_ino_t node, int linuxErrno);

  // --- Namespace (FuseNamespace.cpp) ---
  void readlink(Reply reply, fuse_ino_t node);
  void create(Reply reply, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info info);
  void mknod(Reply reply, fuse_ino_t parent, const char* name, mode_t mode);
  void mkdir(Reply reply, fuse_ino_t parent, const char* name, mode_t mode);
  void symlink(Reply reply, const char* target, fuse_ino_t parent, const char* name);
  void link(Reply reply, fuse_ino_t node, fuse_ino_t parent, const char* name);
  void remove(Reply reply, fuse_ino_t parent, const char* name);
  void rename(Reply reply, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned flags);

  // --- Extended attributes (FuseXattrs.cpp) ---
  void getxattr(Reply reply, fuse_ino_t node, const char* name, size_t size);
  void listxattr(Reply reply, fuse_ino_t node, size_t size);
  void setxattr(Reply reply, fuse_ino_t node, const char* name, const char* value, size_t size, int flags);
  void removexattr(Reply reply, fuse_ino_t node, const char* name);

 private:
  using EntryDone = std::function<void(std::optional<fuse_entry_param> entry, int linuxErrno)>;
  using HoldDone = std::function<void(std::optional<uint64_t> node, int linuxErrno)>;
  using SnapshotDone = std::function<void(std::optional<NodeSnapshot> snapshot, int linuxErrno)>;

  // The item's node id and attributes: from the volume's table when it has them, else asked.
  void snapshotItem(const std::shared_ptr<FSItem>& item, SnapshotDone done);

  // The item of a node. A node the kernel has only from a listing has none yet: its name is
  // looked up first and `retry` (which runs the handler again) is called once the node has
  // its item, and null is returned now. Null with ESTALE answered for a node unknown, or
  // listed without `retry`, or whose name leads to another object by now.
  std::shared_ptr<FSItem> itemOr(const Reply& reply, fuse_ino_t node, std::function<void()> retry = {});
  void resolveListed(const Reply& reply, fuse_ino_t node, NodeListing listing, std::function<void()> retry);
  // Counts the reference the volume just granted on `item` under the item's node id and
  // builds the kernel's entry from the refreshed item; called inside a granting section.
  void recordEntry(std::shared_ptr<FSItem> item, EntryDone done);
  // Holds a reference on the object of a name for the host itself (unlink, rmdir, rename):
  // the node the kernel's entry names when the NodeTable knows it, else the answer of a
  // lookup (run as a granting operation). `done` gets the node to give back with
  // `releaseHold`.
  void holdName(fuse_ino_t parent, const std::string& name, std::shared_ptr<FSItem> directory,
                std::function<void(std::shared_ptr<FSItem> item, std::optional<uint64_t> node, FSError error)> done);
  void releaseHold(std::shared_ptr<FSItem> item, std::optional<uint64_t> node);
  // Answers a creation's or lookup's entry (or its error) and ends the granting section;
  // the node is noted under `name` in `parent`.
  void answerCreated(Reply reply, std::shared_ptr<FSItem> item, FSError error, fuse_ino_t parent,
                     const std::string& name);
  fuse_entry_param entryOf(const NodeSnapshot& snapshot) const;
  // What a creation asks for: the mode (none for a link) and the caller as owner.
  std::shared_ptr<FSItemSetAttributesRequest> creationAttributes(const Reply& reply,
                                                                 const std::shared_ptr<FSItem>& directory,
                                                                 std::optional<mode_t> mode);
  // Reads a listing on from `offset` in a new session of the handle's directory.
  void resumeListing(Reply reply, DirectoryHandle* handle, FSDirectoryCookie offset,
                     std::shared_ptr<ReplyBufferPacker> packer);
  void noteContent(const NodeSnapshot& snapshot);

  static constexpr uint64_t kDirectDescriptor = 1u << 8;
  static constexpr int kDescriptorSerialShift = 16;

  const std::shared_ptr<FSVolume> volume_;
  const HostOptions options_;
  ContentInvalidator invalidateContent_;  // set before the session runs
  NodeTable nodes_;
  RequestCounter requests_;
  std::function<void()> afterInitialisation_;  // set before the session runs
  // When the service's statistics were last asked for (steady clock, milliseconds; the
  // first statfs always asks).
  static constexpr std::chrono::milliseconds kStatisticsInterval{1000};
  std::atomic<int64_t> statisticsAskedAt_{std::numeric_limits<int64_t>::min() / 2};
  std::once_flag initialised_;
};

// Name bytes from the kernel as the platform's file name.
FSFileName fileNameOf(const char* name);
// The open modes of an open(2) flag word.
FSOpenModes openModesOf(int flags);

}  // namespace velmora::fuse
