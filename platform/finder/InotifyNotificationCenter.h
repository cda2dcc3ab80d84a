// InotifyNotificationCenter: the Linux host's distributed notification centre. The host
// application's "status changed" notification is represented by changes to the status
// file itself: the centre watches the file's directory with inotify and posts the
// notification to its observers whenever the file is written and closed, replaced by a
// rename, or removed. A burst of changes is delivered once.
//
// If the directory does not exist yet, the centre keeps trying to watch it (every poll
// slice) and posts once when the watch starts.
//
// Thread safety: thread-safe; handlers run on the centre's own thread, one at a time. The
// destructor stops that thread (bounded by one poll slice).
//
//   InotifyNotificationCenter centre(statusFile, "tools.corvantix.velmora.statusChanged");
//   auto token = centre.addObserver("tools.corvantix.velmora.statusChanged", reload,
//                                   NotificationSuspensionBehavior::deliverImmediately);
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/URL.h"
#include "platform/finder/DistributedNotificationCenter.h"

namespace velmora {

class InotifyNotificationCenter final : public DistributedNotificationCenter {
 public:
  InotifyNotificationCenter(const URL& watchedFile, std::string notificationName);
  ~InotifyNotificationCenter() override;
  InotifyNotificationCenter(const InotifyNotificationCenter&) = delete;
  InotifyNotificationCenter& operator=(const InotifyNotificationCenter&) = delete;

  Token addObserver(const std::string& name, std::function<void()> handler,
                    NotificationSuspensionBehavior behavior) override;
  void removeObserver(Token token) override;

  // Delivers a notification of that name to its observers on the calling thread.
  void post(const std::string& name);

  // True while the directory is being watched.
  bool isWatching() const { return watching_.load(); }

 private:
  struct Observer {
    std::string name;
    std::function<void()> handler;
  };

  void run();

  const std::string directory_;
  const std::string fileName_;
  const std::string notificationName_;
  static constexpr std::chrono::milliseconds kPollSlice{200};

  int inotifyFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the watching thread
  std::atomic<bool> watching_{false};

  std::mutex deliveryMutex_;  // held while handlers run; taken before mutex_
  std::mutex mutex_;
  std::map<Token, Observer> observers_;  // guarded by mutex_
  Token nextToken_ = 1;                  // guarded by mutex_
  std::thread::id deliveringThread_;     // guarded by mutex_

  std::thread thread_;
};

}  // namespace velmora
