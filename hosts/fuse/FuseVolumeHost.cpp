#include "hosts/fuse/FuseVolumeHost.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "fskit/volume/VelmoraVolume.h"
#include "hosts/fuse/FuseErrno.h"
#include "platform/fskit/Task.h"

namespace velmora::fuse {
namespace {

// The pointer is the one passed as user data to fuse_session_new, so it must be a FuseVolumeHost
// that outlives the session.
FuseVolumeHost& hostOf(fuse_req_t request) { return *static_cast<FuseVolumeHost*>(fuse_req_userdata(request)); }

// Runs a handler with its reply; an exception (only allocation can throw before the volume
// is called) answers EIO, and the reply's once-only rule keeps a later answer out.
template <typename Handler>
void serve(fuse_req_t request, Handler handler) {
  // The session's thread has nothing else to do until this request is answered, so the
  // volume runs the operation on it rather than handing it to a thread of its own.
  Task::CallerMayBlock mayBlock;
  FuseVolumeHost& host = hostOf(request);
  Reply reply;
  try {
    host.requestArrived();
    reply = FuseReply::make(request, host.requests());
    // The operation the handler starts ends early when the kernel interrupts the request.
    Task::AnnouncementScope interruptible(
        [weak = std::weak_ptr<FuseReply>(reply)](const std::shared_ptr<Task>& task) {
          if (auto answering = weak.lock()) answering->cancelOnInterrupt(task);
        });
    handler(host, reply);
  } catch (...) {
    if (reply) {
      reply->error(EIO);
    } else {
      fuse_reply_err(request, ENOMEM);
    }
  }
}

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = [](void* userdata, fuse_conn_info* connection) { static_cast<FuseVolumeHost*>(userdata)->init(connection); };
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.lookup(reply, parent, name); });
  };
  ops.forget = [](fuse_req_t req, fuse_ino_t node, uint64_t count) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) {
      host.forget(node, count);
      reply->none();
    });
  };
  ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) {
      for (size_t i = 0; i < count; ++i) host.forget(forgets[i].ino, forgets[i].nlookup);
      reply->none();
    });
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.getattr(reply, node); });
  };
  ops.access = [](fuse_req_t req, fuse_ino_t node, int mask) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.access(reply, node, mask); });
  };
  ops.setattr = [](fuse_req_t req, fuse_ino_t node, struct stat* attributes, int toSet, fuse_file_info*) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.setattr(reply, node, *attributes, toSet); });
  };
  ops.readlink = [](fuse_req_t req, fuse_ino_t node) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.readlink(reply, node); });
  };
  ops.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.mknod(reply, parent, name, mode); });
  };
  ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.mkdir(reply, parent, name, mode); });
  };
  ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.remove(reply, parent, name); });
  };
  ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.remove(reply, parent, name); });
  };
  ops.symlink = [](fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.symlink(reply, target, parent, name); });
  };
  ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                  unsigned flags) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.rename(reply, parent, name, newParent, newName, flags); });
  };
  ops.link = [](fuse_req_t req, fuse_ino_t node, fuse_ino_t parent, const char* name) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.link(reply, node, parent, name); });
  };
  ops.open = [](fuse_req_t req, fuse_ino_t node, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.open(reply, node, *info); });
  };
  ops.read = [](fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.read(reply, node, size, offset, info->fh); });
  };
  ops.write = [](fuse_req_t req, fuse_ino_t node, const char* data, size_t size, off_t offset, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.write(reply, node, data, size, offset, *info); });
  };
  ops.flush = [](fuse_req_t req, fuse_ino_t node, fuse_file_info*) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.flush(reply, node); });
  };
  ops.release = [](fuse_req_t req, fuse_ino_t node, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.release(reply, node, *info); });
  };
  ops.fsync = [](fuse_req_t req, fuse_ino_t node, int, fuse_file_info*) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.fsync(reply, node); });
  };
  ops.opendir = [](fuse_req_t req, fuse_ino_t node, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.opendir(reply, node, *info); });
  };
  ops.readdir = [](fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.readdir(reply, node, size, offset, *info, false); });
  };
  ops.readdirplus = [](fuse_req_t req, fuse_ino_t node, size_t size, off_t offset, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.readdir(reply, node, size, offset, *info, true); });
  };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.releasedir(reply, *info); });
  };
  ops.fsyncdir = [](fuse_req_t req, fuse_ino_t node, int, fuse_file_info*) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.fsync(reply, node); });
  };
  ops.statfs = [](fuse_req_t req, fuse_ino_t node) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.statfs(reply, node); });
  };
  ops.setxattr = [](fuse_req_t req, fuse_ino_t node, const char* name, const char* value, size_t size, int flags) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.setxattr(reply, node, name, value, size, flags); });
  };
  ops.getxattr = [](fuse_req_t req, fuse_ino_t node, const char* name, size_t size) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.getxattr(reply, node, name, size); });
  };
  ops.listxattr = [](fuse_req_t req, fuse_ino_t node, size_t size) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.listxattr(reply, node, size); });
  };
  ops.removexattr = [](fuse_req_t req, fuse_ino_t node, const char* name) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.removexattr(reply, node, name); });
  };
  ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* info) {
    serve(req, [&](FuseVolumeHost& host, Reply reply) { host.create(reply, parent, name, mode, *info); });
  };
  return ops;
}

}  // namespace

