// FileService: the file-system semantics of the reference file service.
//
// Serves one real directory. Every request names objects by inode number (see NodeTable)
// and names within a directory; names are resolved with `*at` calls relative to the
// directory's O_PATH descriptor (from NodeTable's bounded cache, reopened through its own
// parent when evicted), and a symbolic link inside the tree is never followed:
// it is served as a link ("readlink"). A name containing "/" or NUL, an empty name, "." or
// ".." are refused with EINVAL and a name over 255 bytes with ENAMETOOLONG, so nothing a
// request says can reach outside the served directory. FIFOs, sockets and devices are not
// served (readdir leaves them out, lookup answers ENOENT), and so are names that are not
// valid UTF-8, since the wire carries names as JSON strings.
//
// Lookup references: every node handed out by lookup, create, mkdir, symlink and by each
// readdir entry counts one reference on its inode until "forget"/"batchforget" gives it
// back; a reference costs the service no descriptor (lookups and listings read attributes
// by name in the parent). References and handles are the client process's that was handed
// them (ClientId): it gives them back, or the service does when the process has ended.
// An object whose last name is removed or replaced through the service stays reachable by
// its number while references to it are held; one that went behind the service's back
// answers ESTALE for operations on the node itself, while a lookup of a missing name
// answers ENOENT. Directory offsets: "readdir" at offset 0 reads the directory's
// listing into the handle; offset k resumes after the k-th name; an offset past the
// listing (or one given before any offset-0 read) is stale and answers EINVAL.
//
// Extended attributes: the module sends attribute names as its platform spells them
// ("com.apple.FinderInfo"). Unprivileged Linux processes may only use the "user."
// namespace, so a wire name N is stored as the Linux attribute "user." + N and listing
// strips the prefix again (attributes of other namespaces are not listed). This mapping
// is one-to-one; a wire name is at most kMaximumXattrNameBytes, so that the Linux name
// fits XATTR_NAME_MAX, and a listing carries every name the disk has. Symbolic links carry no user attributes on Linux: listing them answers
// an empty list, reading or removing answers the missing attribute, storing answers EPERM.
//
// Every failure throws ServiceFailure with a native (macOS) error number.
//
// Thread safety: all member functions may run concurrently; shared state is NodeTable's.
//
//   FileService service(rootPath);
//   ServiceReply reply = service.perform(ServiceRequest::decode(body));
#pragma once

#include <linux/limits.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/tree/NodeTable.h"
#include "service/tree/ServedTree.h"
#include "service/ServiceReply.h"
#include "service/ServiceRequest.h"

namespace velmora::service {

class FileService final : public ServedTree {
 public:
  static constexpr size_t kMaximumPageEntries = 2048;
  static constexpr size_t kMaximumNameBytes = 255;
  static constexpr size_t kMaximumTargetBytes = 4096;
  // A wire name N is the Linux attribute "user." + N, whose name Linux bounds at
  // XATTR_NAME_MAX bytes, the prefix included.
  static constexpr std::string_view kXattrPrefix = "user.";
  static constexpr size_t kMaximumXattrNameBytes = XATTR_NAME_MAX - kXattrPrefix.size();
  static constexpr size_t kMaximumIOBytes = 1048576;
  static constexpr size_t kMinimumCachedDescriptors = 16;
  static constexpr size_t kMaximumCachedDescriptors = 1024;

  // Opens the served directory (following a symbolic link given on the command line).
  // `descriptorCacheSize` bounds the descriptors kept open for inodes other than the root.
  explicit FileService(const std::string& rootPath, size_t descriptorCacheSize = defaultDescriptorCacheSize());

  // An eighth of the process's soft descriptor limit, within the bounds above.
  static size_t defaultDescriptorCacheSize();

  // A JSON operation; returns the reply's fields other than "version" and "errno".
  ServiceReply perform(const ServiceRequest& request, ClientId client) override;
  // Gives back what a successful reply of `request` granted (its lookup references and its
  // handle), for a reply that never reached the client: the client cannot give back what
  // it never learnt of. Failures are logged, never thrown.
  void withdraw(const ServiceRequest& request, const ServiceReply& reply, ClientId client) noexcept override;
  // Gives back everything a client still holds (its process ended).
  void releaseClient(ClientId client) override { table_.releaseClient(client); }

