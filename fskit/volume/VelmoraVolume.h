// VelmoraVolume: the one volume of a loaded resource. It answers the platform's volume
// operations by requests to the file service and keeps the state those operations share:
// the item table keyed by inode, the lookup references owed to the service, the handles it
// holds, the directory sessions, the operations in flight and the session flags.
//
// Every platform operation except a few that answer at once enters through `perform`: it is
// refused while the session closes, registered in `running`, run on its own task under a
// permit of the operation gate (shared or exclusive, see dispatchFlags), and answered
// exactly once, with errors converted by `posix`. The task runs on a pool thread, or on the
// caller's own thread when the caller has said it may block (Task::CallerMayBlock); the
// reply then comes before the call returns, and nothing else differs. Operation bodies are member functions
// spread over files by topic, all declared here:
//
//   VelmoraVolume.cpp     item table: state, retain, transient references, request helpers
//   Dispatch.cpp          perform, the reply adapters, posix
//   Activation.cpp        activate, mount, synchronize, capabilities and statistics
//   Lookup.cpp            lookupItem, getAttributes, attribute conversion
//   Enumeration.cpp       enumerateDirectory, directory sessions and pages
//   OpenClose.cpp         openItem, closeItem, handles and pending opens
//   ReadWrite.cpp         read, write
//   AttributeChanges.cpp  setAttributes
//   Reclaim.cpp           reclaimItem, giving lookup references back
//   Namespace.cpp         symbolic links, create, link, remove, rename
//   Xattrs.cpp            getXattr, listXattrs, setXattr
//   Cleanup.cpp           deactivate, unmount, shutdown, clearing a session
//
// Thread safety: the platform calls operations from any thread. `lock_` guards every
// mutable field below and is never held across a wait or a request: bodies copy what they
// need, release it, talk to the service and take it again to record the result. The gate
// has its own serialisation and is never called while `lock_` is held.
//
//   auto volume = std::make_shared<VelmoraVolume>(client, identifier, /*readOnly=*/false);
//   volume->activate(options, [](std::shared_ptr<FSItem> root, FSError error) { ... });
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "fskit/bridge/FSBridgeClient.h"
#include "fskit/bridge/FSBridgeNode.h"
#include "fskit/bridge/FSBridgeStat.h"
#include "fskit/volume/DirectorySession.h"
#include "fskit/volume/IOResult.h"
#include "fskit/volume/ItemState.h"
#include "fskit/volume/RunningOperation.h"
#include "fskit/volume/VelmoraItem.h"
#include "fskit/volume/VolumeOperationGate.h"
#include "fskit/volume/VolumeReadBuffer.h"
#include "fskit/volume/VolumeTiming.h"
#include "platform/Logger.h"
#include "platform/UUID.h"
#include "platform/fskit/FSVolume.h"
#include "platform/fskit/PlatformError.h"
#include "platform/fskit/Task.h"

namespace velmora {

// How an operation enters `perform`: whether its task is cancelled when the session starts
// closing. What it waits for is its Admission (admissionOf).
struct OperationFlags {
  bool cancelOnDrain;
};

// The items an operation names: the item it works on, the directory of the name it works
// on, and a rename's destination directory (inode numbers; 0 where none, or where the item
// is not one of this volume's, which the operation then refuses).
struct Touched {
  uint64_t item = 0;
  uint64_t directory = 0;
  uint64_t otherDirectory = 0;
  // No name leads to the item any more (see VelmoraVolume::isUnnamed).
  bool unnamed = false;

  static Touched of(const std::shared_ptr<FSItem>& item, const std::shared_ptr<FSItem>& directory = nullptr,
                    const std::shared_ptr<FSItem>& otherDirectory = nullptr);
};

enum class VolumeOperation {
  activate, mount, synchronize,
  getAttributes, setAttributes, lookupItem, reclaimItem,
  readSymbolicLink, createItem, createSymbolicLink, removeItem, renameItem,
  enumerateDirectory, openItem, closeItem, read, write,
  getXattr, listXattrs, setXattr,
};

// Which operations a closing session cancels: those that only read. lookupItem, though it
// reads, is let finish, since its reply carries a reference that must reach the item table;
// everything that changes the namespace, the handles or the session is let finish too.
constexpr OperationFlags dispatchFlags(VolumeOperation operation) {
  switch (operation) {
    case VolumeOperation::getAttributes:
    case VolumeOperation::readSymbolicLink:
    case VolumeOperation::read:
    case VolumeOperation::getXattr:
    case VolumeOperation::listXattrs:
      return {true};
    default:
      return {false};
  }
}

class VelmoraVolume : public FSVolume, public std::enable_shared_from_this<VelmoraVolume> {
 public:
  static constexpr const char* kVolumeName = "Lumatrove";
  static constexpr const char* kFileSystemTypeName = "velmora";
  static constexpr uint64_t kRootInode = 1;
  // Response limit of ordinary requests (timeouts: VolumeTiming).
  static constexpr int64_t kMaximumResponse = 4194304;

