#include "platform/linux/session/sleep_inhibitor.h"

#include <QDBusMessage>
#include <QObject>
#include <QVariant>

#include <utility>

#include "common/unique_fd.h"
#include "diagnostics/log.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/session/logind_inhibitor.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr auto kSleepOperation = "SleepInhibitor()";

}  // namespace

// logind's delay inhibitor for sleep on the system bus that start() gives.
class SleepInhibitor::LogindLock final : public SleepDelayLock {
 public:
  // An empty descriptor means failure: SleepDelay then stays without the lock and tries again at
  // the next wake-up.
  bool take() override {
    inhibitor =
        takeLogindDelayInhibitor(systemBus, QStringLiteral("sleep"),
                                 QStringLiteral("Sending the end-of-work stamp"), kSleepOperation);
    return static_cast<bool>(inhibitor);
  }
  void release() override { inhibitor.reset(); }

  // start() must put the real bus here before the first take(), which makes its call on it.
  QDBusConnection systemBus{QString()};

 private:
  UniqueFd inhibitor;
};

// QtDBus delivers bus signals only to slots of a QObject's meta-object.
class SleepInhibitor::Receiver final : public QObject {
  Q_OBJECT

 public:
  explicit Receiver(SleepInhibitor& owner) : owner(owner) {}

 public slots:
  void prepareForSleep(const QDBusMessage& message) { owner.prepareForSleep(message); }

 private:
  SleepInhibitor& owner;
};

SleepInhibitor::SleepInhibitor(const QDBusConnection& bus, EndOfWorkRequests& requests,
                               SleepLockSource& lockSource, MainQueue& mainQueue,
                               SleepTimings timings,
                               std::shared_ptr<const BusNameOwner> sharedLogind)
    : lock(std::make_unique<LogindLock>()),
      delay(*lock, requests, lockSource, timers, mainQueue, timings),
      receiver(std::make_unique<Receiver>(*this)),
      logind(std::move(sharedLogind)) {
  lock->systemBus = bus;
  QDBusConnection& systemBus = lock->systemBus;
  if (!systemBus.isConnected()) {
    return;
  }
  if (!logind) {
    logind = std::make_shared<BusNameOwner>(systemBus, kLogindService);
  }
  if (!systemBus.connect(QString(), kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                         QStringLiteral("b"), receiver.get(),
                         SLOT(prepareForSleep(QDBusMessage)))) {
    log("logind's PrepareForSleep could not be watched", kSleepOperation);
    return;
  }
  if (logind->hasOwner()) {
    delay.takeLock();
  }
}

// Defined where Receiver and LogindLock are complete. Members go in reverse order: `delay`
// releases through `lock`, which is still alive then.
SleepInhibitor::~SleepInhibitor() = default;

void SleepInhibitor::prepareForSleep(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  // The size is tested before front(), which needs a non-empty list, and the type before toBool(),
  // which would convert other types too.
  if (!logind->sent(message) || arguments.size() != 1 ||
      arguments.front().typeId() != QMetaType::Bool) {
    return;
  }
  delay.prepareForSleep(arguments.front().toBool());
}

}  // namespace KELVORAN_Timestamp

#include "sleep_inhibitor.moc"
