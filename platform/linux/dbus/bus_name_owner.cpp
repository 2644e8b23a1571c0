#include "platform/linux/dbus/bus_name_owner.h"

#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QObject>

#include <utility>

namespace KELVORAN_Timestamp {

BusNameOwner::BusNameOwner(const QDBusConnection& bus, const QString& name,
                           std::function<void(const QString& newOwner)> ownerChanged) {
  if (!bus.isConnected()) {
    return;
  }
  // Watch before asking, so that a change between the two is not missed.
  watcher =
      std::make_unique<QDBusServiceWatcher>(name, bus, QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher.get(),
                   [this, ownerChanged = std::move(ownerChanged)](const QString&, const QString&,
                                                                  const QString& newOwner) {
                     uniqueName = newOwner;
                     if (ownerChanged) {
                       ownerChanged(newOwner);
                     }
                   });
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
  call.setArguments({name});
  const QDBusMessage reply = bus.call(call, QDBus::Block, kDBusCallTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
    uniqueName = reply.arguments().front().toString();
  }
}

BusNameOwner::~BusNameOwner() = default;

bool BusNameOwner::sent(const QDBusMessage& message) const {
  // Without the first test, a message with no sender would match a name with no owner.
  return !uniqueName.isEmpty() && message.service() == uniqueName;
}

}  // namespace KELVORAN_Timestamp
