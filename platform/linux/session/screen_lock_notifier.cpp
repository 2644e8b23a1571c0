#include "platform/linux/session/screen_lock_notifier.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr auto kScreenLockOperation = "ScreenLockNotifier()";

const QString kLogindSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kLockedHint = QStringLiteral("LockedHint");

// Each desktop's screensaver has an interface of its own for the same signal.
constexpr std::array kScreenSaverInterfaces = {
    "org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver",    "org.mate.ScreenSaver",
    "org.xfce.ScreenSaver",        "org.cinnamon.ScreenSaver",
};

// Blocks the calling thread until logind answers or kDBusCallTimeoutMs has passed. A refusal or
// time-out comes back as an error message, so callers must check the reply's type before they use
// its arguments.
QDBusMessage callLogind(const QDBusConnection& bus, const QString& path, const QString& interface,
                        const QString& method, const QVariantList& arguments) {
  QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, path, interface, method);
  call.setArguments(arguments);
  // Without this, polkit could hold the call for a password prompt.
  call.setInteractiveAuthorizationAllowed(false);
  return bus.call(call, QDBus::Block, kDBusCallTimeoutMs);
}

// The object path of this process's logind session, or none.
std::optional<QString> ownSessionPath(const QDBusConnection& bus) {
  // Unset and empty both lead to the lookup by process id.
  const char* sessionId = std::getenv("XDG_SESSION_ID");
  const QDBusMessage reply =
      sessionId != nullptr && *sessionId != '\0'
          ? callLogind(bus, kLogindPath, kLogindManager, QStringLiteral("GetSession"),
                       {QString::fromLocal8Bit(sessionId)})
          : callLogind(bus, kLogindPath, kLogindManager, QStringLiteral("GetSessionByPID"),
                       {static_cast<uint>(::getpid())});
  // The size is checked before front(), which must not be called on an empty list.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      !reply.arguments().front().canConvert<QDBusObjectPath>()) {
    return std::nullopt;
  }
  const QString path = reply.arguments().front().value<QDBusObjectPath>().path();
  if (path.isEmpty()) {
    return std::nullopt;
  }
  return path;
}

// A property value as QtDBus hands it over: wrapped in a QDBusVariant in a Get reply, plain in a
// PropertiesChanged dictionary.
std::optional<bool> lockedHintIn(const QVariant& value) {
  QVariant inner = value;
  if (inner.metaType() == QMetaType::fromType<QDBusVariant>()) {
    inner = inner.value<QDBusVariant>().variant();
  }
  // toBool() would turn an invalid or unrelated value into some bool, often false, and so into a
  // false unlock. None keeps "unknown" apart from "unlocked".
  if (inner.typeId() != QMetaType::Bool) {
    return std::nullopt;
  }
  return inner.toBool();
}

}  // namespace

// QtDBus delivers bus signals only to slots of a QObject's meta-object.
class ScreenLockNotifier::Receiver final : public QObject {
  Q_OBJECT

 public:
  explicit Receiver(ScreenLockNotifier& owner) : owner(owner) {}

 public slots:
  // The slots take the whole QDBusMessage, so the owner can check the sender and the argument
  // types itself. The SLOT() strings in the connect calls must match these names and parameters,
  // as they are looked up at run time.
  void screenSaverActiveChanged(const QDBusMessage& message) {
    owner.screenSaverActiveChanged(message);
  }
  void sessionPropertiesChanged(const QDBusMessage& message) {
    owner.sessionPropertiesChanged(message);
  }

 private:
  ScreenLockNotifier& owner;
};

ScreenLockNotifier::ScreenLockNotifier(MainQueue& mainQueue, const QDBusConnection& sessionBus)
    : mainQueue(mainQueue),
      sessionBus(sessionBus),
      systemBus(QString()),
      receiver(std::make_unique<Receiver>(*this)) {}

