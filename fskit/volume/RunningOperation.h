// RunningOperation: an operation admitted by `perform` and not yet finished: the task that
// runs it, and whether a closing session cancels that task.
//
// Value type; the volume's `running` table is guarded by its lock.
#pragma once

#include <memory>

#include "platform/fskit/Task.h"

namespace velmora {

struct RunningOperation {
  std::shared_ptr<Task> task;
  bool cancelOnDrain = false;
};

}  // namespace velmora
