#pragma once

#include <QDBusConnection>

#include <atomic>
#include <functional>
#include <memory>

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

// A logind "delay" inhibitor for "sleep", held from construction, so that the end-of-work stamp
// of the lock that desktops make on the way into suspend can leave before the machine sleeps.
// After logind's PrepareForSleep(true) it is let go of once no end-of-work request waits for its
// answer, but not before one second has passed (a lock that comes within it counts), and after
// four seconds whatever waits. PrepareForSleep(false) (the machine woke) takes a new one when none
// is held. Only logind's own signals count. Without a system bus, or without logind, nothing is
// held and nothing else changes.
//
// Construct, destroy and use on the GUI thread; `requests` must outlive this object. Construction
// takes the inhibitor with a blocking call bounded by a short time-out.
class SleepInhibitor final {
 public:
  SleepInhibitor(const QDBusConnection& systemBus, EndOfWorkRequests& requests);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  bool holdsInhibitor() const { return inhibitor >= 0; }

 private:
  class Receiver;

  void prepareForSleep(const QDBusMessage& message);
  void firstSecondOver();
  void letGoIfNothingWaits();
  void release();
  void takeInhibitor();

  QDBusConnection systemBus;
  EndOfWorkRequests& requests;
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<BusNameOwner> logind;
  bool goingToSleep = false;
  bool pastFirstSecond = false;
  int inhibitor = -1;
};

}  // namespace KELVORAN_Timestamp