void ScreenLockNotifier::start(const QDBusConnection& bus,
                               std::shared_ptr<const BusNameOwner> sharedLogind) {
  if (started) {
    return;
  }
  // Set before any source is connected: a second pass would connect the same slots again, and each
  // signal would be handled twice.
  started = true;
  logind = std::move(sharedLogind);
  systemBus = bus;
  watchLogindSession();
  watchScreenSavers();
  watchXScreenSaver();
}

// Defined here because the unique_ptr can destroy Receiver only where that class is complete.
ScreenLockNotifier::~ScreenLockNotifier() = default;

void ScreenLockNotifier::addObserver(const std::string& name, std::function<void()> handler) {
  // Handlers of one name are queued in the order they were added, and one added twice runs twice.
  observers[name].push_back(std::move(handler));
}

void ScreenLockNotifier::watchScreenSavers() {
  if (!sessionBus.isConnected()) {
    log("No session bus, the screensavers' lock state is not watched", kScreenLockOperation);
    return;
  }
  sessionSenders = std::make_unique<OwnUserSenders>(sessionBus);
  bool watched = true;
  for (const char* interface : kScreenSaverInterfaces) {
    // No service and no path: the signal counts from any connection of the session and on any
    // object, as each desktop has its own.
    watched = sessionBus.connect(QString(), QString(), QString::fromLatin1(interface),
                                 QStringLiteral("ActiveChanged"), QStringLiteral("b"),
                                 receiver.get(), SLOT(screenSaverActiveChanged(QDBusMessage))) &&
              watched;
  }
  if (!watched) {
    log("The screensavers' ActiveChanged could not be watched", kScreenLockOperation);
  }
}

void ScreenLockNotifier::watchXScreenSaver() {
  // xscreensaver runs on X11 only and says nothing on D-Bus; its state is on the root window.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) {
    return;
  }
  // xscreensaver's status has a LockState of its own, so a repeated status neither reaches
  // report() nor raises lockReportCount.
  xscreensaver = std::make_unique<XScreenSaverStatus>(mainQueue, nullptr, [this](bool lockShown) {
    if (const std::optional<bool> locked = xscreensaverLock.report(lockShown)) {
      report(*locked);
    }
  });
  // A lock already on at launch is part of the starting state, not a change.
  xscreensaverLock = LockState(xscreensaver->initiallyLocked());
}

void ScreenLockNotifier::watchLogindSession() {
  if (!systemBus.isConnected()) {
    log("No system bus, logind's lock state is not watched", kScreenLockOperation);
    return;
  }
  if (!logind) {
    logind = std::make_shared<BusNameOwner>(systemBus, kLogindService);
  }
  if (!logind->hasOwner()) {
    log("No logind on the system bus, its lock state is not watched", kScreenLockOperation);
    return;
  }
  const std::optional<QString> path = ownSessionPath(systemBus);
  if (!path) {
    log("No logind session of this process, its lock state is not watched", kScreenLockOperation);
    return;
  }
  // Kept for readLockedHint(), which needs it now and again when logind invalidates the property.
  sessionPath = *path;
  // Watch before reading, so that a change between the two is seen; a report of the state read
  // is then no change.
  if (!systemBus.connect(QString(), sessionPath, kProperties, QStringLiteral("PropertiesChanged"),
                         QStringLiteral("sa{sv}as"), receiver.get(),
                         SLOT(sessionPropertiesChanged(QDBusMessage)))) {
    log("logind's PropertiesChanged could not be watched: " + sessionPath.toStdString(),
        kScreenLockOperation);
    return;
  }
  readLockedHint(true);
}

void ScreenLockNotifier::screenSaverActiveChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (arguments.size() != 1 || arguments.front().typeId() != QMetaType::Bool) {
    return;
  }
  // Any connection of the session bus may emit the signal, also another user's where the bus
  // admits others; like the command interface, the screensavers count only from the agent's user.
  if (!sessionSenders->sent(message)) {
    return;
  }
  const bool locked = arguments.front().toBool();
  // Each desktop's locker owns the name of its interface. A lock from the name's owner stands on
  // it: a locker that crashes never reports the unlock. dbus-send and the like own no name.
  std::vector<std::string> ownedNames;
  if (locked && lockerName(message.interface()).sent(message)) {
    ownedNames.push_back(message.interface().toStdString());
  }
  report(locked, message.service().toStdString(), ownedNames);
}

