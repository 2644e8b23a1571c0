/*
 * Turns termination requests and the delegate's replies into a single end of the process, and puts
 * a time limit on the wait at the end of a session. The controller is a state machine that the
 * delegate may re-enter while it is being asked. The bound holds one timer at a time and reaches
 * the outside only through its observers and its request callback.
 */
#include "platform/termination_controller.h"

#include <utility>

namespace KELVORAN_Timestamp {

TerminationController::TerminationController(ApplicationDelegate& delegate,
                                             std::function<void()> endProcess)
    : delegate(delegate), endProcess(std::move(endProcess)) {}

void TerminationController::terminate() {
  // A request made while waiting passes this guard and asks the delegate again, so a second
  // request can end a wait that has had no reply.
  if (state != State::running && state != State::waiting) {
    return;
  }
  state = State::asking;
  // An earlier request answered `cancel` may have left a recorded reply, which would otherwise
  // count for this one.
  replyWhileAsking.reset();
  const TerminateReply reply = delegate.applicationShouldTerminate();
  if (state != State::asking) {
    return;
  }
  switch (reply) {
    case TerminateReply::now:
      end();
      return;
    case TerminateReply::later:
      // The reply came before the delegate returned `later`; entering the waiting state now would
      // wait for a second one.
      if (replyWhileAsking.has_value()) {
        if (*replyWhileAsking) {
          end();
        } else {
          state = State::running;
        }
      } else {
        state = State::waiting;
      }
      return;
    case TerminateReply::cancel:
      state = State::running;
      return;
  }
}

void TerminationController::replyToApplicationShouldTerminate(bool shouldTerminate) {
  switch (state) {
    case State::asking:
      replyWhileAsking = shouldTerminate;
      return;
    case State::waiting:
      if (shouldTerminate) {
        end();
      } else {
        state = State::running;
      }
      return;
    case State::running:
    case State::ending:
      return;
  }
}

void TerminationController::end() {
  // Set before both calls, so that a request made from either of them stops at the guard in
  // terminate().
  state = State::ending;
  delegate.applicationWillTerminate();
  endProcess();
}

SessionEndBound::SessionEndBound(TimerScheduler& timers, std::function<void()> request,
                                 std::chrono::milliseconds bound)
    : timers(timers), request(std::move(request)), bound(bound) {}

void SessionEndBound::sessionEnds() {
  // The bound counts from the first notice: logind, the session manager and a signal may all
  // report one end of session, and the platform's own deadline counts from the first of them.
  if (timer) {
    return;
  }
  timer = timers.scheduledTimer(bound, false, [this] { expired(); });
}

void SessionEndBound::cancel() {
  timer.reset();
}

void SessionEndBound::addExpiryObserver(std::function<void()> observer) {
  expiryObservers.push_back(std::move(observer));
}

void SessionEndBound::expired() {
  // Cleared first, so isRunning() is already false for the observers and the request, and a later
  // sessionEnds() can start a new bound.
  timer.reset();
  for (const std::function<void()>& observer : expiryObservers) {
    observer();
  }
  request();
}

}  // namespace KELVORAN_Timestamp
