#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/application.h"
#include "platform/timer.h"

namespace KELVORAN_Timestamp {

class EndOfWorkRequests;
class MainQueue;

// What the sleep inhibitor asks of the screen-lock sources. GUI thread only.
class SleepLockSource {
 public:
  SleepLockSource() = default;
  SleepLockSource(const SleepLockSource&) = delete;
  SleepLockSource& operator=(const SleepLockSource&) = delete;
  virtual ~SleepLockSource() = default;

  // The locked state as the sources last changed it.
  virtual bool screenLocked() const = 0;
  // How many times a source has reported the screen locked so far, changes or not.
  virtual std::uint64_t lockReports() const = 0;
  // A sleep that counts as a lock, or the wake-up after it as an unlock: posted as the sources'
  // reports are, through the same de-duplication, and not counted among lockReports().
  virtual void reportSleep(bool locked) = 0;
};

// How long the sleep inhibitor waits; the product's values by default.
struct SleepTimings {
  // A lock that the desktop makes on the way into suspend comes within this time of logind's
  // notice; so does a lock that a locker makes on the way out of it.
  std::chrono::milliseconds lockWindow{1000};
  // logind's own InhibitDelayMaxSec is 5 s by default: the agent lets go of its lock before that.
  std::chrono::milliseconds longestDelay{4000};
};

// The lock that delays a sleep: logind's "delay" inhibitor in the product. GUI thread only.
class SleepDelayLock {
 public:
  SleepDelayLock() = default;
  SleepDelayLock(const SleepDelayLock&) = delete;
  SleepDelayLock& operator=(const SleepDelayLock&) = delete;
  virtual ~SleepDelayLock() = default;

  // Takes the lock; false when it could not be taken (the lock logs why). Called only while the
  // lock is not held.
  virtual bool take() = 0;
  // Lets go of the lock: called once for each take() that returned true.
  virtual void release() = 0;
};

// The sleep inhibitor's decisions, without the bus that brings logind's signals and the lock:
// when `lock` is taken and let go of, and when a sleep counts as a lock.
//
// After prepareForSleep(true) the lock is let go of once no end-of-work request of `requests`
// waits for its answer, but not before the lock window has passed, and after the longest delay
// whatever waits. When no source reports the screen locked by the end of the lock window, the
// sleep counts as a lock (its end-of-work stamp is one of those waited for), and the wake-up
// after it as an unlock, unless a source reports a lock of its own between the two or within the
// lock window after the wake-up (a locker that locks on the way out): that locker's unlock then
// counts. Either way one end-of-work and one start-of-work stamp per suspend.
// prepareForSleep(false) (the machine woke) takes the lock again when it is not held.
//
// Construct, destroy and use on the GUI thread; the timers are `timers`', steps queued go to
// `mainQueue`. Every reference must outlive this object. Destruction lets go of the lock.
class SleepDelay final {
 public:
  SleepDelay(SleepDelayLock& lock, EndOfWorkRequests& requests, SleepLockSource& lockSource,
             TimerScheduler& timers, MainQueue& mainQueue, SleepTimings timings = {});
  ~SleepDelay();
  SleepDelay(const SleepDelay&) = delete;
  SleepDelay& operator=(const SleepDelay&) = delete;

  // Takes the lock unless it is held: at the start, once logind is there.
  void takeLock();
  // logind's PrepareForSleep: `start` true before a sleep, false after the wake-up.
  void prepareForSleep(bool start);

  bool holdsLock() const { return held; }

 private:
  void lockWindowOver();
  void resumeWindowOver();
  void letGoIfNothingWaits();
  void release();

  SleepDelayLock& lock;
  EndOfWorkRequests& requests;
  SleepLockSource& lockSource;
  TimerScheduler& timers;
  // A step queued here is dropped once this object is gone.
  MainQueueContext mainQueue;
  SleepTimings timings;
  bool held = false;
  bool goingToSleep = false;
  bool pastLockWindow = false;
  // The sleep was posted as a lock, and the lock reports counted then.
  bool sleepCountsAsLock = false;
  std::uint64_t lockReportsWhenCounted = 0;
  std::unique_ptr<Timer> lockWindow;
  std::unique_ptr<Timer> longestDelay;
  std::unique_ptr<Timer> resumeWindow;
};

}  // namespace KELVORAN_Timestamp
