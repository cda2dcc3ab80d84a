// DistributedNotificationCenter: notifications posted by other processes, observed by
// name. Only what the Finder extension needs: add an observer with a handler, remove it.
//
// Thread safety: thread-safe. Handlers run on a thread of the centre. Once removeObserver
// returns, the observer's handler is not running and will not run again (unless it is
// called from inside that handler, where it only prevents later deliveries).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

// How deliveries behave while the observing application is suspended.
enum class NotificationSuspensionBehavior : int {
  drop = 1,
  coalesce = 2,
  hold = 3,
  deliverImmediately = 4,
};

class DistributedNotificationCenter {
 public:
  using Token = std::uint64_t;
  virtual ~DistributedNotificationCenter() = default;
  virtual Token addObserver(const std::string& name, std::function<void()> handler,
                            NotificationSuspensionBehavior behavior) = 0;
  virtual void removeObserver(Token token) = 0;
};

}  // namespace velmora
