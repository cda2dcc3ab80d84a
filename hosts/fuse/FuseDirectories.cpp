// Directory listing: readdir maps to enumerateDirectory. The kernel's offset is the
// volume's cookie and the directory handle carries the volume's verifier, so "." and ".."
// come from the volume and a listing continues where the kernel left off.
//
// The kernel also resumes listings the volume no longer has a session for: it keeps
// listings in its cache and, when a cached page has been dropped, reads on at that page's
// offset on a new handle; seekdir does the same on a handle whose session has moved on or
// ended, and an idle session may have been retired. Such a read starts a new session and
// skips the entries up to the offset, whose cookies are the same in every session of an
// unchanged directory.
#include <cerrno>

#include "hosts/fuse/FuseErrno.h"
#include "hosts/fuse/FuseVolumeHost.h"
#include "platform/DarwinErrno.h"

namespace velmora::fuse {
namespace {

DirectoryHandle* handleOf(const fuse_file_info& info) { return reinterpret_cast<DirectoryHandle*>(info.fh); }

}  // namespace

// Packs entries into a kernel reply buffer of a fixed size; refuses an entry that does
// not fit, so the volume keeps it for the next call.
class ReplyBufferPacker final : public FSDirectoryEntryPacker {
 public:
  ReplyBufferPacker(fuse_req_t request, size_t size) : request_(request), buffer_(size) {}

  bool packEntry(const FSFileName& name, FSItemType itemType, uint64_t itemID, FSDirectoryCookie nextCookie,
                 const FSItemAttributes*) override {
    std::string text(name.data().begin(), name.data().end());
    struct stat st {};
    // The volume numbers items inode + 1; the kernel's node ids are the inodes.
    st.st_ino = itemID > 0 ? itemID - 1 : 0;
    st.st_mode = itemType == FSItemType::directory ? S_IFDIR : itemType == FSItemType::symlink ? S_IFLNK : S_IFREG;
    const size_t needed = fuse_add_direntry(request_, nullptr, 0, text.c_str(), nullptr, 0);
    if (used_ + needed > buffer_.size()) return false;
    fuse_add_direntry(request_, buffer_.data() + used_, buffer_.size() - used_, text.c_str(), &st,
                      static_cast<off_t>(nextCookie));
    used_ += needed;
    return true;
  }

  const char* data() const { return buffer_.data(); }
  size_t used() const { return used_; }

 private:
  fuse_req_t request_;
  std::vector<char> buffer_;
  size_t used_ = 0;
};

namespace {

// Hands the entries after `offset` to the reply packer, dropping those before: a new
// session is walked up to where an earlier one had been.
class SkippingPacker final : public FSDirectoryEntryPacker {
 public:
  SkippingPacker(FSDirectoryCookie offset, std::shared_ptr<ReplyBufferPacker> packer)
      : offset_(offset), packer_(std::move(packer)) {}

  bool packEntry(const FSFileName& name, FSItemType itemType, uint64_t itemID, FSDirectoryCookie nextCookie,
                 const FSItemAttributes* attributes) override {
    lastCookie_ = nextCookie;
    if (nextCookie <= offset_) return true;
    if (packer_->packEntry(name, itemType, itemID, nextCookie, attributes)) return true;
    refused_ = true;
    return false;
  }

  // Everything up to the end of the listing was offered and nothing after the offset came.
  bool passedTheEnd() const { return !refused_ && packer_->used() == 0; }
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
  std::shared_ptr<FSItem> item = itemOr(reply, node);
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

void FuseVolumeHost::readdir(Reply reply, fuse_ino_t, size_t size, off_t offset, const fuse_file_info& info) {
  DirectoryHandle* handle = handleOf(info);
  if (!handle || offset < 0) return reply->error(EINVAL);
  // Offset 0 goes with verifier 0: a rewound handle starts a new session.
  const FSDirectoryCookie cookie = static_cast<FSDirectoryCookie>(offset);
  const FSDirectoryVerifier verifier = cookie == 0 ? 0 : handle->verifier.load();
  auto packer = std::make_shared<ReplyBufferPacker>(reply->request(), size);
  if (cookie != 0 && verifier == 0) return resumeListing(reply, handle, cookie, packer);
  // The kernel does not release a directory while one of its reads is in flight, so the
  // handle outlives the completion.
  volume_->enumerateDirectory(handle->directory, cookie, verifier, std::nullopt, packer,
                              [this, reply, packer, handle, cookie](FSDirectoryVerifier next, FSError error) {
                                if (isStaleCookie(error) && packer->used() == 0) {
                                  return resumeListing(reply, handle, cookie, packer);
                                }
                                if (error) return reply->error(linuxErrno(*error));
                                handle->verifier.store(next);
                                reply->buffer(packer->data(), packer->used());
                              });
}

void FuseVolumeHost::resumeListing(Reply reply, DirectoryHandle* handle, FSDirectoryCookie offset,
                                   std::shared_ptr<ReplyBufferPacker> packer) {
  auto skipping = std::make_shared<SkippingPacker>(offset, packer);
  volume_->enumerateDirectory(
      handle->directory, 0, 0, std::nullopt, skipping,
      [this, reply, packer, skipping, handle](FSDirectoryVerifier next, FSError error) {
        if (error) return reply->error(linuxErrno(*error));
        handle->verifier.store(next);
        if (!skipping->passedTheEnd()) return reply->buffer(packer->data(), packer->used());
        // The offset was at or past the end: the kernel reads no further, so the new
        // session is walked to its end here and its service handle given back.
        volume_->enumerateDirectory(handle->directory, skipping->lastCookie(), next, std::nullopt,
                                    std::make_shared<RefusingPacker>(),
                                    [reply](FSDirectoryVerifier, FSError) { reply->buffer(nullptr, 0); });
      });
}

void FuseVolumeHost::releasedir(Reply reply, const fuse_file_info& info) {
  delete handleOf(info);
  reply->error(0);
}

}  // namespace velmora::fuse
