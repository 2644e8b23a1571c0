#include "platform/linux/session/sleep_inhibitor.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QObject>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <utility>

#include "diagnostics/log.h"
#include "platform/application.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/session/logind_inhibitor.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr auto kSleepOperation = "SleepInhibitor()";

}  // namespace

EndOfWorkRequests::EndOfWorkRequests(UrlSession& session, MainQueue& mainQueue)
    : session(session), mainQueue(mainQueue) {}

void EndOfWorkRequests::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  if (!request.stamp || request.stamp->stamp != Stamp::leaving) {
    session.dataTask(request, std::move(completion));
    return;
  }
  waiting.fetch_add(1);
  session.dataTask(request,
                   [this, completion = std::move(completion)](std::optional<std::string> body,
                                                              std::optional<UrlResponse> response,
                                                              std::optional<UrlError> error) {
                     completion(std::move(body), std::move(response), std::move(error));
                     if (waiting.fetch_sub(1) == 1 && idleHandler) {
                       mainQueue.async(idleHandler);
                     }
                   });
}

// QtDBus delivers bus signals only to slots of a QObject's meta-object; the timers live here too.
class SleepInhibitor::Receiver final : public QObject {
  Q_OBJECT

 public:
  Receiver(SleepInhibitor& owner, const SleepTimings& timings) : owner(owner) {
    for (QTimer* timer : {&lockWindow, &longestDelay, &resumeWindow}) {
      timer->setSingleShot(true);
    }
    lockWindow.setInterval(timings.lockWindow);
    longestDelay.setInterval(timings.longestDelay);
    resumeWindow.setInterval(timings.lockWindow);
    connect(&lockWindow, &QTimer::timeout, this, [this] { this->owner.firstSecondOver(); });
    connect(&longestDelay, &QTimer::timeout, this, [this] { this->owner.release(); });
    connect(&resumeWindow, &QTimer::timeout, this, [this] { this->owner.resumeWindowOver(); });
  }

  QTimer lockWindow;
  QTimer longestDelay;
  QTimer resumeWindow;

 public slots:
  void prepareForSleep(const QDBusMessage& message) { owner.prepareForSleep(message); }

 private:
  SleepInhibitor& owner;
};

SleepInhibitor::SleepInhibitor(const QDBusConnection& systemBus, EndOfWorkRequests& requests,
                               SleepLockSource& lockSource, MainQueue& mainQueue,
                               SleepTimings timings)
    : SleepInhibitor(StartLater{}, requests, lockSource, mainQueue, timings) {
  start(systemBus);
}

SleepInhibitor::SleepInhibitor(StartLater /*later*/, EndOfWorkRequests& requests,
                               SleepLockSource& lockSource, MainQueue& mainQueue,
                               SleepTimings timings)
    : systemBus(QString()),
      requests(requests),
      lockSource(lockSource),
      mainQueue(mainQueue),
      receiver(std::make_unique<Receiver>(*this, timings)) {
  requests.setIdleHandler([this] { letGoIfNothingWaits(); });
}

void SleepInhibitor::start(const QDBusConnection& bus,
                           std::shared_ptr<const BusNameOwner> sharedLogind) {
  if (started) {
    return;
  }
  started = true;
  logind = std::move(sharedLogind);
  systemBus = bus;
  if (!this->systemBus.isConnected()) {
    return;
  }
  if (!logind) {
    logind = std::make_shared<BusNameOwner>(this->systemBus, kLogindService);
  }
  if (!this->systemBus.connect(QString(), kLogindPath, kLogindManager,
                               QStringLiteral("PrepareForSleep"), QStringLiteral("b"),
                               receiver.get(), SLOT(prepareForSleep(QDBusMessage)))) {
    log("logind's PrepareForSleep could not be watched", kSleepOperation);
    return;
  }
  if (logind->hasOwner()) {
    takeInhibitor();
  }
}

SleepInhibitor::~SleepInhibitor() {
  requests.setIdleHandler(nullptr);
  receiver->resumeWindow.stop();
  release();
}

void SleepInhibitor::takeInhibitor() {
  inhibitor =
      takeLogindDelayInhibitor(systemBus, QStringLiteral("sleep"),
                               QStringLiteral("Sending the end-of-work stamp"), kSleepOperation);
}

void SleepInhibitor::prepareForSleep(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (!logind->sent(message) || arguments.size() != 1 ||
      arguments.front().typeId() != QMetaType::Bool) {
    return;
  }
  if (arguments.front().toBool()) {
    goingToSleep = true;
    pastFirstSecond = false;
    // A wake-up still waiting to count as an unlock is one no longer: the screen stays as
    // "locked" as the sleep left it, and this sleep finds it so.
    receiver->resumeWindow.stop();
    receiver->lockWindow.start();
    receiver->longestDelay.start();
    return;
  }
  // Awake again: the next suspend must be delayed too.
  goingToSleep = false;
  receiver->lockWindow.stop();
  receiver->longestDelay.stop();
  if (!holdsInhibitor()) {
    takeInhibitor();
  }
  if (sleepCountsAsLock) {
    receiver->resumeWindow.start();
  }
}

void SleepInhibitor::firstSecondOver() {
  pastFirstSecond = true;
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

void SleepInhibitor::resumeWindowOver() {
  sleepCountsAsLock = false;
  // A locker that locked after the sleep was posted shows the lock screen now: its own unlock
  // report is the start of work.
  if (lockSource.lockReports() == lockReportsWhenCounted) {
    lockSource.reportSleep(false);
  }
}

void SleepInhibitor::letGoIfNothingWaits() {
  if (goingToSleep && pastFirstSecond && !requests.anyWaiting()) {
    release();
  }
}

void SleepInhibitor::release() {
  goingToSleep = false;
  receiver->lockWindow.stop();
  receiver->longestDelay.stop();
  inhibitor.reset();
}

}  // namespace KELVORAN_Timestamp

#include "sleep_inhibitor.moc"
