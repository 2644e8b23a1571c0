#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/application.h"
#include "platform/timer.h"

namespace KELVORAN_Timestamp {

// The platform's side of the termination protocol, without any toolkit: which request ends the
// process, and when. Main thread only.
//
// - A request answered `now` ends the process once: applicationWillTerminate() runs, then
//   `endProcess`. Requests made from then on (also from applicationWillTerminate()) do nothing.
// - A request answered `later` waits for replyToApplicationShouldTerminate(): YES ends the
//   process, NO lets it run on. A reply given while the delegate is still deciding counts as the
//   answer to that request.
// - A reply while no request waits is harmless.
class TerminationController final {
 public:
  TerminationController(ApplicationDelegate& delegate, std::function<void()> endProcess);

  void terminate();
  void replyToApplicationShouldTerminate(bool shouldTerminate);

  bool isEnding() const { return state == State::ending; }
  bool isWaitingForReply() const { return state == State::waiting; }

 private:
  enum class State { running, asking, waiting, ending };

  void end();

  ApplicationDelegate& delegate;
  std::function<void()> endProcess;
  State state = State::running;
  std::optional<bool> replyWhileAsking;
};

// How long the end of the session waits for the end-of-work stamp's answer: below the 5 seconds
// that systemd gives an autostarted application between SIGTERM and SIGKILL
// (systemd-xdg-autostart-generator writes TimeoutStopSec=5s), and below logind's default
// InhibitDelayMaxSec of 5 seconds.
inline constexpr std::chrono::milliseconds kSessionEndBound{4000};

// Bounds the wait of a termination request that the end of the session made (a termination
// signal, logind's shutdown, the session manager's end of session). At `bound` after the first
// sessionEnds() it makes one more termination request through `request`; the delegate holds only
// the first request of the process, so that one is granted at once and the process ends with the
// end-of-work entry still in the store, to be sent after the next confirmed start of work. A
// user's own quit is never bounded here: it waits for its answer as long as the request takes.
//
// Main thread only; `timers` must outlive this object.
class SessionEndBound final {
 public:
  SessionEndBound(TimerScheduler& timers, std::function<void()> request,
                  std::chrono::milliseconds bound = kSessionEndBound);
  SessionEndBound(const SessionEndBound&) = delete;
  SessionEndBound& operator=(const SessionEndBound&) = delete;

  // The session ends now. The first call starts the bound; later calls do not move it.
  void sessionEnds();

  // The end of the session was called off (a cancelled shutdown): no request is made until the
  // next sessionEnds(), which starts a bound of its own.
  void cancel();

  // `observer` runs each time the bound runs out, right before its request, so that what still
  // waits for an answer can say that the wait has ended.
  void addExpiryObserver(std::function<void()> observer);

  bool isRunning() const { return timer != nullptr; }

 private:
  void expired();

  TimerScheduler& timers;
  std::function<void()> request;
  std::chrono::milliseconds bound;
  std::unique_ptr<Timer> timer;
  std::vector<std::function<void()>> expiryObservers;
};

}  // namespace KELVORAN_Timestamp
