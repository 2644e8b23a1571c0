#pragma once

#include <functional>
#include <string>

namespace KELVORAN_Timestamp {

// The session's distributed notifications: "com.apple.screenIsLocked" when the screen is locked and
// "com.apple.screenIsUnlocked" when it is unlocked, posted once per change of the locked state.
class NotificationCenter {
 public:
  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;
  virtual ~NotificationCenter() = default;

  // `handler` runs on the main queue every time `name` is posted, until the process ends. Main
  // thread only.
  virtual void addObserver(const std::string& name, std::function<void()> handler) = 0;
};

// The desktop's workspace: its notice that the user is about to log out or the machine to restart
// or shut down.
class Workspace {
 public:
  Workspace() = default;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  virtual ~Workspace() = default;

  // `handler` runs on the main thread every time the session is about to end, before the
  // termination request that follows. Main thread only.
  virtual void addPowerOffObserver(std::function<void()> handler) = 0;
};

}  // namespace KELVORAN_Timestamp
