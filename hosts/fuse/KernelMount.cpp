#include "hosts/fuse/KernelMount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "hosts/fuse/FuseVolumeHost.h"
#include "platform/MountTable.h"

namespace velmora::fuse {
namespace {

constexpr const char* kControlFileSystem = "/sys/fs/fuse/connections";
// What the mount table calls our mounts (FUSE with the subtype velmora).
constexpr const char* kMountType = "fuse.velmora";

}  // namespace

KernelMount::KernelMount(FuseVolumeHost& host, std::vector<std::string> fuseArguments, std::string mountpoint)
    : host_(host), arguments_(std::move(fuseArguments)), mountpoint_(std::move(mountpoint)) {}

KernelMount::~KernelMount() {
  if (session_) finish(std::chrono::milliseconds(0));
}

std::optional<std::string> KernelMount::mount() {
  std::vector<char*> argv;
  for (auto& argument : arguments_) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  session_ = fuse_session_new(&args, &FuseVolumeHost::operations(), sizeof(fuse_lowlevel_ops), &host_);
  fuse_opt_free_args(&args);
  if (!session_) return "the mount options were not accepted (see libfuse's message above)";
  // fusermount3 would refuse it with "failed to access mountpoint ...: Permission denied",
  // which sends the user looking at permissions.
  if (MountTable::isEndedFuseMount(mountpoint_, kMountType)) {
    // An earlier velmora-mount died (killed, crashed) and left its mount in the table, where
    // every access answers ENOTCONN: it serves nobody, so it makes way for this one. A
    // mount of another kind there is left to its owner.
    detachLazily();
    std::fprintf(stderr, "velmora-mount: %s was the mount of a velmora-mount that had ended; mounting again\n",
                 mountpoint_.c_str());
  }
  if (auto mounted = MountTable::at(mountpoint_)) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return mountpoint_ + " is already mounted (" + mounted->type + " " + mounted->source +
           "): unmount it first (fusermount3 -u " + mountpoint_ + ")";
  }
  if (fuse_session_mount(session_, mountpoint_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return "mounting on " + mountpoint_ + " failed (see libfuse's message above)";
  }
  host_.setAfterInitialisation([this] { raiseReadahead(); });
  host_.setContentInvalidator([session = session_](fuse_ino_t node, off_t offset, off_t length) {
    // ENOENT only says the kernel has no pages of the node cached.
    fuse_lowlevel_notify_inval_inode(session, node, offset, length);
  });
  if (auto mine = MountTable::at(mountpoint_)) device_ = mine->device;
  // The control file system names a connection by the kernel's device number, which for
  // FUSE's anonymous devices (major 0) is the minor number.
  unsigned major = 0, minor = 0;
  if (std::sscanf(device_.c_str(), "%u:%u", &major, &minor) == 2) {
    connection_ = std::to_string((major << 20) | minor);
  }
  return std::nullopt;
}

void KernelMount::raiseReadahead() const {
  // The kernel reads ahead at most what the mount's backing device allows (128 KiB unless
  // raised, and the session's initialisation lowers it to what the answer asked for), and a
  // sequential read travels in pieces of that size. The device is found in the mount table;
  // asking the mount itself (stat) from a request would wait for its own answer.
  if (device_.empty()) return;
  // Best effort: only root may write it, and a mount without it still works.
  std::ofstream("/sys/class/bdi/" + device_ + "/read_ahead_kb") << (FuseVolumeHost::kTransferSize / 1024) << std::endl;
}

void KernelMount::serve() {
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_clone_fd(config, 0);
  // A few threads stay once started, since starting one per request would cost more than the
  // request; more start while all are busy, up to the bound, and leave again when idle.
  fuse_loop_cfg_set_idle_threads(config, kIdleLoopThreads);
  fuse_loop_cfg_set_max_threads(config, kLoopThreads);
  fuse_session_loop_mt(session_, config);
  fuse_loop_cfg_destroy(config);
}

void KernelMount::requestExit() {
  if (!session_) return;
  fuse_session_exit(session_);
  detachLazily();
}

bool KernelMount::abortConnection() const {
  if (connection_.empty()) return false;
  const std::string abortFile = std::string(kControlFileSystem) + "/" + connection_ + "/abort";
  struct stat found {};
  if (::stat(abortFile.c_str(), &found) != 0 && geteuid() == 0) {
    // Usually mounted at boot; where it is not, root may mount it (it is system-wide).
    ::mount("fusectl", kControlFileSystem, "fusectl", 0, nullptr);
  }
  // The file belongs to the user who mounted, so this works without root as well.
  std::ofstream abort(abortFile);
  abort << 1 << std::endl;
  return static_cast<bool>(abort);
}

void KernelMount::detachLazily() const {
  if (geteuid() == 0) {
    umount2(mountpoint_.c_str(), MNT_DETACH);
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    execlp("fusermount3", "fusermount3", "-u", "-z", "--", mountpoint_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
  }
}

bool KernelMount::finish(std::chrono::milliseconds drainBound) {
  if (!session_) return true;
  const bool drained = host_.requests().waitUntilIdle(drainBound);
  fuse_session_unmount(session_);
  if (drained) fuse_session_destroy(session_);
  session_ = nullptr;
  return drained;
}

}  // namespace velmora::fuse
