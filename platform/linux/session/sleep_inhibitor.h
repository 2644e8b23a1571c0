#pragma once

#include <QDBusConnection>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/unique_fd.h"
#include "platform/url_session.h"

class QDBusMessage;

namespace KELVORAN_Timestamp {

class BusNameOwner;
class MainQueue;

// The session in `session`, counting the end-of-work stamp requests ("stamp/leaving") that wait
// for their answer. A request counts from its first attempt until the completion of its last one
// has returned (the retrying transmission starts the next attempt from inside the previous
// completion). dataTask() from any thread, like the session's; `session` and `mainQueue` must
// outlive this object.
class EndOfWorkRequests final : public UrlSession {
 public:
  EndOfWorkRequests(UrlSession& session, MainQueue& mainQueue);

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;
  std::shared_ptr<PreparedConnection> prepare(const UrlRequest& request) override {
    return session.prepare(request);
  }

  // Whether an end-of-work request waits for its answer now. Any thread.
  bool anyWaiting() const { return waiting.load() > 0; }

  // `handler` runs on the main queue each time the last waiting request has had its answer. Set
  // once, on the main thread, before the first request.
  void setIdleHandler(std::function<void()> handler) { idleHandler = std::move(handler); }

 private:
  UrlSession& session;
  MainQueue& mainQueue;
  std::atomic<int> waiting{0};
  std::function<void()> idleHandler;
};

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

// A logind "delay" inhibitor for "sleep", held from construction, so that the end-of-work stamp
// of the lock that desktops make on the way into suspend can leave before the machine sleeps.
// After logind's PrepareForSleep(true) it is let go of once no end-of-work request waits for its
// answer, but not before the lock window has passed, and after the longest delay whatever waits.
// When no source reports the screen locked by the end of the lock window, the sleep counts as a
// lock (its end-of-work stamp is one of those waited for), and the wake-up after it as an unlock,
// unless a source reports a lock of its own between the two or within the lock window after the
// wake-up (a locker that locks on the way out): that locker's unlock then counts. Either way one
// end-of-work and one start-of-work stamp per suspend. PrepareForSleep(false) (the machine woke)
// takes a new inhibitor when none is held. Only logind's own signals count. Without a system bus,
// or without logind, nothing is held and nothing else changes.
//
// Construct, destroy and use on the GUI thread; `requests`, `lockSource` and `mainQueue` must
// outlive this object. Construction takes the inhibitor with a blocking call bounded by a short
// time-out.
class SleepInhibitor final {
 public:
  SleepInhibitor(const QDBusConnection& systemBus, EndOfWorkRequests& requests,
                 SleepLockSource& lockSource, MainQueue& mainQueue, SleepTimings timings = {});
  // Made holding nothing and watching nothing: start() does both. For a launch that has
  // something more urgent to show first.
  struct StartLater {};
  SleepInhibitor(StartLater later, EndOfWorkRequests& requests, SleepLockSource& lockSource,
                 MainQueue& mainQueue, SleepTimings timings = {});
  // What the first constructor does with `systemBus`. Once; later calls do nothing. `logind`: the
  // owner of logind's name on `systemBus` that the agent's sources share; none makes one of its
  // own.
  void start(const QDBusConnection& systemBus,
             std::shared_ptr<const BusNameOwner> logind = nullptr);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  bool holdsInhibitor() const { return static_cast<bool>(inhibitor); }

 private:
  class Receiver;

  void prepareForSleep(const QDBusMessage& message);
  void firstSecondOver();
  void resumeWindowOver();
  void letGoIfNothingWaits();
  void release();
  void takeInhibitor();

  QDBusConnection systemBus;
  EndOfWorkRequests& requests;
  SleepLockSource& lockSource;
  MainQueue& mainQueue;
  std::unique_ptr<Receiver> receiver;
  bool started = false;
  std::shared_ptr<const BusNameOwner> logind;
  bool goingToSleep = false;
  bool pastFirstSecond = false;
  // The sleep was posted as a lock, and the lock reports counted then.
  bool sleepCountsAsLock = false;
  std::uint64_t lockReportsWhenCounted = 0;
  UniqueFd inhibitor;
};

}  // namespace KELVORAN_Timestamp
