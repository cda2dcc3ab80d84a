// Directory listing: readdir and readdirplus map to enumerateDirectory. The kernel's offset
// is the volume's cookie + 2, "." and ".." (offsets 1 and 2) coming from here, and the
// directory handle carries the volume's verifier, so a listing continues where the kernel
// left off.
//
// readdirplus hands every entry to the kernel with its attributes, as if looked up: the
// listing already carries them, so `ls -l` or a file manager showing a folder asks nothing
// more per entry. The listing's references went back to the service with its page, so
// such a node starts out in the NodeTable with only its directory and name; the first
// operation that needs more looks the name up (FuseVolumeHost::itemOr).
//
// The kernel also resumes listings the volume no longer has a session for: it keeps
// listings in its cache and, when a cached page has been dropped, reads on at that page's
// offset on a new handle; seekdir does the same on a handle whose session has moved on or
// ended, and an idle session may have been retired. Such a read starts a new session and
// skips the entries up to the offset, whose cookies are the same in every session of an
// unchanged directory.
#include <cerrno>

#include "fskit/volume/GenerationAwarePacker.h"
#include "fskit/volume/VelmoraVolume.h"
#include "hosts/fuse/FuseErrno.h"
#include "hosts/fuse/FuseVolumeHost.h"
#include "platform/DarwinErrno.h"

namespace velmora::fuse {
namespace {

DirectoryHandle* handleOf(const fuse_file_info& info) { return reinterpret_cast<DirectoryHandle*>(info.fh); }

}  // namespace

// Packs entries into a kernel reply buffer of a fixed size; refuses an entry that does
// not fit, so the volume keeps it for the next call. In plus form each entry the kernel
// will hold as looked up is counted in the NodeTable as it is packed, and given back again
// if the reply never reaches the kernel.
class ReplyBufferPacker final : public GenerationAwarePacker {
 public:
  struct Plus {
    NodeTable* nodes;
    uint64_t directory;  // the node listed
    double timeout;      // entry and attribute timeout, seconds
  };

  // Kernel offsets 1 and 2 follow "." and ".."; a volume cookie c is kernel offset c + 2.
  static constexpr uint64_t kDotEntries = 2;

  ReplyBufferPacker(fuse_req_t request, size_t size, std::optional<Plus> plus)
      : request_(request), buffer_(size), plus_(plus) {}

  void nextEntryGeneration(uint64_t generation) override { generation_ = generation; }

  bool packEntry(const FSFileName& name, FSItemType itemType, uint64_t itemID, FSDirectoryCookie nextCookie,
                 const FSItemAttributes* attributes) override {
    std::string text(name.data().begin(), name.data().end());
    // The volume numbers items inode + 1; the kernel's node ids are the inodes.
    const uint64_t node = itemID > 0 ? itemID - 1 : 0;
    std::optional<NodeSnapshot> snapshot = attributes ? snapshotOf(*attributes) : std::nullopt;
    const bool countable = snapshot && snapshot->node == node;
    if (countable) {
      snapshot->generation = generation_;
    } else {
      snapshot = bareSnapshot(node, typeBits(itemType));
    }
    if (!pack(text, *snapshot, static_cast<off_t>(nextCookie + kDotEntries), countable)) return false;
    entries_ += 1;
    return true;
  }

  // "." and "..", which the kernel never counts as looked up.
  bool packDot(const char* name, uint64_t node, off_t offset) {
    return pack(name, bareSnapshot(node, S_IFDIR), offset, /*countable=*/false);
  }

  // Real entries packed ("." and ".." not included).
  size_t entries() const { return entries_; }

  // Sends the buffer; entries counted for a reply the kernel did not get are given back.
  void send(const Reply& reply) {
    if (!reply->buffer(buffer_.data(), used_)) uncount();
  }

  // Answers an error instead; nothing packed reaches the kernel.
  void fail(const Reply& reply, int linuxErrno) {
    uncount();
    // EBADF: the service does not know the directory's handle, which an earlier process of
    // it handed out; this listing is lost, as on a disk that went away, and a new one works.
    reply->error(linuxErrno == EBADF ? EIO : linuxErrno);
  }

