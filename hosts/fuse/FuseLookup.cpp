// Lookup, forgetting, and reading and changing attributes.
#include <cerrno>
#include <ctime>

#include "hosts/fuse/FuseErrno.h"
#include "hosts/fuse/FuseVolumeHost.h"

namespace velmora::fuse {

void FuseVolumeHost::lookup(Reply reply, fuse_ino_t parent, const char* name) {
  std::shared_ptr<FSItem> directory = itemOr(reply, parent);
  if (!directory) return;
  FSFileName fileName = fileNameOf(name);
  nodes_.runGranting([this, reply, directory, fileName] {
    volume_->lookupItem(fileName, directory,
                        [this, reply](std::shared_ptr<FSItem> item, std::optional<FSFileName>, FSError error) {
                          answerCreated(reply, std::move(item), error);
                        });
  });
}

void FuseVolumeHost::forget(fuse_ino_t node, uint64_t count) { nodes_.forget(node, count); }

void FuseVolumeHost::getattr(Reply reply, fuse_ino_t node) {
  std::shared_ptr<FSItem> item = itemOr(reply, node);
  if (!item) return;
  volume_->getAttributes(wantedAttributes(), item,
                         [this, reply](std::optional<FSItemAttributes> attributes, FSError error) {
                           if (error) return reply->error(linuxErrno(*error));
                           auto snapshot = attributes ? snapshotOf(*attributes) : std::nullopt;
                           if (!snapshot) return reply->error(EIO);
                           noteContent(*snapshot);
                           reply->attr(snapshot->attributes, options_.attributeTimeout);
                         });
}

void FuseVolumeHost::setattr(Reply reply, fuse_ino_t node, const struct stat& attributes, int toSet) {
  std::shared_ptr<FSItem> item = itemOr(reply, node);
  if (!item) return;

  auto request = std::make_shared<FSItemSetAttributesRequest>();
  FSItemAttribute asked = 0;
  if (toSet & FUSE_SET_ATTR_MODE) {
    request->mode = attributes.st_mode & 07777;
    asked |= kFSItemAttributeMode;
  }
  if (toSet & FUSE_SET_ATTR_SIZE) {
    if (attributes.st_size < 0) return reply->error(EINVAL);
    request->size = static_cast<uint64_t>(attributes.st_size);
    asked |= kFSItemAttributeSize;
  }
  // The service changes owners with its own rights; the kernel has already checked the
  // caller's (only root gives a file away).
  if (toSet & FUSE_SET_ATTR_UID) {
    request->uid = attributes.st_uid;
    asked |= kFSItemAttributeUID;
  }
  if (toSet & FUSE_SET_ATTR_GID) {
    request->gid = attributes.st_gid;
    asked |= kFSItemAttributeGID;
  }
  // "Now" is this machine's clock, read once so that both times agree as touch expects.
  timespec now{};
  if (toSet & (FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) clock_gettime(CLOCK_REALTIME, &now);
  if (toSet & FUSE_SET_ATTR_ATIME) {
    request->accessTime = (toSet & FUSE_SET_ATTR_ATIME_NOW) ? now : attributes.st_atim;
    asked |= kFSItemAttributeAccessTime;
  }
  if (toSet & FUSE_SET_ATTR_MTIME) {
    request->modifyTime = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? now : attributes.st_mtim;
    asked |= kFSItemAttributeModifyTime;
  }

  volume_->setAttributes(request, item,
                         [this, reply, request, asked](std::optional<FSItemAttributes> result, FSError error) {
                           if (error) return reply->error(linuxErrno(*error));
                           // A change the volume let pass without applying it is not done.
                           if ((request->consumedAttributes & asked) != asked) return reply->error(EOPNOTSUPP);
                           auto snapshot = result ? snapshotOf(*result) : std::nullopt;
                           if (!snapshot) return reply->error(EIO);
                           noteContent(*snapshot);
                           reply->attr(snapshot->attributes, options_.attributeTimeout);
                         });
}

}  // namespace velmora::fuse
