// FSBridgeCancellation: the cancellation state of one bridge request, shared by the
// caller waiting for the answer, the worker running the exchange and the transport's
// close().
//
// The completion resumes the waiting caller. Whoever finishes the request first (the
// worker, `cancel()`, `close()`, the refusal path) takes it and calls it, outside the
// lock, so it runs exactly once. The descriptor is kept here so that `cancel()` can shut
// the socket down from any thread and wake a blocked poll; it is only closed under the
// same lock, so a cancel never touches a descriptor number that was reused.
//
// Thread safety: every member function may be called from any thread.
//
//   auto control = std::make_shared<FSBridgeCancellation>();
//   control->install([&](FSBridgeCancellation::Result r) { ... });
//   control->cancel();  // the installed completion runs once with cancelled
#pragma once

#include <functional>
#include <mutex>
#include <variant>

#include "fskit/bridge/FSBridgeError.h"
#include "fskit/bridge/FSBridgeHTTPResponse.h"

namespace velmora {

class FSBridgeCancellation {
 public:
  using Result = std::variant<FSBridgeHTTPResponse, FSBridgeError>;
  using Completion = std::function<void(Result)>;

  FSBridgeCancellation() = default;
  ~FSBridgeCancellation();
  FSBridgeCancellation(const FSBridgeCancellation&) = delete;
  FSBridgeCancellation& operator=(const FSBridgeCancellation&) = delete;

  // Marks the request cancelled, shuts its socket down for reading and writing and
  // resumes the caller with cancelled (if nobody has resumed it yet).
  void cancel() { cancel(FSBridgeError::cancelled()); }
  // The same, resuming the caller with `reason` instead (the caller's own deadline).
  void cancel(const FSBridgeError& reason);

  // Cancels with `reason` only a request whose exchange has not begun (see begin());
  // false, changing nothing, once it has. A begun exchange is bounded by its own deadline
  // checks, and an answer it has already read must reach the caller.
  bool cancelIfNotBegun(const FSBridgeError& reason);

  bool isCancelled() const;

  // Marks the exchange begun; refused (false) once cancelled.
  bool begin();

  // Stores the completion. Refused (false, nothing stored) once the request is cancelled.
  bool install(Completion completion);

  // Takes the completion and calls it with the result; false when it was already taken.
  bool complete(Result result);

  // Records the request's open socket. Refused (false) once cancelled: the caller then
  // closes the socket itself.
  bool adopt(int descriptor);

  // Closes the recorded socket, if any, and forgets it.
  void closeDescriptor();

 private:
  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  bool cancelled_ = false;
  bool begun_ = false;
  int descriptor_ = -1;
  Completion completion_;
};

}  // namespace velmora