 private:
  static NodeSnapshot bareSnapshot(uint64_t node, mode_t type) {
    NodeSnapshot snapshot;
    snapshot.node = node;
    snapshot.attributes.st_ino = node;
    snapshot.attributes.st_mode = type;
    return snapshot;
  }

  bool pack(const std::string& name, const NodeSnapshot& snapshot, off_t offset, bool countable) {
    char* place = buffer_.data() + used_;
    const size_t room = buffer_.size() - used_;
    if (!plus_) {
      const size_t needed = fuse_add_direntry(request_, nullptr, 0, name.c_str(), nullptr, 0);
      if (needed > room) return false;
      fuse_add_direntry(request_, place, room, name.c_str(), &snapshot.attributes, offset);
      used_ += needed;
      return true;
    }
    const size_t needed = fuse_add_direntry_plus(request_, nullptr, 0, name.c_str(), nullptr, 0);
    if (needed > room) return false;
    fuse_entry_param entry{};
    entry.attr = snapshot.attributes;
    // Only entries with their attributes go to the kernel as looked up; it counts every
    // such entry of the reply (or forgets it at once), so the count is taken here.
    if (countable && plus_->nodes->addListed(snapshot.node, plus_->directory, name,
                                             ContentStamp::of(snapshot.attributes), snapshot.generation)) {
      counted_.push_back(snapshot.node);
      entry.ino = snapshot.node;
      entry.generation = snapshot.generation;
      entry.attr_timeout = plus_->timeout;
      entry.entry_timeout = plus_->timeout;
    }
    fuse_add_direntry_plus(request_, place, room, name.c_str(), &entry, offset);
    used_ += needed;
    return true;
  }

  void uncount() {
    if (plus_) {
      for (uint64_t node : counted_) plus_->nodes->forget(node, 1);
    }
    counted_.clear();
  }

  fuse_req_t request_;
  std::vector<char> buffer_;
  const std::optional<Plus> plus_;
  uint64_t generation_ = 0;
  size_t used_ = 0;
  size_t entries_ = 0;
  std::vector<uint64_t> counted_;  // nodes counted for the kernel by this reply
};

namespace {

// Hands the entries after `offset` to the reply packer, dropping those before: a new
// session is walked up to where an earlier one had been.
class SkippingPacker final : public GenerationAwarePacker {
 public:
  SkippingPacker(FSDirectoryCookie offset, std::shared_ptr<ReplyBufferPacker> packer)
      : offset_(offset), packer_(std::move(packer)) {}

  void nextEntryGeneration(uint64_t generation) override { packer_->nextEntryGeneration(generation); }

  bool packEntry(const FSFileName& name, FSItemType itemType, uint64_t itemID, FSDirectoryCookie nextCookie,
                 const FSItemAttributes* attributes) override {
    lastCookie_ = nextCookie;
    if (nextCookie <= offset_) return true;
    if (packer_->packEntry(name, itemType, itemID, nextCookie, attributes)) return true;
    refused_ = true;
    return false;
  }

  // Everything up to the end of the listing was offered and nothing after the offset came.
  bool passedTheEnd() const { return !refused_ && packer_->entries() == 0; }
  FSDirectoryCookie lastCookie() const { return lastCookie_; }

