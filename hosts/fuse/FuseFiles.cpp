// Opening, closing, reading and writing files.
//
// The kernel sends one open and one release per file descriptor, while the volume keeps
// one set of open modes per item: the host counts the descriptors of each mode, opens
// with the union of the modes held, and closes keeping the modes other descriptors still
// hold. Opens and releases of one node run one at a time, so those counts are exact.
#include <fcntl.h>

#include <cerrno>

#include "hosts/fuse/FuseErrno.h"
#include "hosts/fuse/FuseVolumeHost.h"

namespace velmora::fuse {

void FuseVolumeHost::open(Reply reply, fuse_ino_t node, fuse_file_info info) {
  std::shared_ptr<FSItem> item = itemOr(reply, node, [this, reply, node, info] { open(reply, node, info); });
  if (!item) return;
  const FSOpenModes modes = openModesOf(info.flags);
  nodes_.runSerially(node, [this, reply, node, item, modes, info]() mutable {
    const FSOpenModes held = nodes_.heldModes(node);
    volume_->openItem(item, modes | held, [this, reply, node, item, modes, held, info](FSError error) mutable {
      if (error) {
        reply->error(nodeErrno(*error));
        nodes_.finishSerial(node);
        return;
      }
      auto opened = [this, reply, node, modes, info](bool truncated) mutable {
        nodes_.addOpen(node, modes);
        info.fh = descriptorHandle(modes, info.flags);
        info.keep_cache = !truncated && nodes_.contentUnchangedSinceLastOpen(node) ? 1 : 0;
        reply->open(info);
        nodes_.finishSerial(node);
      };
      if ((info.flags & O_TRUNC) == 0) return opened(false);
      // The kernel leaves truncation at open to the file system (`>`, cp, dd, editors): the
      // file must be empty before anything is written through the new descriptor.
      auto request = std::make_shared<FSItemSetAttributesRequest>();
      request->size = 0;
      volume_->setAttributes(
          request, item,
          [this, reply, node, item, held, request, opened](std::optional<FSItemAttributes> result,
                                                            FSError error) mutable {
            if (!error && (request->consumedAttributes & kFSItemAttributeSize) != 0) {
              if (auto snapshot = result ? snapshotOf(*result) : std::nullopt) noteContent(*snapshot);
              return opened(true);
            }
            // Not truncated: the open is undone, so no descriptor exists on a file that kept
            // what it should have lost.
            const int failure = error ? nodeErrno(*error) : EIO;
            volume_->closeItem(item, held, [this, reply, node, failure](FSError) {
              reply->error(failure);
              nodes_.finishSerial(node);
            });
          });
    });
  });
}

void FuseVolumeHost::release(Reply reply, fuse_ino_t node, const fuse_file_info& info) {
  std::shared_ptr<FSItem> item = itemOr(reply, node);
  if (!item) return;
  const FSOpenModes modes = modesOfDescriptor(info.fh);
  nodes_.runSerially(node, [this, reply, node, item, modes] {
    // Closing with no modes while another descriptor writes would make its writes fail.
    const FSOpenModes keeping = nodes_.removeOpen(node, modes);
    volume_->closeItem(item, keeping, [this, reply, node](FSError error) {
      reply->error(error ? linuxErrno(*error) : 0);
      nodes_.finishSerial(node);
    });
  });
}

void FuseVolumeHost::read(Reply reply, fuse_ino_t node, size_t size, off_t offset, uint64_t descriptor) {
  std::shared_ptr<FSItem> item = itemOr(reply, node);
  if (!item) return;
  // Its handle died with an earlier process of the service: the volume would read through
  // a new one, but what this descriptor stood for (its position in a file that may have
  // changed meanwhile) is gone, as on a disk that went away.
  if (nodes_.descriptorLost(node, serialOfDescriptor(descriptor))) return reply->error(EIO);
  auto buffer = std::make_shared<FSMutableFileDataBuffer>(size);
  volume_->read(item, offset, size, buffer, [this, reply, node, buffer](size_t count, FSError error) {
    // Bytes already read are answered; the error alone would hide them.
    if (count > 0) {
      reply->buffer(buffer->bytes().data(), std::min(count, buffer->length()));
    } else if (error) {
      reply->error(descriptorFailure(node, linuxErrno(*error)));
    } else {
      reply->buffer(nullptr, 0);
    }
  });
}

void FuseVolumeHost::write(Reply reply, fuse_ino_t node, const char* data, size_t size, off_t offset,
                           const fuse_file_info& info) {
  std::shared_ptr<FSItem> item = itemOr(reply, node);
  if (!item) return;
  // A write of the page cache (a shared mapping's pages) has no caller waiting for it; its
  // failure is kept for the file's next fsync or close, so that it is never lost unseen.
  const bool writeBack = info.writepage != 0;
  const bool direct = isDirectDescriptor(info.fh);
  // Writes through a descriptor whose handle died with an earlier process of the service
  // fail, so that an editor or a copy learns its file may be incomplete.
  if (!writeBack && nodes_.descriptorLost(node, serialOfDescriptor(info.fh))) return reply->error(EIO);
  std::vector<uint8_t> contents(data, data + size);
  volume_->write(std::move(contents), item, offset,
                 [this, reply, node, offset, writeBack, direct](size_t count, FSError error) {
                   if (error && writeBack) nodes_.noteWriteBackFailure(node, descriptorFailure(node, linuxErrno(*error)));
                   // A direct write passes the page cache by, and the kernel drops the range's
                   // pages only before it (and, for asynchronous I/O, not after): a buffered
                   // read running meanwhile may have cached the old bytes. They go before the
                   // write is answered, so that a read after it sees the new ones.
                   if (count > 0 && direct && invalidateContent_) {
                     invalidateContent_(node, offset, static_cast<off_t>(count));
                   }
                   // A partial write answers what reached the file, never the error alone.
                   if (count > 0) return reply->write(count);
                   if (error) return reply->error(descriptorFailure(node, linuxErrno(*error)));
                   reply->write(0);
                 });
}

void FuseVolumeHost::flush(Reply reply, fuse_ino_t node) {
  // Every write has reached the service before it was answered, and closing the volume's
  // handle flushes it there; a flush on each close(2) would only add a round trip. What
  // close(2) must still report is a write-back that failed.
  reply->error(nodes_.takeWriteBackFailure(node));
}

void FuseVolumeHost::fsync(Reply reply, fuse_ino_t node) {
  volume_->synchronize(0, [this, reply, node](FSError error) {
    const int writeBackFailure = nodes_.takeWriteBackFailure(node);
    reply->error(writeBackFailure != 0 ? writeBackFailure : error ? descriptorFailure(node, linuxErrno(*error)) : 0);
  });
}

}  // namespace velmora::fuse
