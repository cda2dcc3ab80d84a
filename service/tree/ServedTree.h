// ServedTree: what the wire front (FileServer) serves. The front owns HTTP framing,
// tokens, per-client-process accounting and the hostile-client limits; a tree owns the
// objects: their numbers, lookup references, handles, contents and attributes.
//
// Two trees implement it: FileService, a real directory (velmora-service), and the
// repository catalogue of lumatrove (host/catalogue). Neither knows about HTTP.
//
// Contract, for every implementation:
// * inode 1 is the root directory; numbers are never 0 or 2^64-1 and never go to another
//   object while the tree lives; a node keeps its generation;
// * every node a reply hands out (lookup, create, mkdir, symlink, each readdir entry)
//   counts one lookup reference for the client that was handed it, until "forget" or
//   "batchforget" gives it back, or releaseClient() gives back all the client holds;
// * handles are non-zero and never reused;
// * failures are thrown as ServiceFailure with a macOS error number.
//
// Restarts: the front keeps a tree's state on disk (StateKeeper) so that a new process of
// the service answers the numbers an earlier one handed out, which the kernel and the
// module still hold. A tree that takes part says what to keep (`keptState`, text of its
// own, saved whenever `stateVersion` has moved), reads it back in the next process before
// the first request (`restoreState`), and keeps clear of numbers it cannot know
// (`startClearOfLostState`, when the state of an earlier process is lost or damaged).
// After a restore: numbers of the earlier process reach the same objects or answer ESTALE,
// never another object; "forget" of references only the earlier process handed out
// changes nothing; its handles answer EBADF. The defaults keep nothing.
//
// Thread safety: every member function may run concurrently from the server's workers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>
#include <string>
#include <string_view>

#include "service/ServiceReply.h"
#include "service/ServiceRequest.h"

namespace velmora::service {

// One per client process (see ClientProcesses); 0 is a client that is not watched.
using ClientId = uint64_t;

struct NodeAccounting {
  uint64_t lookupReferences = 0;  // the root's implicit reference is not counted
  uint64_t handles = 0;
  uint64_t directoryHandles = 0;
};

// What the raw read endpoint sends: `length` bytes of `fd` from `offset` (already clipped
// to the end of the content when the read was planned). `owner` keeps `fd` open while
// the bytes are sent, whatever else releases the handle meanwhile.
struct ReadPlan {
  std::shared_ptr<const void> owner;
  int fd = -1;
  off_t offset = 0;
  size_t length = 0;
};

enum class XattrPolicy { alwaysSet, mustCreate, mustReplace };

class ServedTree {
 public:
  virtual ~ServedTree() = default;

  // A JSON operation; returns the reply's fields other than "version" and "errno".
  virtual ServiceReply perform(const ServiceRequest& request, ClientId client) = 0;
  // Gives back what a successful reply of `request` granted (its lookup references and its
  // handle), for a reply that never reached the client. Never throws.
  virtual void withdraw(const ServiceRequest& request, const ServiceReply& reply, ClientId client) noexcept = 0;
  // Gives back everything a client still holds (its process ended).
  virtual void releaseClient(ClientId client) = 0;

  virtual ReadPlan planRead(uint64_t inode, uint64_t handle, uint64_t offset, uint64_t size) = 0;
  virtual uint64_t write(uint64_t inode, uint64_t handle, uint64_t offset, std::string_view data) = 0;
  virtual std::string getXattr(uint64_t inode, const std::string& name) = 0;
  virtual void setXattr(uint64_t inode, const std::string& name, std::string_view value, XattrPolicy policy) = 0;

  // What is still held, over all clients (the service's report).
  virtual NodeAccounting accounting() const = 0;

  // Restarts (see above). `restoreState` throws std::runtime_error, keeping nothing of it,
  // when the text is not a state this tree wrote.
  virtual uint64_t stateVersion() const { return 0; }
  virtual std::string keptState() const { return {}; }
  virtual void restoreState(const std::string& /*state*/) {}
  virtual void startClearOfLostState() {}

  // Hand-over to a new process (--replace), with no request running: everything the tree
  // holds, as text of its own and the descriptors it refers to by their index (they stay
  // open here, so a failed hand-over changes nothing). Nothing: the tree cannot hand over.
  struct HandOver {
    std::string state;
    std::vector<int> descriptors;
  };
  virtual std::optional<HandOver> handOver() const { return std::nullopt; }
  // In the new process, before the first request: takes `state` and the descriptors
  // (owned from now on, whatever happens). Throws std::runtime_error when the state is not
  // one this tree hands over.
  virtual void takeOver(const std::string& /*state*/, std::vector<int> descriptors) {
    for (int fd : descriptors) ::close(fd);
    throw std::runtime_error("this tree cannot take over from another process");
  }
};

}  // namespace velmora::service