  ReadPlan planRead(uint64_t inode, uint64_t handle, uint64_t offset, uint64_t size) override;
  uint64_t write(uint64_t inode, uint64_t handle, uint64_t offset, std::string_view data) override;
  std::string getXattr(uint64_t inode, const std::string& name) override;
  void setXattr(uint64_t inode, const std::string& name, std::string_view value, XattrPolicy policy) override;

  NodeAccounting accounting() const override { return table_.accounting(); }
  NodeAccounting accounting(ClientId client) const { return table_.accounting(client); }
  size_t cachedDescriptors() const { return table_.cachedDescriptors(); }

  uint64_t stateVersion() const override { return table_.stateVersion(); }
  std::string keptState() const override { return table_.keptState(); }
  void restoreState(const std::string& state) override { table_.restoreState(state); }
  void startClearOfLostState() override { table_.startClearOfLostState(); }
  // See NodeTable::numberHandlesFrom.
  void numberHandlesFrom(uint64_t first) { table_.numberHandlesFrom(first); }
  std::optional<HandOver> handOver() const override { return table_.handOver(); }
  void takeOver(const std::string& state, std::vector<int> descriptors) override {
    table_.takeOver(state, std::move(descriptors));
  }

  // The checks every name in a directory passes.
  static void validateName(const std::string& name);
  static void validateXattrName(const std::string& name);

 private:
  ServiceReply lookup(const ServiceRequest& request, ClientId client);
  ServiceReply getattr(const ServiceRequest& request, ClientId client);
  ServiceReply setattr(const ServiceRequest& request, ClientId client);
  ServiceReply open(const ServiceRequest& request, ClientId client);
  ServiceReply release(const ServiceRequest& request, ClientId client);
  ServiceReply flush(const ServiceRequest& request, ClientId client);
  ServiceReply fsync(const ServiceRequest& request, ClientId client);
  ServiceReply opendir(const ServiceRequest& request, ClientId client);
  ServiceReply readdir(const ServiceRequest& request, ClientId client);
  ServiceReply releasedir(const ServiceRequest& request, ClientId client);
  ServiceReply forget(const ServiceRequest& request, ClientId client);
  ServiceReply batchforget(const ServiceRequest& request, ClientId client);
  ServiceReply create(const ServiceRequest& request, ClientId client);
  ServiceReply mkdir(const ServiceRequest& request, ClientId client);
  ServiceReply symlink(const ServiceRequest& request, ClientId client);
  ServiceReply unlink(const ServiceRequest& request, ClientId client);
  ServiceReply rmdir(const ServiceRequest& request, ClientId client);
  // unlink and rmdir: unlinkat with `flags`.
  ServiceReply remove(const ServiceRequest& request, int flags);
  ServiceReply rename(const ServiceRequest& request, ClientId client);
  ServiceReply readlink(const ServiceRequest& request, ClientId client);
  ServiceReply statfs(const ServiceRequest& request, ClientId client);
  ServiceReply listxattr(const ServiceRequest& request, ClientId client);
  ServiceReply removexattr(const ServiceRequest& request, ClientId client);

  // The directory inode a name is resolved in: ESTALE unknown, ENOTDIR not a directory.
  std::shared_ptr<ServedInode> directory(uint64_t number);
  // Resolves `name` in `parent` (whose descriptor, or a directory handle's, is `parentFd`)
  // and takes one lookup reference; returns the node.
  ReplyNode referenceChild(const std::shared_ptr<ServedInode>& parent, int parentFd, const std::string& name,
                           ClientId client, NodeTable::Origin origin = NodeTable::Origin::found);
  // The inode's current attributes, read where it was last seen; ESTALE when its object is
  // no longer reached there (unless a kept descriptor or an open handle still reaches it).
  struct statx attributes(const std::shared_ptr<ServedInode>& inode);
  ReplyNode node(const ServedInode& inode, const struct statx& st) const;

  NodeTable table_;
};

}  // namespace velmora::service
