// Read and write: file data moved in pieces of at most 1 MiB through the raw endpoints. A
// read uses the item's read handle or a temporary one of its own; a write uses only the
// item's write handle and keeps the cached size current after every accepted piece.
#include <algorithm>
#include <chrono>
#include <limits>

#include "fskit/volume/VelmoraVolume.h"
#include "platform/DarwinErrno.h"

namespace velmora {
namespace {

constexpr uint64_t kLargestSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The service answered that it does not know the handle: a restarted service, which never
// handed it out. Nothing is left to give back, and the next open must get a new one.
bool isUnknownHandle(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FSBridgeError& bridge) {
    return bridge.errorCase() == FSBridgeError::Case::filesystem && bridge.errorNumber() == darwin::kEBADF;
  } catch (...) {
    return false;
  }
}

int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void VelmoraVolume::read(std::shared_ptr<FSItem> item, off_t offset, size_t length,
                         std::shared_ptr<FSMutableFileDataBuffer> buffer, CountReply reply) {
  // The buffer's capacity is known before admission; the body checks the length against it.
  auto target = std::make_shared<VolumeReadBuffer>(std::move(buffer));
  const Touched touched = Touched::of(item);
  performTransfer(VolumeOperation::read, touched, std::move(reply),
                  [this, item = std::move(item), offset, length, target](std::stop_token stop) {
                    return readPieces(item, offset, length, *target, stop);
                  });
}

IOResult VelmoraVolume::readPieces(const std::shared_ptr<FSItem>& item, off_t offset, size_t length,
                                   VolumeReadBuffer& target, std::stop_token stop) {
  const ItemState found = state(item);
  if (found.attributes.type != FileType::file) throw PosixError(darwin::kEBADF);
  if (offset < 0 || length > kLargestSigned || static_cast<uint64_t>(offset) > kLargestSigned - length) {
    throw PosixError(darwin::kEINVAL);
  }
  const auto wanted = static_cast<int64_t>(length);
  if (target.capacity() < wanted) throw PosixError(darwin::kEINVAL);
  if (wanted == 0) return {};

  const uint64_t inode = found.item->inode();
  std::optional<uint64_t> temporary;
  uint64_t handle;
  if (found.readHandle) {
    handle = *found.readHandle;
  } else {
    if (found.removed) throw PosixError(darwin::kEBADF);
    temporary = openTemporaryReadHandle(inode, stop);
    handle = *temporary;
  }

  // From here on the temporary handle is given back whatever happens, so every failure
  // is caught and reported beside the count.
  IOResult result;
  try {
    const std::shared_ptr<FSBridgeClient> client = currentClient();
    const double timeout = secondsOf(timing_.requestTimeout);
    for (;;) {
      if (stop.stop_requested()) throw TaskCancelled();
      const int64_t piece = std::min(wanted - result.count, kTransferPiece);
      const int64_t received = client->readInto(inode, handle, static_cast<uint64_t>(offset + result.count),
                                                target.window(result.count, piece), timeout, stop);
      result.count += received;
      if (received < piece || result.count >= wanted) break;
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  if (!temporary && result.error && isUnknownHandle(result.error)) dropUnknownHandle(inode, handle);

  if (temporary) {
    std::exception_ptr releaseFailure = releaseTemporaryReadHandle(inode, *temporary);
    if (!result.error) result.error = releaseFailure;
  }
  return result;
}

uint64_t VelmoraVolume::openTemporaryReadHandle(uint64_t inode, std::stop_token stop) {
  if (stop.stop_requested()) throw TaskCancelled();
  // The open runs without the read's stop token: once sent it is seen through, so the
  // handle it grants is known and can be given back.
  return openHandle(inode, kFSOpenModeRead, std::stop_token{});
}

std::exception_ptr VelmoraVolume::releaseTemporaryReadHandle(uint64_t inode, uint64_t handle) {
  FSBridgeRequest release("release");
  release.inode = inode;
  release.handle = handle;
  try {
    giveBack(release, std::stop_token{});
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    logger_.error(Logger::render("Temporary read handle cleanup failed with error %{public}ld", posixCode(failure)));
    std::lock_guard guard(lock_);
    owedReleases_[handle] = inode;
    return failure;
  }
  std::lock_guard guard(lock_);
  forgetReleasedHandleLocked(inode, handle);
  return nullptr;
}

void VelmoraVolume::write(std::vector<uint8_t> contents, std::shared_ptr<FSItem> item, off_t offset,
                          CountReply reply) {
  // Shared, so the bytes are never copied when the body is handed on.
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(contents));
  const Touched touched = Touched::of(item);
  performTransfer(VolumeOperation::write, touched, std::move(reply),
                  [this, item = std::move(item), offset, bytes](std::stop_token stop) {
                    return writePieces(item, offset, *bytes, stop);
                  });
}

IOResult VelmoraVolume::writePieces(const std::shared_ptr<FSItem>& item, off_t offset,
                                    std::span<const uint8_t> contents, std::stop_token stop) {
  if (isReadOnly()) throw PosixError(darwin::kEROFS);
  const ItemState found = state(item);
  if (found.attributes.type != FileType::file || !found.writeHandle || !(found.openModes & kFSOpenModeWrite)) {
    throw PosixError(darwin::kEBADF);
  }
  if (offset < 0 || contents.size() > kLargestSigned - static_cast<uint64_t>(offset)) {
    throw PosixError(darwin::kEINVAL);
  }
  if (contents.empty()) return {};

  const uint64_t inode = found.item->inode();
  const uint64_t handle = *found.writeHandle;
  const auto total = static_cast<int64_t>(contents.size());
  IOResult result;
  // An admitted write is not cancelled: it runs to its end or to its first failure.
  try {
    const std::shared_ptr<FSBridgeClient> client = currentClient();
    const double timeout = secondsOf(timing_.requestTimeout);
    while (result.count < total) {
      const int64_t piece = std::min(total - result.count, kTransferPiece);
      const int64_t accepted =
          client->write(inode, handle, static_cast<uint64_t>(offset + result.count),
                        contents.subspan(static_cast<size_t>(result.count), static_cast<size_t>(piece)), timeout, stop);
      if (accepted < 1 || accepted > piece) throw PosixError(darwin::kEIO);
      result.count += accepted;
      std::lock_guard guard(lock_);
      recordWriteLocked(inode, static_cast<uint64_t>(offset + result.count));
    }
  } catch (...) {
    result.error = std::current_exception();
  }
  if (result.error && isUnknownHandle(result.error)) dropUnknownHandle(inode, handle);
  return result;
}

void VelmoraVolume::dropUnknownHandle(uint64_t inode, uint64_t handle) {
  logger_.info(Logger::render("The service does not know handle %{public}llu of inode %{public}llu (it was "
                              "restarted): dropped",
                              static_cast<unsigned long long>(handle), static_cast<unsigned long long>(inode)));
  std::lock_guard guard(lock_);
  forgetReleasedHandleLocked(inode, handle);
}

void VelmoraVolume::recordWriteLocked(uint64_t inode, uint64_t end) {
  auto it = items_.find(inode);
  if (it == items_.end()) return;
  FSBridgeAttributes& attributes = it->second.attributes;
  attributes.size = std::max(attributes.size, end);
  const int64_t now = wallClockNanoseconds();
  attributes.mtimeNS = now;
  attributes.ctimeNS = now;
}

}  // namespace velmora
