// Extended attributes. A program on the mount names an attribute `user.N`; the volume's
// name is N, which the service stores as `user.N` on the served disk, so a name set
// through the mount is the same name on the disk and the other way round. The other
// namespaces (trusted, security, system) are not the volume's: ENOTSUP.
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "hosts/fuse/FuseErrno.h"
#include "hosts/fuse/FuseVolumeHost.h"
#include "platform/DarwinErrno.h"

namespace velmora::fuse {
namespace {

constexpr std::string_view kUserPrefix = "user.";

// The volume's name for a Linux attribute name; nothing outside the user namespace.
std::optional<FSFileName> volumeName(const char* name) {
  std::string_view text(name);
  if (text.substr(0, kUserPrefix.size()) != kUserPrefix) return std::nullopt;
  return fileNameOf(name + kUserPrefix.size());
}

// Answers a value by the getxattr/listxattr size rules: size 0 asks for the length.
void answerSized(const Reply& reply, size_t size, const void* data, size_t length) {
  if (size == 0) return reply->xattrSize(length);
  if (length > size) return reply->error(ERANGE);
  reply->buffer(data, length);
}

}  // namespace

void FuseVolumeHost::getxattr(Reply reply, fuse_ino_t node, const char* name, size_t size) {
  auto wireName = volumeName(name);
  if (!wireName) return reply->error(ENOTSUP);
  std::shared_ptr<FSItem> item = itemOr(
      reply, node, [this, reply, node, text = std::string(name), size] { getxattr(reply, node, text.c_str(), size); });
  if (!item) return;
  volume_->getXattr(*wireName, item, [reply, size](std::optional<std::vector<uint8_t>> value, FSError error) {
    if (error) return reply->error(linuxErrno(*error));
    if (!value) return reply->error(EIO);
    answerSized(reply, size, value->data(), value->size());
  });
}

void FuseVolumeHost::listxattr(Reply reply, fuse_ino_t node, size_t size) {
  std::shared_ptr<FSItem> item = itemOr(reply, node, [this, reply, node, size] { listxattr(reply, node, size); });
  if (!item) return;
  volume_->listXattrs(item, [reply, size](std::optional<std::vector<FSFileName>> names, FSError error) {
    if (error) return reply->error(linuxErrno(*error));
    if (!names) return reply->error(EIO);
    std::string list;
    for (const FSFileName& name : *names) {
      list.append(kUserPrefix);
      list.append(name.data().begin(), name.data().end());
      list.push_back('\0');
    }
    answerSized(reply, size, list.data(), list.size());
  });
}

void FuseVolumeHost::setxattr(Reply reply, fuse_ino_t node, const char* name, const char* value, size_t size,
                              int flags) {
  auto wireName = volumeName(name);
  if (!wireName) return reply->error(ENOTSUP);
  FSSetXattrPolicy policy = 0;
  switch (flags) {
    case 0:
      policy = 0;  // always set
      break;
    case XATTR_CREATE:
      policy = 1;
      break;
    case XATTR_REPLACE:
      policy = 2;
      break;
    default:
      return reply->error(EINVAL);
  }
  std::shared_ptr<FSItem> item =
      itemOr(reply, node, [this, reply, node, text = std::string(name), bytes = std::string(value, size), flags] {
        setxattr(reply, node, text.c_str(), bytes.data(), bytes.size(), flags);
      });
  if (!item) return;
  std::vector<uint8_t> bytes(value, value + size);
  volume_->setXattr(*wireName, std::move(bytes), item, policy,
                    [reply](FSError error) { reply->error(error ? linuxErrno(*error) : 0); });
}

void FuseVolumeHost::removexattr(Reply reply, fuse_ino_t node, const char* name) {
  auto wireName = volumeName(name);
  if (!wireName) return reply->error(ENOTSUP);
  std::shared_ptr<FSItem> item =
      itemOr(reply, node, [this, reply, node, text = std::string(name)] { removexattr(reply, node, text.c_str()); });
  if (!item) return;
  // Removal is the volume's delete policy.
  volume_->setXattr(*wireName, std::nullopt, item, 3,
                    [reply](FSError error) { reply->error(error ? linuxErrno(*error) : 0); });
}

}  // namespace velmora::fuse