 private:
  const FSDirectoryCookie offset_;
  const std::shared_ptr<ReplyBufferPacker> packer_;
  FSDirectoryCookie lastCookie_ = 0;
  bool refused_ = false;
};

// Takes nothing; used to walk a finished session to its end so that it is let go.
class RefusingPacker final : public FSDirectoryEntryPacker {
 public:
  bool packEntry(const FSFileName&, FSItemType, uint64_t, FSDirectoryCookie, const FSItemAttributes*) override {
    return false;
  }
};

bool isStaleCookie(const FSError& error) {
  return error && error->domain == PlatformError::Domain::fskit &&
         error->code == darwin::kFSKitErrorInvalidDirectoryCookie;
}

}  // namespace

void FuseVolumeHost::opendir(Reply reply, fuse_ino_t node, fuse_file_info info) {
  std::shared_ptr<FSItem> item = itemOr(reply, node, [this, reply, node, info] { opendir(reply, node, info); });
  if (!item) return;
  auto* handle = new DirectoryHandle;
  handle->directory = std::move(item);
  info.fh = reinterpret_cast<uint64_t>(handle);
  // The kernel may keep the listing and answer the next one from it, across opens while
  // the directory's size and modification time stay as they were. It also drops what it
  // kept when the directory changes through the mount, or when the modification time it
  // refreshes with the attributes shows a change made elsewhere.
  info.cache_readdir = 1;
  info.keep_cache = nodes_.contentUnchangedSinceLastOpen(node) ? 1 : 0;
  reply->open(info);
}

void FuseVolumeHost::readdir(Reply reply, fuse_ino_t node, size_t size, off_t offset, const fuse_file_info& info,
                             bool plus) {
  DirectoryHandle* handle = handleOf(info);
  if (!handle || offset < 0) return reply->error(EINVAL);
  std::optional<ReplyBufferPacker::Plus> plusForm;
  if (plus) plusForm = ReplyBufferPacker::Plus{&nodes_, node, options_.attributeTimeout};
  auto packer = std::make_shared<ReplyBufferPacker>(reply->request(), size, plusForm);
  const auto kernelOffset = static_cast<uint64_t>(offset);
  // The kernel asks with room for at least a page; a buffer too small even for "." answers
  // as the end of the listing.
  if (kernelOffset == 0 && !packer->packDot(".", node, 1)) return packer->send(reply);
  if (kernelOffset <= 1) {
    uint64_t parent = node;
    if (auto* velmora = dynamic_cast<VelmoraVolume*>(volume_.get())) {
      try {
        parent = velmora->state(handle->directory).parent;
      } catch (...) {
        // A directory the volume no longer knows lists as its own parent; the read below
        // answers for it.
      }
    }
    if (!packer->packDot("..", parent, 2)) return packer->send(reply);
  }
  // Cookie 0 goes with verifier 0 when "." was just packed: a rewound handle starts a new
  // session.
  const FSDirectoryCookie cookie = kernelOffset <= ReplyBufferPacker::kDotEntries
                                       ? 0
                                       : static_cast<FSDirectoryCookie>(kernelOffset - ReplyBufferPacker::kDotEntries);
  const FSDirectoryVerifier verifier = kernelOffset == 0 ? 0 : handle->verifier.load();
  if (cookie != 0 && verifier == 0) return resumeListing(reply, handle, cookie, packer);
  // The kernel does not release a directory while one of its reads is in flight, so the
  // handle outlives the completion.
  volume_->enumerateDirectory(handle->directory, cookie, verifier, wantedAttributes(), packer,
                              [this, reply, packer, handle, cookie](FSDirectoryVerifier next, FSError error) {
                                if (isStaleCookie(error) && packer->entries() == 0) {
                                  return resumeListing(reply, handle, cookie, packer);
                                }
                                if (error) return packer->fail(reply, linuxErrno(*error));
                                handle->verifier.store(next);
                                packer->send(reply);
                              });
}

void FuseVolumeHost::resumeListing(Reply reply, DirectoryHandle* handle, FSDirectoryCookie offset,
                                   std::shared_ptr<ReplyBufferPacker> packer) {
  auto skipping = std::make_shared<SkippingPacker>(offset, packer);
  volume_->enumerateDirectory(
      handle->directory, 0, 0, wantedAttributes(), skipping,
      [this, reply, packer, skipping, handle](FSDirectoryVerifier next, FSError error) {
        if (error) return packer->fail(reply, linuxErrno(*error));
        handle->verifier.store(next);
        if (!skipping->passedTheEnd()) return packer->send(reply);
        // The offset was at or past the end: the kernel reads no further, so the new
        // session is walked to its end here and its service handle given back.
        volume_->enumerateDirectory(handle->directory, skipping->lastCookie(), next, wantedAttributes(),
                                    std::make_shared<RefusingPacker>(),
                                    [reply, packer](FSDirectoryVerifier, FSError) { packer->send(reply); });
      });
}

void FuseVolumeHost::releasedir(Reply reply, const fuse_file_info& info) {
  delete handleOf(info);
  reply->error(0);
}

}  // namespace velmora::fuse
