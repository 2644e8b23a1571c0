#include "platform/linux/session/session_end_notifier.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QSessionManager>
#include <QVariant>

#include <cstdlib>
#include <utility>

#include "diagnostics/log.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/session/logind_inhibitor.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr auto kSessionEndOperation = "SessionEndNotifier()";

const QString kGnomeSessionService = QStringLiteral("org.gnome.SessionManager");
const QString kGnomeSessionPath = QStringLiteral("/org/gnome/SessionManager");
const QString kGnomeClientPrivate = QStringLiteral("org.gnome.SessionManager.ClientPrivate");

// The answer to EndSession is waited for as the process ends, possibly right after the session
// end's bound: together they stay below the 5 seconds before systemd's SIGKILL.
constexpr int kEndSessionResponseTimeoutMs = 500;
static_assert(kSessionEndBound.count() + kEndSessionResponseTimeoutMs < 5000);

}  // namespace

// QtDBus delivers bus signals only to slots of a QObject's meta-object. Also the filter that sees
// Qt's quits before QtApplication turns them into termination requests: filters run from the last
// one installed, and this one is installed after QtApplication's.
class SessionEndNotifier::Receiver final : public QObject {
  Q_OBJECT

 public:
  explicit Receiver(SessionEndNotifier& owner) : owner(owner) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Qt's automatic quitting is turned off (QtApplication): what is left of Qt's quits is the X
    // session manager's Die and this object's own (GNOME's Stop, the session bus's end, the
    // bound), all the session's end. The quit goes on to QtApplication untouched.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
      owner.bound.sessionEnds();
    }
    return false;
  }

 public slots:
  void prepareForShutdown(const QDBusMessage& message) { owner.prepareForShutdown(message); }
  void gnomeQueryEndSession(const QDBusMessage& message) { owner.gnomeQueryEndSession(message); }
  void gnomeEndSession(const QDBusMessage& message) { owner.gnomeEndSession(message); }
  void gnomeStop(const QDBusMessage& message) { owner.gnomeStop(message); }
  void sessionBusDisconnected(const QDBusMessage& /*message*/) { owner.sessionBusDisconnected(); }

 private:
  SessionEndNotifier& owner;
};

void SessionEndNotifier::start(const QDBusConnection& bus,
                               std::shared_ptr<const BusNameOwner> sharedLogind) {
  if (started) {
    return;
  }
  started = true;
  logind = std::move(sharedLogind);
  systemBus = bus;
  watchLogind();
  watchSessionBus();
  registerWithGnomeSession();
}

SessionEndNotifier::SessionEndNotifier(QGuiApplication& app, const QDBusConnection& sessionBus,
                                       QString autostartId)
    : sessionBus(sessionBus),
      systemBus(QString()),
      receiver(std::make_unique<Receiver>(*this)),
      autostartId(std::move(autostartId)),
      bound(timers, [] { QCoreApplication::quit(); }) {
  // The X session manager asks for the application's data whenever the session is saved: on the
  // way to a logout (SaveYourself with its shutdown flag set) and when the user saves the session
  // by hand (the flag clear). Qt does not pass the flag on, so the save itself is no power-off
  // notice; the logout's Die that follows only a shutdown save arrives as a quit (the filter
  // above). The agent is started at login by its autostart entry, so the session manager must
  // not restart it as well.
  const auto restartNever = [](QSessionManager& manager) {
    manager.setRestartHint(QSessionManager::RestartNever);
  };
  QObject::connect(&app, &QGuiApplication::commitDataRequest, receiver.get(), restartNever);
  QObject::connect(&app, &QGuiApplication::saveStateRequest, receiver.get(), restartNever);
  app.installEventFilter(receiver.get());

  // The loop ends only when a termination request has been granted: whatever had to be sent before
  // the shutdown has been sent, or is given up.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, receiver.get(),
                   [this] { applicationEnds(); });
}

SessionEndNotifier::~SessionEndNotifier() {
  releaseInhibitor();
}

void SessionEndNotifier::addPowerOffObserver(std::function<void()> handler) {
  observers.push_back(std::move(handler));
}

void SessionEndNotifier::releaseInhibitor() {
  inhibitor.reset();
}

void SessionEndNotifier::watchLogind() {
  if (!systemBus.isConnected()) {
    log("No system bus, logind's shutdown notice is not watched", kSessionEndOperation);
    return;
  }
  if (!logind) {
    logind = std::make_shared<BusNameOwner>(systemBus, kLogindService);
  }
  if (!systemBus.connect(QString(), kLogindPath, kLogindManager,
                         QStringLiteral("PrepareForShutdown"), QStringLiteral("b"), receiver.get(),
                         SLOT(prepareForShutdown(QDBusMessage)))) {
    log("logind's PrepareForShutdown could not be watched", kSessionEndOperation);
    return;
  }
  if (!logind->hasOwner()) {
    log("No logind on the system bus, shutdown is not delayed", kSessionEndOperation);
    return;
  }
  takeInhibitor();
}

void SessionEndNotifier::takeInhibitor() {
  inhibitor = takeLogindDelayInhibitor(systemBus, QStringLiteral("shutdown"),
                                       QStringLiteral("Sending the end-of-work stamp"),
                                       kSessionEndOperation);
}

