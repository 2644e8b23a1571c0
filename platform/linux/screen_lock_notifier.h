#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/lock_state.h"
#include "platform/notifications.h"

class QDBusMessage;
class QDBusServiceWatcher;

namespace KELVORAN_Timestamp {

// The unique name of the connection that owns the well-known name `name` on `bus`, kept up to
// date from the bus's NameOwnerChanged. A service's signals count only when this owner sent
// them: any connection of the bus (on the system bus, other users' programs) can emit a signal
// with the same interface, member and path. GUI thread only; `bus` may be disconnected, then the
// name never has an owner.
class BusNameOwner final {
 public:
  BusNameOwner(const QDBusConnection& bus, const QString& name);
  ~BusNameOwner();
  BusNameOwner(const BusNameOwner&) = delete;
  BusNameOwner& operator=(const BusNameOwner&) = delete;

  // Whether the name has an owner and `message` came from it.
  bool sent(const QDBusMessage& message) const;
  bool hasOwner() const { return !uniqueName.isEmpty(); }

 private:
  std::unique_ptr<QDBusServiceWatcher> watcher;
  QString uniqueName;
};

// The screen-lock notifications of the desktop session. Sources: the screensavers' ActiveChanged
// signal (freedesktop, GNOME, MATE, Xfce and Cinnamon interfaces, any path, any connection of the
// session bus) and the LockedHint of this process's logind session (system bus, from logind
// only). One lock usually comes through several of them, so every report goes through one
// LockState and only a change of the locked state is posted: "com.apple.screenIsLocked" or
// "com.apple.screenIsUnlocked". The session's LockedHint at construction is the starting state and
// is not posted.
//
// A bus that is missing or has no logind takes away only its own sources. Construction reads
// the starting state with blocking calls bounded by a short time-out. Construct, destroy and
// addObserver() on the GUI thread; the observers' handlers run as steps of `mainQueue`, never
// inside the bus's dispatch. `mainQueue` must outlive this object.
class ScreenLockNotifier final : public NotificationCenter {
 public:
  ScreenLockNotifier(MainQueue& mainQueue, const QDBusConnection& sessionBus,
                     const QDBusConnection& systemBus);
  ~ScreenLockNotifier() override;

  void addObserver(const std::string& name, std::function<void()> handler) override;

 private:
  class Receiver;

  void watchScreenSavers();
  void watchLogindSession();
  void screenSaverActiveChanged(const QDBusMessage& message);
  void sessionPropertiesChanged(const QDBusMessage& message);
  void readLockedHint(bool startingState);
  void report(bool locked);

  MainQueue& mainQueue;
  QDBusConnection sessionBus;
  QDBusConnection systemBus;
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<BusNameOwner> logind;
  QString sessionPath;
  LockState lockState;
  std::map<std::string, std::vector<std::function<void()>>> observers;
};

}  // namespace KELVORAN_Timestamp
