#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/linux/dbus/bus_name_owner.h"

class QDBusMessage;
class QDBusServiceWatcher;

namespace KELVORAN_Timestamp {

// The uid of the connection that owns `name` on `bus` (a unique or a well-known name), as the
// bus daemon tells it (GetConnectionUnixUser); none when no connection has the name (the
// connection has gone) or the daemon gives no answer within `timeoutMs`. Blocks for the answer.
std::optional<uint> connectionUnixUser(const QDBusConnection& bus, const QString& name,
                                       int timeoutMs = kDBusCallTimeoutMs);

// Which signals on `bus` come from connections of this process's own user. A session bus may
// admit other users (its policy is the machine's), and any connection may emit a signal with any
// interface, member and path.
//
// The first signal of a sender asks the bus daemon (connectionUnixUser(): blocking, bounded);
// the answer is kept for that unique name until its connection goes (NameOwnerChanged), so the
// sender's later signals cost nothing. A sender whose uid the daemon does not tell (one that hung
// up right after sending, as dbus-send does; a daemon that does not answer in time) does not
// count, and is asked about again at its next signal. On a connection without a bus daemon
// (peer-to-peer), libdbus's authentication has admitted only the agent's user: every sender
// counts. GUI thread only; `bus` may be disconnected.
class OwnUserSenders final {
 public:
  explicit OwnUserSenders(const QDBusConnection& bus);
  ~OwnUserSenders();
  OwnUserSenders(const OwnUserSenders&) = delete;
  OwnUserSenders& operator=(const OwnUserSenders&) = delete;

  // Whether `message`, received on `bus`, came from a connection of the effective uid.
  bool sent(const QDBusMessage& message);

  // How many senders' uids are kept.
  std::size_t known() const { return static_cast<std::size_t>(uids.size()); }

 private:
  QDBusConnection bus;
  std::unique_ptr<QDBusServiceWatcher> watcher;
  QHash<QString, uint> uids;
};

}  // namespace KELVORAN_Timestamp