  VelmoraVolume(std::shared_ptr<FSBridgeClient> client, UUID identifier, bool readOnly,
                VolumeTiming timing = {});

  // --- Activation, mount and synchronisation (Activation.cpp) ---
  void activate(const FSTaskOptions& options, ItemReply reply) override;
  void mount(const FSTaskOptions& options, ErrorReply reply) override;
  void synchronize(FSSyncFlags flags, ErrorReply reply) override;
  // Asks the service for its current statistics, which `volumeStatistics` then reports
  // (activation reads them once; free space moves as files are written).
  void refreshStatistics(ErrorReply reply);
  FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override;
  FSStatFSResult volumeStatistics() const override;
  int64_t maximumLinkCount() const override { return 1; }
  int64_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }
  uint64_t maximumFileSize() const override { return 9223372036854775807ull; }
  int64_t maximumXattrSize() const override { return 1048576; }

  // The read-only choice of mount-style options: true for "ro"/"rdonly", false for "rw",
  // nothing when not stated. Throws PosixError EINVAL for a trailing "-o".
  static std::optional<bool> readOnlyOption(const std::vector<std::string>& options);

  // --- Item table (VelmoraVolume.cpp) ---
  // The current state of a platform item; ESTALE for an item that is not this volume's
  // current item for its inode.
  ItemState state(const std::shared_ptr<FSItem>& item) const;
  // As state(), for a live directory: ENOTDIR for a non-directory, ENOENT when removed.
  ItemState directoryState(const std::shared_ptr<FSItem>& item) const;
  // ESTALE unless the node still denotes the item (generation 0 matches any).
  static void validateIdentity(const FSBridgeNode& node, const VelmoraItem& item);
  // Records a node found in directory `parent` and returns its item; a removed entry found
  // again with its own generation is no longer removed. ESTALE for a known inode with
  // another generation; EOVERFLOW for an unusable inode or a reference count that would
  // overflow. A failure leaves the table unchanged.
  std::shared_ptr<VelmoraItem> retain(const FSBridgeNode& node, uint64_t parent, bool grantsReference);

  // Lookup references granted by the service that no ItemState owns yet.
  void noteTransientReference(uint64_t inode);
  // Caller holds lock_.
  void consumeTransientReferencesLocked(uint64_t inode, uint64_t count);
  // Gives one transient reference back ("forget", n = 1). Throws the request's error and
  // then keeps the count for the session cleanup.
  void forgetTransientReference(uint64_t inode, std::stop_token stop = {});

  // --- Requests to the service (VelmoraVolume.cpp) ---
  // An ordinary request through the current client: 4 MiB response limit, the request
  // timeout. A sub-request that must finish even when the caller is cancelled (a temporary
  // open and its release) passes an empty stop token.
  FSBridgeResponse request(const FSBridgeRequest& request, std::stop_token stop);
  // A give-back ("forget", "batchforget", "release", "releasedir"): the give-back timeout.
  FSBridgeResponse giveBack(const FSBridgeRequest& request, std::stop_token stop = {});
  // The effective read-only mode: fixed at load, or chosen for this session.
  bool isReadOnly() const;
  const VolumeTiming& timing() const { return timing_; }

  // Whether no name leads to the item any more: its only name was removed or replaced
  // through this volume, so no lookup, creation or listing can answer it again.
  bool isUnnamed(const std::shared_ptr<FSItem>& item) const;

