#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "platform/linux/desktop/qt_timer_scheduler.h"
#include "platform/notifications.h"
#include "platform/termination_controller.h"

class QGuiApplication;

namespace KELVORAN_Timestamp {

class BusNameOwner;

// The notice that the session is about to end (logout, restart, shutdown), from whichever of
// these the desktop has: logind's PrepareForShutdown(true) (system bus, from logind only) and
// GNOME's session manager client protocol (QueryEndSession / EndSession, from
// org.gnome.SessionManager only). GNOME's Stop, which follows EndSession, asks the agent to end:
// it becomes a termination request (QCoreApplication::quit()). So does the session bus going away
// (its daemon ends with the session, or was killed): the end of the session, bounded as below.
// The power-off observers run at most once per notice even when several sources report the same
// end of session; a PrepareForShutdown(false) (the shutdown was cancelled) ends the notice.
//
// An X session manager's (XSMP) save is no notice: Qt reports a save that is part of a logout
// and a session saved by hand alike (commitDataRequest), so a save changes nothing. A logout
// through XSMP ends with the manager's Die, which Qt turns into a quit: a termination request,
// which sends its own end-of-work stamp.
//
// The end of the session bounds the wait for the end-of-work answer (SessionEndBound): from a
// notice, or from a quit that Qt makes (the X session manager's Die, GNOME's Stop), the process
// ends at the latest kSessionEndBound later. GNOME's EndSession is answered (EndSessionResponse)
// only as the application ends, once the end-of-work stamp has had its answer or the bound is
// over: gnome-session stops its clients as soon as all have answered.
//
// From start() on it holds a logind "delay" inhibitor for "shutdown", so that logind waits for
// the end-of-work stamp before it powers off; releaseInhibitor() lets go of it, and so does the
// application's end (QCoreApplication::aboutToQuit) and the process's. After a cancelled shutdown
// it takes a new inhibitor when it holds none.
//
// start() takes the inhibitor and registers with GNOME's session manager with blocking calls
// bounded by a short time-out; the answer to EndSession is such a call too, made as the
// application ends. Construct, destroy and call on the GUI thread of `app`, which must outlive
// this object. Construct it after the QtApplication of `app`: its event filter must see Qt's quits
// before QtApplication's takes them.
// Either bus may be disconnected; then its sources are missing and nothing else changes.
class SessionEndNotifier final : public Workspace {
 public:
  // `autostartId`: the DESKTOP_AUTOSTART_ID the session manager started the agent with, or empty;
  // GNOME's session manager knows the agent by it.
  // Made with Qt's notices and quits taken as above but no bus source yet, so that the delegate
  // can hold it before the sources start; the observers are kept meanwhile.
  SessionEndNotifier(QGuiApplication& app, const QDBusConnection& sessionBus,
                     QString autostartId = QString());
  // Takes the inhibitor, watches logind on `systemBus` and the session bus, and registers with
  // GNOME's session manager. Once; later calls do nothing. `logind`: the owner of logind's name on
  // `systemBus` that the agent's sources share; none makes one of its own.
  void start(const QDBusConnection& systemBus,
             std::shared_ptr<const BusNameOwner> logind = nullptr);
  ~SessionEndNotifier() override;

  // The observers run on the GUI thread, inside the source's notice, so that they are done
  // before the source's session end goes on.
  void addPowerOffObserver(std::function<void()> handler) override;

  // `observer` runs on the GUI thread when the session-end bound runs out, before it ends the
  // process (SessionEndBound::addExpiryObserver()).
  void addBoundObserver(std::function<void()> observer) {
    bound.addExpiryObserver(std::move(observer));
  }

  // Closes the inhibitor's descriptor, if one is held. Idempotent.
  void releaseInhibitor();

  // Whether a logind inhibitor is held.
  bool holdsInhibitor() const { return static_cast<bool>(inhibitor); }

 private:
  class Receiver;

  void takeInhibitor();
  void watchLogind();
  void watchSessionBus();
  void registerWithGnomeSession();
  void prepareForShutdown(const QDBusMessage& message);
  void gnomeQueryEndSession(const QDBusMessage& message);
  void gnomeEndSession(const QDBusMessage& message);
  void gnomeStop(const QDBusMessage& message);
  void sessionBusDisconnected();
  QDBusMessage endSessionResponse() const;
  void applicationEnds();
  void powerOff();

  QDBusConnection sessionBus;
  QDBusConnection systemBus;
  std::unique_ptr<Receiver> receiver;
  bool started = false;
  std::shared_ptr<const BusNameOwner> logind;
  std::unique_ptr<BusNameOwner> gnomeSession;
  QString autostartId;
  QString gnomeClientPath;
  UniqueFd inhibitor;
  bool handlingNotice = false;
  bool gnomeAnswerOwed = false;
  QtTimerScheduler timers;
  SessionEndBound bound;
  std::vector<std::function<void()>> observers;
};

}  // namespace KELVORAN_Timestamp
