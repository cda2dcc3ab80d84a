// The catalogue's file handles and reads of virtual files' contents.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "host/catalogue/CatalogueState.h"
#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"
#include "service/tree/FileService.h"

namespace velmora::host {

using service::ClientId;
using service::NodeType;
using service::ServiceFailure;
using service::ServiceReply;
using service::ServiceRequest;

// The checks run in a fixed order, and the first that fails decides the answer: access range, live
// node, folder, symlink, then write access. A symlink opened for writing therefore answers ELOOP,
// not EROFS.
ServiceReply CatalogueTree::State::open(const ServiceRequest& request, ClientId client) {
  const uint64_t number = ServiceRequest::require(request.inode);
  const uint32_t access = ServiceRequest::require(request.access);
  // Access 1 is the only value that can succeed: 0 or 4 is refused here, while 2 and 3 pass on to
  // EROFS once the node proves to be a file.
  if (access < 1 || access > 3) throw ServiceFailure(darwin::kEINVAL);
  std::lock_guard lock(mutex);
  auto node = liveNodeLocked(number);
  if (node->type == NodeType::dir) throw ServiceFailure(darwin::kEISDIR);
  if (node->type != NodeType::file) throw ServiceFailure(darwin::kELOOP);
  if (access != 1) throw ServiceFailure(darwin::kEROFS);
  // The content is asked for by the first read, not here: opening costs no download.
  auto handle = std::make_shared<CatalogueHandle>(nextHandle++, node, false, client);
  handles.emplace(handle->number, handle);
  // Counted so that held() stays true while the handle is open; removeHandle takes it back.
  ++node->handles;
  ServiceReply reply;
  reply.handle = handle->number;
  return reply;
}

// Serves release and releasedir alike. A handle of the other kind, or one given with the wrong
// inode, throws EBADF before anything changes.
void CatalogueTree::State::removeHandle(uint64_t handleNumber, uint64_t inode, bool directory) {
  std::shared_ptr<CatalogueHandle> removed;  // its content closes outside the lock
  std::lock_guard lock(mutex);
  removed = handleLocked(handleNumber, inode, directory);
  handles.erase(handleNumber);
  --removed->node->handles;
  dropIfUnheldLocked(removed->node);
}

ServiceReply CatalogueTree::State::release(const ServiceRequest& request, ClientId) {
  removeHandle(ServiceRequest::require(request.handle), ServiceRequest::require(request.inode), false);
  return {};
}

ServiceReply CatalogueTree::State::flushOrSync(const ServiceRequest& request, ClientId) {
  // Nothing is ever written through a handle of the catalogue's own.
  std::lock_guard lock(mutex);
  handleLocked(ServiceRequest::require(request.handle), ServiceRequest::require(request.inode), false);
  return {};
}

// The node's facts are copied under the tree's mutex and the content is opened under the handle's,
// so a slow download never holds up the whole catalogue. The plan shares ownership of the content,
// which keeps the descriptor open even if the handle is released before the read takes place.
service::ReadPlan CatalogueTree::State::planRead(uint64_t inode, uint64_t handleNumber, uint64_t offset,
                                                 uint64_t size) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The offset is compared first, so the subtraction cannot wrap, and offset plus size always fits
  // a signed 64-bit offset.
  if (size > service::FileService::kMaximumIOBytes || offset > kLargest || size > kLargest - offset) {
    throw ServiceFailure(darwin::kEINVAL);
  }
  std::shared_ptr<CatalogueHandle> handle;
  std::string id;
  std::string oid;
  std::optional<uint64_t> expected;
  {
    std::lock_guard lock(mutex);
    handle = handleLocked(handleNumber, inode, false);
    id = handle->node->repositoryId;
    oid = handle->node->entry.oid;
    expected = handle->node->entry.size;
  }
  std::shared_ptr<OpenContent> content;
  {
    // Only this handle's later reads wait here; reads of other files wait for their own
    // contents at the same time, which the source downloads together.
    std::lock_guard first(handle->mutex);
    // A failed attempt throws before the content is set, so the next read of this handle tries
    // again.
    if (!handle->content) {
      auto unavailable = [&](const std::string& why) {
        log.error(id + ": the content of " + oid + " cannot be read: " + why);
        return ServiceFailure(darwin::kEIO);
      };
      std::string path;
      try {
        path = contents.content(id, oid, contentDeadline());
      } catch (const std::exception& error) {
        throw unavailable(error.what());
      }
      // Non-blocking: whatever the path turns out to be, the open cannot wait on it.
      UniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!fd.valid()) throw unavailable(path + ": " + std::strerror(errno));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) throw unavailable(path + ": " + std::strerror(errno));
      if (!S_ISREG(st.st_mode)) throw unavailable(path + " is not a regular file");
      const auto held = static_cast<uint64_t>(st.st_size);
      // A known size may already have been reported as the file's attribute, so content of another
      // length is refused with EIO.
      if (expected && held != *expected) {
        throw unavailable(path + " holds " + std::to_string(held) + " bytes, not " + std::to_string(*expected));
      }
      handle->content = std::make_shared<OpenContent>(fd.release(), held);
      // Takes the tree's mutex while the handle's is held; readdir nests the two in the same
      // order.
      if (!expected) learnSize(handle->node, oid, held);
    }
    content = handle->content;
  }
  // With 100 bytes held, a read of 4096 at offset 90 is cut to 10, and one at offset 100 or beyond
  // gets 0, the end of the file.
  const uint64_t available = offset >= content->size ? 0 : content->size - offset;
  // Taken before the return statement moves `content` away, which leaves that pointer empty.
  const int fd = content->fd.get();
  return service::ReadPlan{std::move(content), fd, static_cast<off_t>(offset),
                           static_cast<size_t>(std::min(size, available))};
}

}  // namespace velmora::host