  // --- Dispatch (Dispatch.cpp) ---
  // What an operation is admitted by (the table beside the gate, in VolumeOperationGate.h).
  static Admission admissionOf(VolumeOperation operation, const Touched& touched);
  // Runs `operation` on its own task under a permit and answers `reply` exactly once with
  // its value or the converted error. On a thread inside Task::CallerMayBlock the task runs
  // on that thread and has answered when this returns.
  template <typename T>
  void perform(Admission admission, bool cancelOnDrain, std::function<void(std::optional<T>, FSError)> reply,
               std::function<T(std::stop_token)> operation);
  template <typename T>
  void perform(bool exclusive, std::function<void(std::optional<T>, FSError)> reply,
               std::function<T(std::stop_token)> operation) {
    perform<T>(exclusive ? Admission::volume() : Admission::nothing(), !exclusive, std::move(reply),
               std::move(operation));
  }
  // The same for operations without a result.
  void perform(Admission admission, bool cancelOnDrain, ErrorReply reply, std::function<void(std::stop_token)> operation);
  void perform(bool exclusive, bool cancelOnDrain, ErrorReply reply, std::function<void(std::stop_token)> operation) {
    perform(exclusive ? Admission::volume() : Admission::nothing(), cancelOnDrain, std::move(reply),
            std::move(operation));
  }
  void perform(bool exclusive, ErrorReply reply, std::function<void(std::stop_token)> operation) {
    perform(exclusive, !exclusive, std::move(reply), std::move(operation));
  }

  // Reply adapters: each enters `perform` with the flags of `operation` and answers the
  // platform's handler once, with the body's value or the converted error (null, empty or
  // zero values beside an error).
  struct ItemAndName {
    std::shared_ptr<FSItem> item;
    FSFileName name;
  };
  void performItem(VolumeOperation operation, Touched touched, ItemReply reply,
                   std::function<std::shared_ptr<FSItem>(std::stop_token)> body);
  void performItemName(VolumeOperation operation, Touched touched, ItemNameReply reply,
                       std::function<ItemAndName(std::stop_token)> body);
  void performName(VolumeOperation operation, Touched touched, NameReply reply, std::function<FSFileName(std::stop_token)> body);
  void performNames(VolumeOperation operation, Touched touched, NamesReply reply,
                    std::function<std::vector<FSFileName>(std::stop_token)> body);
  void performAttributes(VolumeOperation operation, Touched touched, AttributesReply reply,
                         std::function<FSItemAttributes(std::stop_token)> body);
  void performBytes(VolumeOperation operation, Touched touched, BytesReply reply,
                    std::function<std::vector<uint8_t>(std::stop_token)> body);
  void performVerifier(VolumeOperation operation, Touched touched, VerifierReply reply,
                       std::function<FSDirectoryVerifier(std::stop_token)> body);
  // A transfer: the count is reported together with the transfer's own error, if any.
  void performTransfer(VolumeOperation operation, Touched touched, CountReply reply, std::function<IOResult(std::stop_token)> body);
  void performError(VolumeOperation operation, Touched touched, ErrorReply reply, std::function<void(std::stop_token)> body);

  // The platform error for a failed operation: bridge errors by their POSIX number (the
  // carried number as is, EIO for one that is not positive), a cancelled task EINTR, POSIX
  // and file-system errors unchanged, anything else EIO.
  static PlatformError posix(std::exception_ptr error);

  const VolumeOperationGate& gate() const { return gate_; }
  VolumeOperationGate& gate() { return gate_; }

  // Replaces how operation tasks are started, so a test can make starting fail. Call it
  // before the first operation.
  void setTaskStarterForTest(Task::Starter starter) { startTask_ = std::move(starter); }