BusNameOwner& ScreenLockNotifier::lockerName(const QString& name) {
  std::unique_ptr<BusNameOwner>& owner = lockerNames[name];
  // Only when a lock first comes on the interface: most sessions never see four of the five, and
  // watching them all would cost the launch five calls. A locker that dies between that first
  // lock's signal and this question is not seen as the name's owner; from then on the name is
  // followed as it changes.
  if (!owner) {
    owner = std::make_unique<BusNameOwner>(sessionBus, name, [this, name](const QString& newOwner) {
      lockerNameOwnerChanged(name, newOwner);
    });
  }
  return *owner;
}

void ScreenLockNotifier::lockerNameOwnerChanged(const QString& name, const QString& newOwner) {
  const std::optional<bool> change =
      lockState.lockerNameOwnerChanged(name.toStdString(), newOwner.toStdString());
  if (change) {
    log("The screen locker lost its bus name while the screen was locked, so the lock ends: [" +
            name.toStdString() + "]",
        kScreenLockOperation);
  }
  announce(change);
}

void ScreenLockNotifier::sessionPropertiesChanged(const QDBusMessage& message) {
  // The connection was made without a sender, so another client's signal could reach this slot;
  // the sender is checked before the contents are used.
  if (!logind->sent(message)) {
    return;
  }
  const QVariantList arguments = message.arguments();
  // The signal carries the interface, the changed values and the names of invalidated properties.
  // Other interfaces on the same object send it too.
  if (arguments.size() != 3 || arguments.at(0).toString() != kLogindSession) {
    return;
  }
  const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.at(1));
  if (const auto found = changed.constFind(kLockedHint); found != changed.constEnd()) {
    if (const std::optional<bool> locked = lockedHintIn(*found)) {
      report(*locked);
    }
    return;
  }
  // An invalidated property comes by name only, so its value has to be fetched.
  if (arguments.at(2).toStringList().contains(kLockedHint)) {
    readLockedHint(false);
  }
}

void ScreenLockNotifier::readLockedHint(bool startingState) {
  const QDBusMessage reply = callLogind(systemBus, sessionPath, kProperties, QStringLiteral("Get"),
                                        {kLogindSession, kLockedHint});
  std::optional<bool> locked;
  if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
    locked = lockedHintIn(reply.arguments().front());
  }
  // When a later read fails, lockState stays as it was.
  if (!locked) {
    if (startingState) {
      log("logind's LockedHint could not be read: " + sessionPath.toStdString(),
          kScreenLockOperation);
    }
    return;
  }
  // The starting state replaces lockState and is not reported. If the session is already locked,
  // nothing is posted, lockReportCount stays 0, and a following "locked" is no change.
  if (startingState) {
    lockState = LockState(*locked);
  } else {
    report(*locked);
  }
}

void ScreenLockNotifier::report(bool locked, const std::string& reporter,
                                const std::vector<std::string>& lockerNames) {
  if (locked) {
    ++lockReportCount;
  }
  post(locked, reporter, lockerNames);
}

void ScreenLockNotifier::post(bool locked, const std::string& reporter,
                              const std::vector<std::string>& lockerNames) {
  announce(lockState.report(locked, reporter, lockerNames));
}

void ScreenLockNotifier::announce(std::optional<bool> change) {
  if (!change) {
    return;
  }
  const auto found =
      observers.find(*change ? "com.apple.screenIsLocked" : "com.apple.screenIsUnlocked");
  if (found == observers.end()) {
    return;
  }
  for (const std::function<void()>& handler : found->second) {
    mainQueue.async(handler);
  }
}

}  // namespace KELVORAN_Timestamp

#include "screen_lock_notifier.moc"
