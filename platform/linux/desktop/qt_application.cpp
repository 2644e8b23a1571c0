#include "platform/linux/desktop/qt_application.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace KELVORAN_Timestamp {

// Installed on the application object, so it sees every event sent or posted to it. Qt's own
// quitting (QCoreApplication::quit() from any thread, the platform's application termination,
// last-window and event-loop-locker quits) arrives as a QEvent::Quit to the application object;
// QCoreApplication::exit() does not, which is why endProcess() uses it.
class QtApplication::QuitInterceptor final : public QObject {
 public:
  explicit QuitInterceptor(QtApplication& owner) : owner(owner) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Quit || watched != QCoreApplication::instance()) {
      return false;
    }
    owner.terminate();
    return true;
  }

 private:
  QtApplication& owner;
};

QtApplication::QtApplication(QApplication& app)
    : app(app), quitInterceptor(std::make_unique<QuitInterceptor>(*this)) {
  // The main queue does not post Qt events from other threads: Qt's event queue is guarded by
  // futex-based mutexes that ThreadSanitizer cannot see. A mutex of our own guards the steps and an
  // eventfd wakes the GUI thread; Qt's socket notifiers are also served inside modal loops.
  wakeUpDescriptor.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeUpDescriptor) {
    std::perror("kelvoran-timestamp: eventfd");
    std::abort();
  }
  wakeUpNotifier = std::make_unique<QSocketNotifier>(wakeUpDescriptor.get(), QSocketNotifier::Read);
  QObject::connect(wakeUpNotifier.get(), &QSocketNotifier::activated, wakeUpNotifier.get(),
                   [this] { runQueuedSteps(); });

  // The agent has no main window: a closed dialog or a finished helper must never end it.
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setQuitLockEnabled(false);
  app.installEventFilter(quitInterceptor.get());
}

QtApplication::~QtApplication() {
  app.removeEventFilter(quitInterceptor.get());
  wakeUpNotifier.reset();
  wakeUpDescriptor.reset();
}

void QtApplication::setDelegate(ApplicationDelegate& delegate) {
  termination.emplace(delegate, [this] { endProcess(); });
}

void QtApplication::terminate() {
  if (!termination) {
    endProcess();
    return;
  }
  termination->terminate();
}

void QtApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (termination) {
    termination->replyToApplicationShouldTerminate(shouldTerminate);
  }
}

void QtApplication::async(std::function<void()> step) {
  {
    const std::lock_guard lock(queueMutex);
    queuedSteps.push_back(std::move(step));
  }
  wakeUp();
}

void QtApplication::wakeUp() {
  const std::uint64_t one = 1;
  // Only a full counter makes the write fail, and then the descriptor is readable anyway.
  while (::write(wakeUpDescriptor.get(), &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void QtApplication::runQueuedSteps() {
  // Reset the counter before draining: a step queued after the drain's last look writes again.
  std::uint64_t count = 0;
  while (::read(wakeUpDescriptor.get(), &count, sizeof count) == -1 && errno == EINTR) {
  }
  for (;;) {
    std::function<void()> step;
    bool stepsBehind = false;
    {
      const std::lock_guard lock(queueMutex);
      if (queuedSteps.empty()) {
        return;
      }
      step = std::move(queuedSteps.front());
      queuedSteps.pop_front();
      stepsBehind = !queuedSteps.empty();
    }
    if (ending) {
      continue;
    }
    // A step may nest an event loop (a modal dialog) and not return until a person closes it.
    // The counter was reset above, so the steps already waiting behind it would not wake the
    // nested loop; set it again, and the nested loop drains them from a call of its own, still in
    // order. The drain here then finds them gone; the wake-up it leaves behind finds nothing.
    if (stepsBehind) {
      wakeUp();
    }
    step();
  }
}

void QtApplication::endProcess() {
  if (ending) {
    return;
  }
  ending = true;
  // Leaves the main loop and every modal loop inside it; loops started later return at once.
  QCoreApplication::exit(0);
}

}  // namespace KELVORAN_Timestamp