  // --- Lookup and attributes (Lookup.cpp) ---
  // Resolves one name in a directory ("." and ".." from the table, anything else by
  // "lookup"); the item found holds one more lookup reference.
  void lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory, ItemNameReply reply) override;
  // The item's attributes from "getattr", or from the cache for a removed item without
  // open handles.
  void getAttributes(const FSItemGetAttributesRequest& desired, std::shared_ptr<FSItem> item,
                     AttributesReply reply) override;

  // The text of a file name, checked: EILSEQ when not valid UTF-8; EINVAL when empty or
  // holding NUL or '/'; ENAMETOOLONG over 255 bytes; EINVAL for "." and ".." unless
  // `allowDots`. Returned unchanged (no normalisation).
  static std::string component(const FSFileName& name, bool allowDots);
  // The service's attributes as the platform's, limited to the wanted attributes (all when
  // `desired` is absent). EOVERFLOW when a wanted identifier cannot be mapped.
  static FSItemAttributes makeAttributes(const FSBridgeAttributes& attributes, uint64_t inode, uint64_t parent,
                                         const std::optional<FSItemGetAttributesRequest>& desired, bool removed);

  // --- Directory enumeration (Enumeration.cpp) ---
  // Hands out a directory's entries from the cookie on, as many as the packer takes, and
  // answers the session id (the verifier) under which the listing continues.
  void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                          std::optional<FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<FSDirectoryEntryPacker> packer, VerifierReply reply) override;
  // Releases every directory session of `inode` (its directory item is going away). The
  // first failure stops the walk and is thrown; the remaining sessions stay.
  void releaseDirectories(uint64_t inode, std::stop_token stop = {});

  // --- Open and close (OpenClose.cpp) ---
  // Opens a regular file for the modes (read 1, write 2): at most one read and one write
  // handle per file, reused while held. EROFS for a write open on a read-only volume,
  // EINVAL for a symbolic link; a directory opens without a request.
  void openItem(std::shared_ptr<FSItem> item, FSOpenModes modes, ErrorReply reply) override;
  // Closes down to `keepingModes`: every handle not kept is flushed (a write handle) and
  // released. EBADF when a kept mode has no handle.
  void closeItem(std::shared_ptr<FSItem> item, FSOpenModes keepingModes, ErrorReply reply) override;

  // --- Read and write (ReadWrite.cpp) ---
  // Transfers run in pieces of at most kTransferPiece bytes, one request each.
  static constexpr int64_t kTransferPiece = 1048576;
  // Fills `buffer` from the file at `offset`, with the item's read handle or, when it has
  // none, a temporary one that is released again on every path. Answers the bytes read
  // together with the error that stopped the read, if any.
  void read(std::shared_ptr<FSItem> item, off_t offset, size_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            CountReply reply) override;
  // Writes through the item's write handle; the cached size and times follow every
  // accepted piece. EROFS on a read-only volume, EBADF without a write handle and mode.
  void write(std::vector<uint8_t> contents, std::shared_ptr<FSItem> item, off_t offset, CountReply reply) override;

  // --- Attribute changes (AttributeChanges.cpp) ---
  // Applies a size (regular files only), permission bits and a modification time with
  // "setattr", and records the applied ones in the request's consumedAttributes. A
  // truncation of a file without a write handle opens a temporary one for the request.
  void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, std::shared_ptr<FSItem> item,
                     AttributesReply reply) override;
  // The wire changes of a platform request for an item of `type`: EINVAL for attributes
  // that cannot be set, EFBIG for a size beyond 2^63-1, ENOTSUP for mode bits above 0o777.
  static FSBridgeAttributeChanges attributeChanges(const FSItemSetAttributesRequest& request, FileType type);
  // Nanoseconds since 1970: EINVAL for tv_nsec outside 0...999,999,999, EOVERFLOW when the
  // sum does not fit 64 signed bits.
  static int64_t nanoseconds(const timespec& time);

  // --- Reclaim (Reclaim.cpp) ---
  // The platform gives an item up: its handles are flushed and released, the entry is
  // marked reclaimed and its references are given back once nothing else uses it. While
  // the session closes it answers success at once (the clean-up gives everything back).
  void reclaimItem(std::shared_ptr<FSItem> item, ErrorReply reply) override;
  // Gives an entry's lookup references back once the platform has reclaimed it and nothing
  // in the volume uses it any more (no handle, no child entry, no directory session): one
  // "forget" with the whole count, then the entry leaves the table and its parent, which
  // may have been kept only for this child, is tested the same way, up to the root.
  // Throws the error of a failed "forget"; that entry then stays, reclaimed, with its count,
  // for a later walk or the session clean-up to give back.
  void reclaimIfUnreferenced(uint64_t inode, std::stop_token stop = {});

  // --- Namespace changes (Namespace.cpp) ---
  void readSymbolicLink(std::shared_ptr<FSItem> item, NameReply reply) override;
  // Files are made with "create" (which also opens them for reading and writing; the
  // handle goes to the new item), directories with "mkdir"; other types are ENOTSUP.
  // Attributes the creation request cannot carry follow in one "setattr".
  void createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem> directory,
                  std::shared_ptr<FSItemSetAttributesRequest> attributes, ItemNameReply reply) override;
  // Contents: 1 to 4096 bytes of text without NUL (EINVAL otherwise).
  void createSymbolicLink(const FSFileName& name, std::shared_ptr<FSItem> directory,
                          std::shared_ptr<FSItemSetAttributesRequest> attributes, const FSFileName& linkContents,
                          ItemNameReply reply) override;
  // Hard links are not offered: EROFS on a read-only volume, else ENOTSUP, at once.
  void createLink(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                  NameReply reply) override;
  // The item is marked removed and lives on until the platform reclaims it.
  void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                  ErrorReply reply) override;
  // The item follows its new parent; a replaced item is marked removed; a source directory
  // that waited only for this child is then forgotten.
  void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                  const FSFileName& sourceName, const FSFileName& destinationName,
                  std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                  NameReply reply) override;

  // --- Extended attributes (Xattrs.cpp) ---
  // Every call is one request to the service; nothing is cached. Reads are allowed on a
  // read-only volume; a set or delete there is EROFS.
  void getXattr(const FSFileName& name, std::shared_ptr<FSItem> item, BytesReply reply) override;
  void listXattrs(std::shared_ptr<FSItem> item, NamesReply reply) override;
  // Policy 0 always set, 1 must create, 2 must replace, 3 delete (the value is ignored);
  // any other EINVAL. A set needs a value of at most 1 MiB (E2BIG beyond).
  void setXattr(const FSFileName& name, std::optional<std::vector<uint8_t>> value, std::shared_ptr<FSItem> item,
                FSSetXattrPolicy policy, ErrorReply reply) override;
  // An attribute name: UTF-8 (EINVAL), 1 to 127 bytes (ENAMETOOLONG beyond), no NUL (EINVAL).
  static std::string xattrName(const FSFileName& name);

  // --- Deactivation, unmount and clean-up (Cleanup.cpp) ---
  // Lowers the session flags; nothing is sent. Always succeeds.
  void deactivate(const FSTaskOptions& options, ErrorReply reply) override;
  // Ends the session and replies once everything it held has been given back (or the
  // clean-up deadline has passed). The volume stays active; the next mount renews the
  // connection.
  void unmount(DoneReply reply) override;
  // The task that ends the current session and keeps the volume, started at the first call
  // and joined by later ones (or the shutdown task, when one was started).
  std::shared_ptr<Task> unmountSession();
  // The volume's one shutdown task: ends the session for good (after an unmount under way)
  // and closes the connection. Started at most once in the volume's life; later calls
  // return the same task. Throws when no task can be started; nothing has changed then.
  std::shared_ptr<Task> shutdown();

 private:
  friend struct VelmoraVolumeTestAccess;

  // Where an operation's task runs: on a pool thread, or on the calling thread when the
  // caller may block (Task::callerMayBlock) and would otherwise only wait for the answer.
  enum class TaskPlacement { pool, callerWhenItMayBlock };
  // An operation that would run on its caller's thread runs there only when the gate admits
  // it at once; one that must wait for admission waits on a pool thread, so that a thread
  // serving requests one at a time is never held up by another operation's slowness.
  void dispatch(Admission admission, bool cancelOnDrain, std::function<void(std::stop_token)> body,
                std::function<void(FSError)> answer, TaskPlacement placement = TaskPlacement::callerWhenItMayBlock);
  // `admitted`: the permit the gate already gave, else the operation waits for one.
  void runOperation(uint64_t id, uint64_t epoch, const Admission& admission, std::optional<Permit> admitted,
                    std::stop_token stop, const std::function<void(std::stop_token)>& body,
                    const std::function<void(FSError)>& answer);

  // Activation helpers (Activation.cpp).
  bool isReadOnlyLocked() const { return loadReadOnly_ || sessionReadOnly_; }
  bool nextSessionReadOnlyLocked(std::optional<bool> option) const;
  void ensureConnection();
  std::shared_ptr<VelmoraItem> checkRoot(std::stop_token stop);
  void synchronizeHandles(std::stop_token stop);
  std::shared_ptr<FSBridgeClient> currentClient() const;

  // Lookup and attributes helpers (Lookup.cpp).
  // The platform identifier of an inode (inode + 1); EOVERFLOW for 0 and 2^64-1.
  static uint64_t itemIdentifier(uint64_t inode);
  // The platform item type of a service file type.
  static FSItemType itemType(FileType type);
  ItemAndName lookupBody(const FSFileName& name, const std::shared_ptr<FSItem>& directory, std::stop_token stop);
  FSItemAttributes getAttributesBody(const std::optional<FSItemGetAttributesRequest>& desired, bool sizeWanted,
                                     const std::shared_ptr<FSItem>& item, std::stop_token stop);

  // Directory enumeration helpers (Enumeration.cpp).
  // At most this many entries in one page, and records in one "batchforget".
  static constexpr size_t kMaximumPageEntries = 2048;
  static constexpr size_t kMaximumForgetsPerBatch = 1024;
  // At most this many sessions (directory handles at the service) at once.
  static constexpr size_t kMaximumDirectorySessions = 128;

  FSDirectoryVerifier enumerateBody(const std::shared_ptr<FSItem>& directory, FSDirectoryCookie cookie,
                                    FSDirectoryVerifier verifier,
                                    const std::optional<FSItemGetAttributesRequest>& attributes,
                                    FSDirectoryEntryPacker& packer, std::stop_token stop);
  // Hands out entries from service offset `offset` on, page after page, until the packer
  // is full or the directory ends; answers the session id.
  FSDirectoryVerifier pageEntries(uint64_t sessionID, const DirectorySession& session, uint64_t offset,
                                  uint64_t bias, size_t packed,
                                  const std::optional<FSItemGetAttributesRequest>& attributes,
                                  FSDirectoryEntryPacker& packer, std::stop_token stop);
  // Ends a session whose listing is complete: "releasedir", then the session leaves the table.
  void finishDirectorySession(uint64_t sessionID, const DirectorySession& session, std::stop_token stop);
  // Stores a new session under the next free id (never 0) and returns the id.
  uint64_t insertDirectorySessionLocked(DirectorySession session);
  // Retires idle sessions, and one finished session when the table is full; EMFILE when
  // no room can be made.
  void evictOldDirectorySessions(std::stop_token stop);
  // The page from which the entries at `offset` are handed out: the session's page when it
  // holds them, otherwise a new "readdir". Its references are given back before it returns.
  DirectoryPage directoryPage(uint64_t sessionID, const DirectorySession& session, uint64_t offset, uint64_t bias,
                              std::stop_token stop);
  // EIO when the page's offsets are not strictly increasing from its start, or a cookie
  // (offset + bias) would not fit in 64 bits.
  static void validateDirectoryPage(const DirectoryPage& page, uint64_t bias);
  DirectoryPage currentDirectoryPage(uint64_t sessionID) const;
  // Gives the session page's pending references back, in "batchforget" requests of at most
  // kMaximumForgetsPerBatch records.
  void forgetDirectoryPageReferences(uint64_t sessionID);
  // Retires an idle or evicted session; a handle the service no longer knows counts as released.
  void retireDirectorySession(uint64_t sessionID, const DirectorySession& session, std::stop_token stop);
  // "releasedir", then the session leaves the table; shared by finishing and retiring.
  void releaseDirectorySession(uint64_t sessionID, const DirectorySession& session, bool unknownHandleIsReleased,
                               std::stop_token stop);

  // Open and close helpers (OpenClose.cpp).
  // At most this many opens may be pending or their handles unowned at once.
  static constexpr int64_t kMaximumPendingOpens = 256;
  // One "open" for `access` (1 read, 2 write), counted as pending until answered. The
  // returned handle sits in pendingHandles_: the caller moves it into an ItemState (and
  // erases it there under the same lock) or gives it back with cleanupPendingHandle.
  // EAGAIN (nothing sent) when the limit is reached, EIO for a reply without a handle.
  uint64_t openHandle(uint64_t inode, uint32_t access, std::stop_token stop);
  // Caller holds lock_. EAGAIN when kMaximumPendingOpens are pending or unowned.
  void reservePendingOpenLocked();
  void recordPendingOpen(uint64_t handle, uint64_t inode);
  // Releases a handle no ItemState owns; a failure is logged and the handle stays in
  // pendingHandles_ for the session cleanup. Survives the caller's cancellation.
  void cleanupPendingHandle(uint64_t inode, uint64_t handle) noexcept;
  // "flush" (for the item's write handle, unless read-only) and "release" of a handle an
  // item holds; the released handle leaves the item's fields and its mode bit is cleared.
  // A failed release puts the handle in pendingHandles_ and leaves the fields alone; a later
  // successful release takes it out of pendingHandles_ again, so it is given back once. The
  // flush failure is thrown in preference to the release failure.
  void flushAndRelease(uint64_t inode, uint64_t handle, std::stop_token stop);
  // Caller holds lock_. A handle the service has taken back: it leaves pendingHandles_ and
  // owedReleases_ (where they still hold it for this inode) and the item's fields, with its
  // mode bit. The item's entry, or null when the volume no longer holds the inode.
  ItemState* forgetReleasedHandleLocked(uint64_t inode, uint64_t handle);
  // A read or write found that the service does not know the item's handle: forgotten.
  void dropUnknownHandle(uint64_t inode, uint64_t handle);
  // The POSIX number a failure is logged with.
  static int64_t posixCode(std::exception_ptr error) { return posix(std::move(error)).code; }

  // Read and write helpers (ReadWrite.cpp).
  IOResult readPieces(const std::shared_ptr<FSItem>& item, off_t offset, size_t length, VolumeReadBuffer& target,
                      std::stop_token stop);
  IOResult writePieces(const std::shared_ptr<FSItem>& item, off_t offset, std::span<const uint8_t> contents,
                       std::stop_token stop);
  // A read handle for one read of a file that is not open for reading. It stays in
  // pendingHandles_ until released; the open is not cancelled with the read.
  uint64_t openTemporaryReadHandle(uint64_t inode, std::stop_token stop);
  // Gives a temporary read handle back, even when the read was cancelled. A failure is
  // logged and returned; the handle then stays in pendingHandles_ for the session cleanup.
  std::exception_ptr releaseTemporaryReadHandle(uint64_t inode, uint64_t handle);
  // Caller holds lock_. Brings the cached size up to `end` and the times to now.
  void recordWriteLocked(uint64_t inode, uint64_t end);

  // Reclaim helpers (Reclaim.cpp).
  // Every change of an entry's membership or parent, and of the directory sessions, goes
  // through these, so that the counts of who uses an entry stay exact without scanning the
  // tables. Caller holds lock_.
  void insertItemLocked(uint64_t inode, ItemState entry);
  void eraseItemLocked(std::unordered_map<uint64_t, ItemState>::iterator entry);
  void reparentLocked(ItemState& entry, uint64_t parent);
  void insertDirectorySessionLocked(uint64_t sessionID, DirectorySession session);
  void eraseDirectorySessionLocked(std::map<uint64_t, DirectorySession>::iterator session);
  // Counts again from the tables, after they were reset as a whole.
  void recountUsersLocked();
  // Reclaimed, without handles, and no other entry or directory session uses it.
  bool isUnreferencedLocked(const ItemState& entry) const;
  // What a failed give-back left owed to the service is tried again once the service
  // answers: after an operation succeeds, one exclusive round of at most
  // kMaximumSettledPerRound give-backs runs as an operation of its own.
  static constexpr size_t kMaximumSettledPerRound = 32;
  void settleOwedLater();
  void settleOwed(std::stop_token stop);
  bool owesLocked() const;

  // Namespace changes helpers (Namespace.cpp).
  // What a creation added to the item table, so that abandoning it gives back exactly that.
  struct CreatedItem {
    std::shared_ptr<VelmoraItem> item;
    std::optional<uint64_t> handle;  // the creation's handle, when the entry took it
    bool joinedEntry = false;        // the inode was already in the table
    bool entryWasReclaimed = false;  // ...and the platform had given its item up
  };
  // Folds a creation's node, its one reference and its handle into the table. On a retain
  // failure the handle and the reference are given back and retain's error is thrown.
  CreatedItem retainCreated(const FSBridgeNode& node, uint64_t parent, std::optional<uint64_t> handle);
  // Sends what the creation could not carry ("setattr") and marks the applied changes
  // consumed; a mode equal to `initialMode` was applied by the creation itself.
  void applyCreationAttributes(FSItemSetAttributesRequest& request, FSBridgeAttributeChanges changes,
                               const std::shared_ptr<VelmoraItem>& item, std::optional<uint32_t> initialMode,
                               std::stop_token stop);
  // One "setattr" of a new object's changes; the entry takes the answered attributes.
  void sendCreationChanges(const std::shared_ptr<VelmoraItem>& item, const FSBridgeAttributeChanges& changes,
                           std::stop_token stop);
  // Gives back what `retainCreated` added; failures are logged, never thrown.
  void abandonCreation(const CreatedItem& created);
  // Refuses a creation whose answer cannot be used, after giving back the reference its
  // node carried: always throws EIO.
  [[noreturn]] void refuseCreation(uint64_t inode);
  // retainCreated, then applyCreationAttributes, abandoning the creation when that fails.
  std::shared_ptr<VelmoraItem> completeCreation(const FSBridgeNode& node, uint64_t parent,
                                                std::optional<uint64_t> handle, FSItemSetAttributesRequest& request,
                                                FSBridgeAttributeChanges changes, std::optional<uint32_t> initialMode,
                                                std::stop_token stop);

  // Deactivation, unmount and clean-up helpers (Cleanup.cpp).
  // Caller holds lock_. The tasks to cancel are handed back to be cancelled after lock_ is
  // released: a task's stop callbacks reach the gate and the transport, which must never be
  // entered with lock_ held.
  std::shared_ptr<Task> unmountSessionLocked(std::vector<std::shared_ptr<Task>>& toCancel);
  std::shared_ptr<Task> shutdownLocked(std::vector<std::shared_ptr<Task>>& toCancel);
  void closeSessionLocked(std::vector<std::shared_ptr<Task>>& toCancel);
  void finishUnmount();
  void finishShutdown(const std::shared_ptr<Task>& unmountInProgress);
  // Gives back every handle, directory handle and lookup reference of the session, one
  // request at a time within the clean-up deadline, and empties the tables (keeping the
  // root's entry, without references or handles, when asked).
  void clearSession(bool preservingRoot);
  // One give-back that never fails: skipped past the deadline, logged when it fails.
  void cleanup(const FSBridgeRequest& request, std::optional<VolumeTiming::Clock::time_point> deadline);

  const bool loadReadOnly_;
  const VolumeTiming timing_;
  VolumeOperationGate gate_;
  Task::Starter startTask_ = Task::start;
  const Logger logger_;

  mutable std::mutex lock_;
  // State below is protected by lock_.
  std::shared_ptr<FSBridgeClient> client_;
  bool sessionReadOnly_ = false;
  std::unordered_map<uint64_t, ItemState> items_;
  std::shared_ptr<VelmoraItem> rootItem_;
  std::map<uint64_t, DirectorySession> directories_;
  std::unordered_map<uint64_t, uint64_t> transientReferences_;
  std::unordered_map<uint64_t, uint64_t> pendingHandles_;
  int64_t pendingOpenCount_ = 0;
  uint64_t verifierCounter_ = 1;
  // Keyed by a per-volume call number: the keys only need to be unique.
  std::unordered_map<uint64_t, RunningOperation> running_;
  uint64_t nextOperationID_ = 0;
  bool isClosing_ = false;
  bool isActive_ = false;
  bool isMounted_ = false;
  std::shared_ptr<Task> shutdownTask_;
  std::shared_ptr<Task> unmountTask_;
  bool needsReconnection_ = false;
  uint64_t sessionEpoch_ = 0;
  std::optional<FSBridgeStat> statistics_;
  // Reclaim.cpp: per inode, how many other entries of items_ name it as their parent, and
  // how many directory sessions read it (absent = none). Guarded by lock_.
  std::unordered_map<uint64_t, uint64_t> childCounts_;
  std::unordered_map<uint64_t, uint64_t> directorySessionCounts_;
  // Reclaim.cpp: give-backs that failed, kept until one succeeds or the session is cleared.
  // Handles (handle -> inode) also in pendingHandles_; references (inode -> n) also counted
  // in transientReferences_; reclaimed entries held back by a failed forget or releasedir,
  // or whose last directory session ended. Guarded by lock_.
  std::unordered_map<uint64_t, uint64_t> owedReleases_;
  std::unordered_map<uint64_t, uint64_t> owedForgets_;
  std::set<uint64_t> owedReclaims_;
  bool settlingScheduled_ = false;
};

template <typename T>
void VelmoraVolume::perform(Admission admission, bool cancelOnDrain, std::function<void(std::optional<T>, FSError)> reply,
                            std::function<T(std::stop_token)> operation) {
  auto value = std::make_shared<std::optional<T>>();
  dispatch(
      std::move(admission), cancelOnDrain,
      [value, operation = std::move(operation)](std::stop_token stop) { value->emplace(operation(stop)); },
      [value, reply = std::move(reply)](FSError error) {
        if (error) {
          reply(std::nullopt, error);
        } else {
          reply(std::move(*value), std::nullopt);
        }
      });
}

}  // namespace velmora