// Takes the bytes up to the terminator, unchanged and without checking their encoding. The
// extended attribute code passes a pointer past its prefix, so "user.tag" arrives here as "tag".
FSFileName fileNameOf(const char* name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name);
  return FSFileName::fromBytes(std::vector<uint8_t>(bytes, bytes + std::strlen(name)));
}

// Looks at the access mode only; flags such as O_APPEND or O_TRUNC have no effect here. O_RDWR |
// O_TRUNC gives read and write, and O_RDONLY, which is 0 on Linux, falls to the default.
FSOpenModes openModesOf(int flags) {
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      return kFSOpenModeWrite;
    case O_RDWR:
      return kFSOpenModeRead | kFSOpenModeWrite;
    default:
      return kFSOpenModeRead;
  }
}

uint64_t FuseVolumeHost::descriptorHandle(FSOpenModes modes, int openFlags) {
  return static_cast<uint64_t>(modes) | ((openFlags & O_DIRECT) != 0 ? kDirectDescriptor : 0) |
         (nodes_.newDescriptorSerial() << kDescriptorSerialShift);
}

int FuseVolumeHost::descriptorFailure(fuse_ino_t node, int linuxErrno) {
  if (linuxErrno != EBADF) return linuxErrno;
  nodes_.loseDescriptors(node);
  return EIO;
}

FuseVolumeHost::FuseVolumeHost(std::shared_ptr<FSVolume> volume, std::shared_ptr<FSItem> root, HostOptions options)
    : volume_(std::move(volume)),
      options_(options),
      nodes_(
          [volume = volume_](std::shared_ptr<FSItem> item, std::function<void()> done) {
            // A failed reclaim leaves the references with the volume, whose unmount gives them
            // back; the kernel has let go of the node either way.
            volume->reclaimItem(std::move(item), [done = std::move(done)](FSError) { done(); });
          },
          [volume = volume_](const std::shared_ptr<FSItem>& item) {
            auto* velmora = dynamic_cast<VelmoraVolume*>(volume.get());
            return velmora && velmora->isUnnamed(item);
          }) {
  nodes_.setRoot(std::move(root));
}

const fuse_lowlevel_ops& FuseVolumeHost::operations() {
  static const fuse_lowlevel_ops ops = makeOperations();
  return ops;
}

