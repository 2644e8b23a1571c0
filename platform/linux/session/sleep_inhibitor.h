#pragma once

#include <QDBusConnection>

#include <memory>

#include "platform/linux/desktop/qt_timer_scheduler.h"
#include "platform/linux/session/end_of_work_requests.h"
#include "platform/linux/session/sleep_delay.h"

class QDBusMessage;

namespace KELVORAN_Timestamp {

class BusNameOwner;
class MainQueue;

// A logind "delay" inhibitor for "sleep", held from construction, so that the end-of-work stamp
// of the lock that desktops make on the way into suspend can leave before the machine sleeps:
// SleepDelay's decisions on the system bus, with logind's PrepareForSleep as the sleep's notices
// and logind's inhibitor as the lock. Only logind's own signals count. Without a system bus, or
// without logind, nothing is held and nothing else changes.
//
// Construct, destroy and use on the GUI thread; `requests`, `lockSource` and `mainQueue` must
// outlive this object. Construction takes the inhibitor with a blocking call bounded by a short
// time-out.
class SleepInhibitor final {
 public:
  // `logind`: the owner of logind's name on `systemBus` that the agent's sources share; without
  // one the inhibitor makes its own.
  SleepInhibitor(const QDBusConnection& systemBus, EndOfWorkRequests& requests,
                 SleepLockSource& lockSource, MainQueue& mainQueue, SleepTimings timings = {},
                 std::shared_ptr<const BusNameOwner> logind = nullptr);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  bool holdsInhibitor() const { return delay.holdsLock(); }

 private:
  class Receiver;
  class LogindLock;

  void prepareForSleep(const QDBusMessage& message);

  QtTimerScheduler timers;
  std::unique_ptr<LogindLock> lock;
  SleepDelay delay;
  std::unique_ptr<Receiver> receiver;
  std::shared_ptr<const BusNameOwner> logind;
};

}  // namespace KELVORAN_Timestamp
