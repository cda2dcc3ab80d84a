// Directory listing: readdir maps to enumerateDirectory. The kernel's offset is the
// volume's cookie and the directory handle carries the volume's verifier, so "." and ".."
// come from the volume and a listing continues where the kernel left off.
#include <cerrno>

#include "hosts/fuse/FuseErrno.h"
#include "hosts/fuse/FuseVolumeHost.h"

namespace velmora::fuse {
namespace {

// One open directory: the item and the verifier of the volume's enumeration session.
struct DirectoryHandle {
  std::shared_ptr<FSItem> directory;
  std::atomic<FSDirectoryVerifier> verifier{0};
};

DirectoryHandle* handleOf(const fuse_file_info& info) { return reinterpret_cast<DirectoryHandle*>(info.fh); }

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
  // The kernel does not release a directory while one of its reads is in flight, so the
  // handle outlives the completion.
  volume_->enumerateDirectory(handle->directory, cookie, verifier, std::nullopt, packer,
                              [reply, packer, handle](FSDirectoryVerifier next, FSError error) {
                                if (error) return reply->error(linuxErrno(*error));
                                handle->verifier.store(next);
                                reply->buffer(packer->data(), packer->used());
                              });
}

void FuseVolumeHost::releasedir(Reply reply, const fuse_file_info& info) {
  delete handleOf(info);
  reply->error(0);
}

}  // namespace velmora::fuse