void SessionEndNotifier::watchSessionBus() {
  if (!sessionBus.isConnected()) {
    return;
  }
  // libdbus itself emits Disconnected on the local path when the bus daemon goes; no connection of
  // the bus can send on that path, so it needs no check of its sender.
  if (!sessionBus.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                          QStringLiteral("org.freedesktop.DBus.Local"),
                          QStringLiteral("Disconnected"), receiver.get(),
                          SLOT(sessionBusDisconnected(QDBusMessage)))) {
    log("The session bus's disconnection could not be watched", kSessionEndOperation);
  }
}

void SessionEndNotifier::registerWithGnomeSession() {
  if (!sessionBus.isConnected()) {
    return;
  }
  gnomeSession = std::make_unique<BusNameOwner>(sessionBus, kGnomeSessionService);
  if (!gnomeSession->hasOwner()) {
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(kGnomeSessionService, kGnomeSessionPath, kGnomeSessionService,
                                     QStringLiteral("RegisterClient"));
  call.setArguments({QStringLiteral("kelvoran-timestamp"), autostartId});
  const QDBusMessage reply = sessionBus.call(call, QDBus::Block, kDBusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      !reply.arguments().front().canConvert<QDBusObjectPath>()) {
    log("The GNOME session manager did not register the agent: " + reply.errorName().toStdString(),
        kSessionEndOperation);
    return;
  }
  gnomeClientPath = reply.arguments().front().value<QDBusObjectPath>().path();
  const bool watched =
      sessionBus.connect(QString(), gnomeClientPath, kGnomeClientPrivate,
                         QStringLiteral("QueryEndSession"), QStringLiteral("u"), receiver.get(),
                         SLOT(gnomeQueryEndSession(QDBusMessage))) &&
      sessionBus.connect(QString(), gnomeClientPath, kGnomeClientPrivate,
                         QStringLiteral("EndSession"), QStringLiteral("u"), receiver.get(),
                         SLOT(gnomeEndSession(QDBusMessage))) &&
      sessionBus.connect(QString(), gnomeClientPath, kGnomeClientPrivate, QStringLiteral("Stop"),
                         QString(), receiver.get(), SLOT(gnomeStop(QDBusMessage)));
  if (!watched) {
    log("The GNOME session manager's end-of-session notice could not be watched",
        kSessionEndOperation);
  }
}

void SessionEndNotifier::prepareForShutdown(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (!logind->sent(message) || arguments.size() != 1 ||
      arguments.front().typeId() != QMetaType::Bool) {
    return;
  }
  if (arguments.front().toBool()) {
    powerOff();
    return;
  }
  // The shutdown was cancelled: the next one is a new notice and must be delayed again. The
  // end-of-work answer still ends the agent, but nothing is about to kill it.
  handlingNotice = false;
  bound.cancel();
  if (!holdsInhibitor()) {
    takeInhibitor();
  }
}

void SessionEndNotifier::gnomeQueryEndSession(const QDBusMessage& message) {
  // Only asks whether the session may end; nothing is sent for it, so nothing to wait for.
  if (gnomeSession->sent(message)) {
    sessionBus.send(endSessionResponse());
  }
}

void SessionEndNotifier::gnomeEndSession(const QDBusMessage& message) {
  if (!gnomeSession->sent(message)) {
    return;
  }
  // gnome-session sends Stop as soon as every client has answered, and its Stop is granted at once
  // after the notice: answered now, the stamp would be cut off. The answer waits for the end.
  powerOff();
  gnomeAnswerOwed = true;
}

void SessionEndNotifier::gnomeStop(const QDBusMessage& message) {
  if (!gnomeSession->sent(message)) {
    return;
  }
  // The session manager asks its client to end. A quit of Qt's is a termination request like any
  // other: after EndSession's notice it is granted at once, without one it is held for its own
  // end-of-work stamp.
  QCoreApplication::quit();
}

void SessionEndNotifier::sessionBusDisconnected() {
  // The session bus ends with the session (its daemon stops at logout, or was killed): without it
  // the agent has no commands, no tray and no screensaver left, and nothing would ever end it. It
  // ends as at a termination signal: a quit of Qt's, whose end-of-work stamp the bound waits for.
  log("The session bus went away, so the session ends", kSessionEndOperation);
  QCoreApplication::quit();
}

QDBusMessage SessionEndNotifier::endSessionResponse() const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kGnomeSessionService, gnomeClientPath, kGnomeClientPrivate,
                                     QStringLiteral("EndSessionResponse"));
  call.setArguments({true, QString()});
  return call;
}

void SessionEndNotifier::applicationEnds() {
  bound.cancel();
  releaseInhibitor();
  if (!gnomeAnswerOwed) {
    return;
  }
  gnomeAnswerOwed = false;
  // Waited for, so that the answer has left before the process ends; a session manager that does
  // not answer costs the call's time-out at most.
  sessionBus.call(endSessionResponse(), QDBus::Block, kEndSessionResponseTimeoutMs);
}

void SessionEndNotifier::powerOff() {
  // logind and GNOME's session manager may both report one end of session.
  if (handlingNotice) {
    return;
  }
  handlingNotice = true;
  for (const std::function<void()>& handler : observers) {
    handler();
  }
  bound.sessionEnds();
}

}  // namespace KELVORAN_Timestamp

#include "session_end_notifier.moc"
