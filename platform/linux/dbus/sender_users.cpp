#include "platform/linux/dbus/sender_users.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>
#include <QVariant>

#include "platform/linux/dbus/bus_name_owner.h"

namespace KELVORAN_Timestamp {

std::optional<uint> connectionUnixUser(const QDBusConnection& bus, const QString& name,
                                       int timeoutMs) {
  QDBusMessage query = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
  query << name;
  // Not QDBusConnectionInterface::serviceUid(): its call waits QtDBus's 25 seconds, with the GUI
  // thread and every dialog frozen, for a daemon that does not answer.
  const QDBusMessage reply = bus.call(query, QDBus::Block, timeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      reply.arguments().constFirst().typeId() != QMetaType::UInt) {
    return std::nullopt;
  }
  return reply.arguments().constFirst().toUInt();
}

OwnUserSenders::OwnUserSenders(const QDBusConnection& bus)
    : bus(bus), watcher(std::make_unique<QDBusServiceWatcher>()) {
  // No name yet: each sender is added as it is first asked about.
  watcher->setConnection(bus);
  watcher->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceUnregistered, watcher.get(),
                   [this](const QString& name) {
                     uids.remove(name);
                     watcher->removeWatchedService(name);
                   });
}

OwnUserSenders::~OwnUserSenders() = default;

bool OwnUserSenders::sent(const QDBusMessage& message) {
  if (bus.interface() == nullptr) {
    return true;
  }
  const QString sender = message.service();
  if (sender.isEmpty()) {
    return false;
  }
  if (const auto found = uids.constFind(sender); found != uids.constEnd()) {
    return *found == ::geteuid();
  }
  // Watched before asking: a connection that goes between the daemon's answer and the watch
  // would be kept for ever.
  watcher->addWatchedService(sender);
  const std::optional<uint> uid = connectionUnixUser(bus, sender);
  if (!uid) {
    watcher->removeWatchedService(sender);
    return false;
  }
  uids.insert(sender, *uid);
  return *uid == ::geteuid();
}

}  // namespace KELVORAN_Timestamp
