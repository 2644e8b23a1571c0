#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "common/unique_fd.h"
#include "platform/linux/desktop/line_writer.h"
#include "platform/linux/desktop/qt_timer_scheduler.h"
#include "platform/termination_controller.h"

class QSocketNotifier;

namespace KELVORAN_Timestamp {

class QtApplication;

// SIGTERM, SIGINT and SIGHUP as termination requests of `application` on the GUI thread. The
// signal handler only writes the signal's number to a pipe, whichever thread the signal lands
// on; a socket notifier on the GUI thread reads it and calls QtApplication::terminate().
//
// Signals make one request between them: the first signal makes it, and once that request has not
// ended the process (the delegate held it), every later signal is part of it and only noted as
// absorbed, in one line on `notices` (standard error in the product): the log's quit sequence
// stays the same however many signals come. AppDelegate lets go of a held request only by ending
// the process, so the request stays under way until then. A signal after a request that came from
// elsewhere (the user's Quit) is a request of its own, which a held Quit grants at once. Signals
// that come while the process is ending change nothing.
//
// The handlers are installed by the constructor and the previous ones put back by the destructor;
// a signal that the process was started with ignored (nohup) stays ignored. Signals caught before
// start() wait in the pipe. At most one object at a time (a second one aborts). Construct,
// destroy and start() on the GUI thread, once a QCoreApplication exists; `application` must
// outlive this object.
class TerminationSignals final {
 public:
  // `notices` takes the line of a signal absorbed into the request under way.
  TerminationSignals(QtApplication& application, LineWriter notices,
                     std::chrono::milliseconds sessionEndBound = kSessionEndBound);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Starts turning the signals caught so far, and those to come, into requests once control is
  // back in the loop. Once.
  void start();

  // `observer` runs on the GUI thread when the session-end bound runs out, before it ends the
  // process (SessionEndBound::addExpiryObserver()).
  void addBoundObserver(std::function<void()> observer) {
    bound.addExpiryObserver(std::move(observer));
  }

 private:
  void takeSignals();
  void terminationSignal(int signalNumber);

  QtApplication& application;
  LineWriter notices;
  UniqueFd readDescriptor;
  UniqueFd writeDescriptor;
  std::array<struct sigaction, 3> previousActions{};
  std::unique_ptr<QSocketNotifier> notifier;
  QtTimerScheduler timers;
  SessionEndBound bound;
  bool requestUnderWay = false;
};

}  // namespace KELVORAN_Timestamp
