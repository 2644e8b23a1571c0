#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/unique_fd.h"
#include "platform/application.h"
#include "platform/termination_controller.h"

class QApplication;
class QSocketNotifier;

namespace KELVORAN_Timestamp {

// The application and its main queue over the Qt GUI loop of `app`, which must outlive this
// object. Constructing it turns off Qt's own automatic quitting (last window closed, last event
// loop locker released) and routes every quit that Qt would make (QCoreApplication::quit(), a
// QEvent::Quit sent or posted to the application object) into terminate(), so that the delegate
// decides. A granted request ends the loop with QCoreApplication::exit(0), which does not come
// back here.
//
// The session manager's end-of-session notice is not a quit: SessionEndNotifier turns it into the
// power-off notice, and the quit that follows comes here like any other.
//
// Construct, destroy, setDelegate(), terminate() and replyToApplicationShouldTerminate() on the GUI
// thread; async() from any thread.
class QtApplication final : public Application, public MainQueue {
 public:
  explicit QtApplication(QApplication& app);
  ~QtApplication() override;

  // Connects the delegate that answers termination requests; once, before the loop runs. The
  // delegate must outlive the loop.
  void setDelegate(ApplicationDelegate& delegate);

  // A request made before setDelegate() ends the loop at once.
  void terminate() override;
  void replyToApplicationShouldTerminate(bool shouldTerminate) override;

  // Queues `step` into the GUI thread, first in first out, also while a modal loop runs: a step
  // that nests an event loop does not hold up the steps queued behind it, however they were
  // batched. A step still queued when a granted request has ended the loop, or when this object is
  // destroyed, is dropped without running. No call may overlap the destructor.
  void async(std::function<void()> step) override;

  // Whether a granted request has ended, or is ending, the loop.
  bool isEnding() const { return ending; }

 private:
  class QuitInterceptor;

  void wakeUp();
  void runQueuedSteps();
  void endProcess();

  QApplication& app;
  std::mutex queueMutex;
  std::deque<std::function<void()>> queuedSteps;  // guarded by queueMutex
  UniqueFd wakeUpDescriptor;                      // an eventfd, readable while steps wait
  std::unique_ptr<QSocketNotifier> wakeUpNotifier;
  std::unique_ptr<QuitInterceptor> quitInterceptor;
  std::optional<TerminationController> termination;
  bool ending = false;
};

}  // namespace KELVORAN_Timestamp
