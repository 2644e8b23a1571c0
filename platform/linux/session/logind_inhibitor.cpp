/*
 * Obtains a logind lock as a file descriptor and gives the caller its own copy, so the lock's life
 * is tied to the returned UniqueFd; each failure ends in an empty one.
 */
#include "platform/linux/session/logind_inhibitor.h"

#include <fcntl.h>

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QVariant>

#include "diagnostics/log.h"
#include "platform/linux/dbus/bus_name_owner.h"

namespace KELVORAN_Timestamp {

UniqueFd takeLogindDelayInhibitor(const QDBusConnection& systemBus, const QString& what,
                                  const QString& why, const char* operation) {
  // Without descriptor passing the bus could not deliver the lock, which is nothing but a
  // descriptor. This case returns without a log line.
  if (!systemBus.isConnected() ||
      !(systemBus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
    return UniqueFd();
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                     QStringLiteral("Inhibit"));
  call.setArguments({what, QStringLiteral("KELVORAN Timestamp"), why, QStringLiteral("delay")});
  // Keeps the request from raising an authorization prompt: where the policy would want one, the
  // call is refused instead.
  call.setInteractiveAuthorizationAllowed(false);
  const QDBusMessage reply = systemBus.call(call, QDBus::Block, kDBusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
      !reply.arguments().front().canConvert<QDBusUnixFileDescriptor>()) {
    log("logind's delay inhibitor could not be taken: " + reply.errorName().toStdString(),
        operation);
    return UniqueFd();
  }
  const QDBusUnixFileDescriptor descriptor =
      reply.arguments().front().value<QDBusUnixFileDescriptor>();
  // The message's descriptor closes with the message; the lock lasts as long as a copy is open.
  UniqueFd copy(descriptor.isValid() ? ::fcntl(descriptor.fileDescriptor(), F_DUPFD_CLOEXEC, 0)
                                     : -1);
  // An invalid descriptor was turned into -1 above, so it ends here just like a failed fcntl().
  if (!copy) {
    log("logind's delay inhibitor could not be kept", operation);
  }
  return copy;
}

}  // namespace KELVORAN_Timestamp
