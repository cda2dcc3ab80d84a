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

  // Access times are not kept by the volume. Stamping a file with "now" (touch, or
  // utimensat without times) is let through, since an access stamp of now is what the
  // served disk records on its own; an explicit access time would be reported as set
  // while it is not, so it is refused.
  const bool accessTimeAsked = (toSet & FUSE_SET_ATTR_ATIME) != 0;
  const bool touchesToNow = (toSet & FUSE_SET_ATTR_ATIME_NOW) && (toSet & FUSE_SET_ATTR_MTIME_NOW);
  if (accessTimeAsked && !touchesToNow) return reply->error(EOPNOTSUPP);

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
  if (toSet & FUSE_SET_ATTR_MTIME) {
    timespec when = attributes.st_mtim;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) clock_gettime(CLOCK_REALTIME, &when);
    request->modifyTime = when;
    asked |= kFSItemAttributeModifyTime;
  }

  auto apply = [this, reply, item, request, asked] {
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
  };

  // Owners cannot be changed on the served disk; a change to the owner the item already
  // has is no change and passes (cp -p, tar and rsync ask for it).
  const bool ownerAsked = (toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0;
  if (!ownerAsked) return apply();
  const std::optional<uid_t> uid = (toSet & FUSE_SET_ATTR_UID) ? std::optional<uid_t>(attributes.st_uid) : std::nullopt;
  const std::optional<gid_t> gid = (toSet & FUSE_SET_ATTR_GID) ? std::optional<gid_t>(attributes.st_gid) : std::nullopt;
  volume_->getAttributes(wantedAttributes(), item,
                         [reply, uid, gid, apply](std::optional<FSItemAttributes> current, FSError error) {
                           if (error) return reply->error(linuxErrno(*error));
                           if (!current) return reply->error(EIO);
                           if ((uid && current->uid != *uid) || (gid && current->gid != *gid)) {
                             return reply->error(EPERM);
                           }
                           apply();
                         });
}

}  // namespace velmora::fuse
