#include "platform/linux/session/sleep_delay.h"

#include "platform/application.h"
#include "platform/linux/session/end_of_work_requests.h"

namespace KELVORAN_Timestamp {

SleepDelay::SleepDelay(SleepDelayLock& lock, EndOfWorkRequests& requests,
                       SleepLockSource& lockSource, TimerScheduler& timers, MainQueue& mainQueue,
                       SleepTimings timings)
    : lock(lock),
      requests(requests),
      lockSource(lockSource),
      timers(timers),
      mainQueue(mainQueue),
      timings(timings) {
  requests.setIdleHandler([this] { letGoIfNothingWaits(); });
}

SleepDelay::~SleepDelay() {
  requests.setIdleHandler(nullptr);
  resumeWindow.reset();
  release();
}

void SleepDelay::takeLock() {
  if (!held) {
    held = lock.take();
  }
}

void SleepDelay::prepareForSleep(bool start) {
  if (start) {
    goingToSleep = true;
    pastLockWindow = false;
    // A wake-up still waiting to count as an unlock is one no longer: the screen stays as
    // "locked" as the sleep left it, and this sleep finds it so.
    resumeWindow.reset();
    lockWindow = timers.scheduledTimer(timings.lockWindow, false, [this] { lockWindowOver(); });
    longestDelay = timers.scheduledTimer(timings.longestDelay, false, [this] { release(); });
    return;
  }
  // Awake again: the next suspend must be delayed too.
  goingToSleep = false;
  lockWindow.reset();
  longestDelay.reset();
  takeLock();
  if (sleepCountsAsLock) {
    resumeWindow = timers.scheduledTimer(timings.lockWindow, false, [this] { resumeWindowOver(); });
  }
}

void SleepDelay::lockWindowOver() {
  pastLockWindow = true;
  if (!lockSource.screenLocked()) {
    sleepCountsAsLock = true;
    lockReportsWhenCounted = lockSource.lockReports();
    lockSource.reportSleep(true);
    // The lock's handler has been queued on the main queue and starts the end-of-work request
    // there: only after it has run does anyWaiting() tell of that request.
    mainQueue.async([this] { letGoIfNothingWaits(); });
    return;
  }
  letGoIfNothingWaits();
}

void SleepDelay::resumeWindowOver() {
  sleepCountsAsLock = false;
  // A locker that locked after the sleep was posted shows the lock screen now: its own unlock
  // report is the start of work.
  if (lockSource.lockReports() == lockReportsWhenCounted) {
    lockSource.reportSleep(false);
  }
}

void SleepDelay::letGoIfNothingWaits() {
  if (goingToSleep && pastLockWindow && !requests.anyWaiting()) {
    release();
  }
}

void SleepDelay::release() {
  goingToSleep = false;
  lockWindow.reset();
  longestDelay.reset();
  if (held) {
    held = false;
    lock.release();
  }
}

}  // namespace KELVORAN_Timestamp