void FuseVolumeHost::init(fuse_conn_info* connection) {
  // Writes go through to the service at once.
  connection->want &= ~(FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_EXPORT_SUPPORT |
                        FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  // The kernel sends a direct read or write of a process that waits for it as its own
  // request, which a signal interrupts (Ctrl-C ends a read stuck on a slow file); with
  // asynchronous direct I/O it would go in the background, where nothing interrupts it.
  connection->want &= ~FUSE_CAP_ASYNC_DIO;
  // Every listing carries its entries' attributes, so every read of one hands them over
  // (readdirplus, never left to the kernel's guess): listing a folder and then looking at
  // its entries, as `ls -l` and file managers do, asks the service nothing per entry.
  if (connection->capable & FUSE_CAP_READDIRPLUS) {
    connection->want |= FUSE_CAP_READDIRPLUS;
  } else {
    connection->want &= ~FUSE_CAP_READDIRPLUS;
  }
  // Cached pages stay valid across opens until the size or modification time changes.
  if (connection->capable & FUSE_CAP_AUTO_INVAL_DATA) connection->want |= FUSE_CAP_AUTO_INVAL_DATA;
  if (connection->capable & FUSE_CAP_ASYNC_READ) connection->want |= FUSE_CAP_ASYNC_READ;
  if (connection->capable & FUSE_CAP_PARALLEL_DIROPS) connection->want |= FUSE_CAP_PARALLEL_DIROPS;
  connection->max_write = kTransferSize;
  connection->max_readahead = std::min<unsigned>(connection->max_readahead, kTransferSize);
}

// Answers with the volume's figures, refreshing them first when they are old enough. The node is
// ignored because the figures are for the whole volume.
void FuseVolumeHost::statfs(Reply reply, fuse_ino_t) {
  auto answer = [this, reply] {
    // Read when the answer is given, not when the lambda is built, so an answer sent after a
    // refresh carries the new figures.
    const FSStatFSResult result = volume_->volumeStatistics();
    struct statvfs statistics {};
    // A block size of 0 would make every tool divide by zero or show nothing.
    const uint64_t blockSize = result.blockSize > 0 ? result.blockSize : 4096;
    // f_bsize is the preferred transfer size, while the block counts below are in units of
    // f_frsize. With both sizes 0 in the result, both fields become 4096.
    statistics.f_bsize = result.ioSize > 0 ? result.ioSize : blockSize;
    statistics.f_frsize = blockSize;
    statistics.f_blocks = result.totalBlocks;
    statistics.f_bfree = result.freeBlocks;
    statistics.f_bavail = result.availableBlocks;
    statistics.f_files = result.totalFiles;
    statistics.f_ffree = result.freeFiles;
    statistics.f_favail = result.freeFiles;
    statistics.f_namemax = static_cast<unsigned long>(volume_->maximumNameLength());
    reply->statfs(statistics);
  };
  // The service is asked at most about once a second; in between, and when asking fails,
  // the last figures answer.
  auto* velmora = dynamic_cast<VelmoraVolume*>(volume_.get());
  // The steady clock does not jump when the system time is set, so the interval can neither stall
  // nor be skipped.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The initial value is half the smallest int64_t, so the first difference is huge yet does not
  // overflow, as it would with the minimum itself.
  int64_t last = statisticsAskedAt_.load();
  // Of several threads that read the same last, the exchange lets one through to ask; the others
  // answer at once. With last at 5000, a call at 5400 answers from the known figures and one at
  // 6000 asks. The time is stored before asking, so a failed request also waits out the interval.
  if (!velmora || now - last < kStatisticsInterval.count() || !statisticsAskedAt_.compare_exchange_strong(last, now)) {
    return answer();
  }
  velmora->refreshStatistics([answer](FSError) { answer(); });
}

// On null the caller must return without answering: either ESTALE has been sent, or the lookup now
// under way will answer or call retry. The retry may run before this returns, so nothing should be
// done after a null result.
std::shared_ptr<FSItem> FuseVolumeHost::itemOr(const Reply& reply, fuse_ino_t node, std::function<void()> retry) {
  std::shared_ptr<FSItem> item = nodes_.item(node);
  if (item) return item;
  std::optional<NodeListing> listing = retry ? nodes_.listing(node) : std::nullopt;
  if (!listing) {
    reply->error(ESTALE);
    return nullptr;
  }
  resolveListed(reply, node, std::move(*listing), std::move(retry));
  return nullptr;
}

// Works up the tree as far as needed. For a/b with both known only from listings, b asks for a, a
// is looked up in its own parent, and the retry then comes back to b, whose directory now has its
// item.
void FuseVolumeHost::resolveListed(const Reply& reply, fuse_ino_t node, NodeListing listing,
                                   std::function<void()> retry) {
  // The directory may itself be known only from a listing (a folder listed, then entered).
  std::shared_ptr<FSItem> directory = itemOr(reply, listing.parent, [this, reply, node, retry] {
    // Asks for the node afresh instead of going on with the old listing, since another request may
    // have attached its item meanwhile; in that case the handler simply runs again.
    if (itemOr(reply, node, retry)) retry();
  });
  if (!directory) return;
  // A successful lookup grants a reference, so it runs in a granting section. Each of the three
  // ways out below calls finishGranting exactly once.
  nodes_.runGranting([this, reply, node, directory, listing = std::move(listing), retry = std::move(retry)] {
    volume_->lookupItem(
        fileNameOf(listing.name.c_str()), directory,
        [this, reply, node, generation = listing.generation, retry](std::shared_ptr<FSItem> item,
                                                                    std::optional<FSFileName>, FSError error) {
          if (error || !item) {
            nodes_.finishGranting();
            // A name gone or leading elsewhere leaves the kernel's node stale; the kernel then
            // looks the path up again.
            const int failure = error ? linuxErrno(*error) : EIO;
            return reply->error(failure == ENOENT || failure == ENOTDIR ? ESTALE : failure);
          }
          snapshotItem(item, [this, reply, node, generation, item, retry](std::optional<NodeSnapshot> snapshot, int) {
            // Another object under the name (another number, or the same number reused):
            // the kernel's node is stale.
            const bool same = snapshot && snapshot->node == node &&
                              (generation == 0 || snapshot->generation == 0 || snapshot->generation == generation);
            // Attaching is tried only once the object has proved to be the same. A generation of 0
            // on either side counts as unknown and matches; 7 against 8 under the same node number
            // does not, and the kernel gets ESTALE.
            if (!same || !nodes_.attach(node, item)) {
              // The lookup's reference reaches no node: it goes back.
              nodes_.finishGranting();
              nodes_.reclaimUnheld(item);
              return reply->error(ESTALE);
            }
            // The section ends before the handler runs again, because that handler may open one of
            // its own.
            nodes_.finishGranting();
            retry();
          });
        });
  });
}

// Name and attributes share one timeout: with the default of 1.0 the kernel may use both for a
// second without asking again.
fuse_entry_param FuseVolumeHost::entryOf(const NodeSnapshot& snapshot) const {
  fuse_entry_param entry{};
  entry.ino = snapshot.node;
  entry.generation = snapshot.generation;
  entry.attr = snapshot.attributes;
  entry.attr_timeout = options_.attributeTimeout;
  entry.entry_timeout = options_.attributeTimeout;
  return entry;
}

// The stamp is taken from the same snapshot that fills the kernel's entry, so the table and the
// kernel describe the same state of the file.
void FuseVolumeHost::noteContent(const NodeSnapshot& snapshot) {
  nodes_.noteContent(snapshot.node, ContentStamp::of(snapshot.attributes));
}

// May call done before returning, when the volume's table has the item, or later from the volume's
// completion; callers must be ready for both.
void FuseVolumeHost::snapshotItem(const std::shared_ptr<FSItem>& item, SnapshotDone done) {
  if (auto snapshot = itemSnapshot(*volume_, item)) return done(snapshot, 0);
  volume_->getAttributes(wantedAttributes(), item,
                         [done = std::move(done)](std::optional<FSItemAttributes> attributes, FSError error) {
                           if (error) return done(std::nullopt, linuxErrno(*error));
                           // EIO is passed even when the attributes convert to a snapshot, so
                           // callers must test the snapshot and not the error number.
                           done(attributes ? snapshotOf(*attributes) : std::nullopt, EIO);
                         });
}

// Expects the caller to have a granting section open and to end it from done, which runs on
// success and failure alike.
void FuseVolumeHost::recordEntry(std::shared_ptr<FSItem> item, EntryDone done) {
  auto finish = [this, item, done = std::move(done)](std::optional<NodeSnapshot> snapshot, int error) {
    if (!snapshot) {
      // The reference the volume granted cannot reach the kernel; unless the kernel
      // already holds the item, give it back now.
      nodes_.reclaimUnheld(item);
      // Keeps 0 from going out with an empty entry, because an error of 0 means success to FUSE.
      done(std::nullopt, error != 0 ? error : EIO);
      return;
    }
    // Counted before done sends the entry: once the kernel has it, a forget for this node can
    // arrive on another thread and must find the lookup already recorded.
    nodes_.addLookup(snapshot->node, item);
    noteContent(*snapshot);
    done(entryOf(*snapshot), 0);
  };
  snapshotItem(item, std::move(finish));
}

// Called from inside a granting section, which it ends on each path. The name is a reference and
// is copied into the completion, which may run after the caller's string is gone.
void FuseVolumeHost::answerCreated(Reply reply, std::shared_ptr<FSItem> item, FSError error, fuse_ino_t parent,
                                   const std::string& name) {
  if (error || !item) {
    nodes_.finishGranting();
    // With no entry to give the kernel, whatever the table remembered for this name must not be
    // used by a later unlink or rename.
    nodes_.dropName(parent, name);
    reply->error(error ? linuxErrno(*error) : EIO);
    return;
  }
  recordEntry(item, [this, reply, parent, name](std::optional<fuse_entry_param> entry, int errorNumber) {
    nodes_.finishGranting();
    if (entry) {
      // Noted before the reply, so that an unlink or rename sent right after the answer finds the
      // node in the table.
      nodes_.noteName(parent, name, entry->ino);
      reply->entry(*entry);
    } else {
      nodes_.dropName(parent, name);
      reply->error(errorNumber);
    }
  });
}

}  // namespace velmora::fuse
