/*
 * Follows NetworkManager's state over D-Bus and hands it to a NetworkReturn, which decides whether
 * it counts as a rise. The constructor subscribes first and then reads the current state. Later
 * signals reach the receiver's slot through the event loop and are forwarded to the monitor. Both
 * paths decode their value with the same helper, so only an unsigned 32-bit state gets through as
 * a number.
 */
#include "platform/linux/session/network_monitor.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <cstdint>
#include <optional>

#include "diagnostics/log.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/session/network_return.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr auto kNetworkOperation = "NetworkMonitor()";

const QString kNetworkManagerService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNetworkManagerPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kNetworkManagerInterface = QStringLiteral("org.freedesktop.NetworkManager");

// Properties.Get wraps its answer in a variant while the signal carries a bare number, so a
// wrapped 70 and a plain 70 both give 70. Any other type gives none.
std::optional<std::uint32_t> stateIn(const QVariant& value) {
  QVariant inner = value;
  if (inner.metaType() == QMetaType::fromType<QDBusVariant>()) {
    inner = inner.value<QDBusVariant>().variant();
  }
  if (inner.typeId() != QMetaType::UInt) {
    return std::nullopt;
  }
  return inner.toUInt();
}

}  // namespace

// QtDBus delivers bus signals only to slots of a QObject's meta-object.
class NetworkMonitor::Receiver final : public QObject {
  Q_OBJECT

 public:
  explicit Receiver(NetworkMonitor& owner) : owner(owner) {}

 public slots:
  void stateChanged(const QDBusMessage& message) { owner.stateChanged(message); }

 private:
  NetworkMonitor& owner;
};

NetworkMonitor::NetworkMonitor(const QDBusConnection& bus, NetworkReturn& decision)
    : systemBus(bus), decision(decision), receiver(std::make_unique<Receiver>(*this)) {
  if (!this->systemBus.isConnected()) {
    return;
  }
  networkManager = std::make_unique<BusNameOwner>(this->systemBus, kNetworkManagerService);
  // Watch before reading, so that a change between the two is seen.
  if (!this->systemBus.connect(QString(), kNetworkManagerPath, kNetworkManagerInterface,
                               QStringLiteral("StateChanged"), QStringLiteral("u"), receiver.get(),
                               SLOT(stateChanged(QDBusMessage)))) {
    log("NetworkManager's StateChanged could not be watched", kNetworkOperation);
    return;
  }
  // The watch stays in place without an owner. No starting state is told, so a first owner's
  // report of 70 counts as a rise.
  if (!networkManager->hasOwner()) {
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      kNetworkManagerService, kNetworkManagerPath,
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call.setArguments({kNetworkManagerInterface, QStringLiteral("State")});
  call.setInteractiveAuthorizationAllowed(false);
  const QDBusMessage reply = this->systemBus.call(call, QDBus::Block, kDBusCallTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1) {
    decision.startingState(stateIn(reply.arguments().front()));
  }
}

// Defined here, where Receiver and BusNameOwner are complete types, as their unique_ptr members
// need.
NetworkMonitor::~NetworkMonitor() = default;

void NetworkMonitor::stateChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (arguments.size() != 1) {
    return;
  }
  if (const std::optional<std::uint32_t> state = stateIn(arguments.front())) {
    // The subscription names no sender, so any connection's signal can arrive; the decision drops
    // those not marked as the owner's.
    decision.stateChanged({*state, networkManager->sent(message)});
  }
}

}  // namespace KELVORAN_Timestamp

#include "network_monitor.moc"
