#pragma once

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/dbus/sender_users.h"
#include "platform/linux/session/sleep_delay.h"
#include "platform/linux/session/xscreensaver_status.h"
#include "platform/lock_state.h"
#include "platform/notifications.h"

class QDBusMessage;

namespace KELVORAN_Timestamp {

// The screen-lock notifications of the desktop session. Sources: the screensavers' ActiveChanged
// signal (freedesktop, GNOME, MATE, Xfce and Cinnamon interfaces, any path, any connection of the
// session bus of the agent's own user: see OwnUserSenders), the LockedHint of this process's
// logind session (system bus, from logind only) and, on X11, xscreensaver's _SCREENSAVER_STATUS
// on the root window (XScreenSaverStatus).
// One lock usually comes through several of them, so every report goes through one LockState and
// only a change of the locked state is posted: "com.apple.screenIsLocked" or
// "com.apple.screenIsUnlocked". The session's LockedHint at construction is the starting state and
// is not posted. A lock that a screensaver reported from the connection owning the screensaver's
// well-known name (org.gnome.ScreenSaver for GNOME's interface, and so on) ends, posted as an
// unlock with a log line, when that name loses its owner while the lock stands: the locker died.
//
// A bus that is missing or has no logind takes away only its own sources. start() reads the
// starting state with blocking calls bounded by a short time-out; so are the questions to the
// bus daemon at a screensaver connection's first signal and at the first lock on each interface.
// Construct, destroy and addObserver() on the GUI thread; the observers' handlers run as steps of
// `mainQueue`, never inside the bus's dispatch. `mainQueue` must outlive this object. As the sleep
// inhibitor's lock source, a sleep's report goes through the same LockState.
class ScreenLockNotifier final : public NotificationCenter, public SleepLockSource {
 public:
  // Made without a source, so that the delegate can hold it before the sources start: start()
  // reads the starting state and watches them; the observers are kept meanwhile.
  ScreenLockNotifier(MainQueue& mainQueue, const QDBusConnection& sessionBus);
  // Reads the starting state and watches the sources on the session bus and `systemBus`. Once;
  // later calls do nothing. `logind`: the owner of logind's name on `systemBus` that the agent's
  // sources share; none makes one of its own.
  void start(const QDBusConnection& systemBus,
             std::shared_ptr<const BusNameOwner> logind = nullptr);
  ~ScreenLockNotifier() override;

  void addObserver(const std::string& name, std::function<void()> handler) override;

  bool screenLocked() const override { return lockState.isLocked(); }
  std::uint64_t lockReports() const override { return lockReportCount; }
  void reportSleep(bool locked) override { post(locked); }

 private:
  class Receiver;

  void watchScreenSavers();
  void watchLogindSession();
  void watchXScreenSaver();
  void screenSaverActiveChanged(const QDBusMessage& message);
  void sessionPropertiesChanged(const QDBusMessage& message);
  void readLockedHint(bool startingState);
  BusNameOwner& lockerName(const QString& name);
  void lockerNameOwnerChanged(const QString& name, const QString& newOwner);
  void report(bool locked, const std::string& reporter = {},
              const std::vector<std::string>& lockerNames = {});
  void post(bool locked, const std::string& reporter = {},
            const std::vector<std::string>& lockerNames = {});
  void announce(std::optional<bool> change);

  MainQueue& mainQueue;
  QDBusConnection sessionBus;
  QDBusConnection systemBus;
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<OwnUserSenders> sessionSenders;
  // The screensavers' well-known names, each watched from the first lock reported on its
  // interface.
  std::map<QString, std::unique_ptr<BusNameOwner>> lockerNames;
  bool started = false;
  std::shared_ptr<const BusNameOwner> logind;
  QString sessionPath;
  LockState lockState;
  std::uint64_t lockReportCount = 0;
  LockState xscreensaverLock;  // what xscreensaver shows, before it joins lockState
  std::unique_ptr<XScreenSaverStatus> xscreensaver;
  std::map<std::string, std::vector<std::function<void()>>> observers;
};

}  // namespace KELVORAN_Timestamp
