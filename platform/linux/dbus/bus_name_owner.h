#pragma once

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>

class QDBusMessage;
class QDBusServiceWatcher;

namespace KELVORAN_Timestamp {

// The limit of a blocking D-Bus call to the bus daemon or a desktop service (hostnamed, logind, a
// session manager): long enough for a busy one, short enough not to hold up the launch or a
// termination for long when one is stuck.
inline constexpr int kDBusCallTimeoutMs = 2000;

// logind's names on the system bus, which both the screen-lock and the session-end notifiers use.
inline const QString kLogindService = QStringLiteral("org.freedesktop.login1");
inline const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
inline const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// The unique name of the connection that owns the well-known name `name` on `bus`, kept up to
// date from the bus's NameOwnerChanged. A service's signals count only when this owner sent
// them: any connection of the bus (on the system bus, other users' programs) can emit a signal
// with the same interface, member and path. GUI thread only; `bus` may be disconnected, then the
// name never has an owner. Construction asks the bus with a blocking call bounded by a short
// time-out. `ownerChanged`, when given, is told each new owner (empty: none) as NameOwnerChanged
// reports it, on the GUI thread, once this object has taken it.
class BusNameOwner final {
 public:
  BusNameOwner(const QDBusConnection& bus, const QString& name,
               std::function<void(const QString& newOwner)> ownerChanged = {});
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

}  // namespace KELVORAN_Timestamp
