#include "platform/linux/session/command_interface.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QList>
#include <QVariant>

#include <string>
#include <utility>

#include "diagnostics/log.h"
#include "platform/agent_commands.h"
#include "platform/application.h"
#include "platform/defaults_store.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/dbus/sender_users.h"
#include "platform/linux/session/agent_status.h"
#include "rules/unsent_key.h"

namespace KELVORAN_Timestamp {

namespace {

// RequestName's flag and answers, as dbus-shared.h numbers them.
constexpr uint kNameFlagDoNotQueue = 0x4;
constexpr uint kNameReplyPrimaryOwner = 1;
constexpr uint kNameReplyExists = 3;
constexpr uint kNameReplyAlreadyOwner = 4;

constexpr const char* kClaimOperation = "claimBusName()";

BusNameClaim unavailable(const std::string& reason) {
  log("Session bus unavailable, so no command interface and no single-instance check: [" + reason +
          "]",
      kClaimOperation);
  return BusNameClaim::unavailable;
}

}  // namespace

BusNameClaim claimBusName(const QDBusConnection& bus) {
  if (!bus.isConnected()) {
    return unavailable(bus.lastError().message().toStdString());
  }
  QDBusMessage request = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
  request << QString::fromLatin1(kCommandBusName) << kNameFlagDoNotQueue;
  // Bounded like every other call: QtDBus's own 25 seconds would hold the launch that long.
  const QDBusMessage reply = bus.call(request, QDBus::Block, kDBusCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
    return unavailable(
        (reply.errorName() + QStringLiteral(" ") + reply.errorMessage()).trimmed().toStdString());
  }
  switch (reply.arguments().constFirst().toUInt()) {
    case kNameReplyPrimaryOwner:
    case kNameReplyAlreadyOwner:
      return BusNameClaim::owned;
    case kNameReplyExists:
      return BusNameClaim::ownedByAnotherInstance;
    default:
      return unavailable("RequestName answered " +
                         std::to_string(reply.arguments().constFirst().toUInt()));
  }
}

CommandInterface::CommandInterface(QDBusConnection bus, AgentCommands& commands,
                                   MainQueue& mainQueue, DefaultsStore& defaults,
                                   StampObserver& stamps)
    : bus(std::move(bus)),
      commands(commands),
      mainQueue(mainQueue),
      defaults(defaults),
      stamps(stamps) {
  // Status()'s a{ss}: without it QtDBus would not export the method at all.
  qDBusRegisterMetaType<QMap<QString, QString>>();
  registered = this->bus.registerObject(QString::fromLatin1(kCommandObjectPath), this,
                                        QDBusConnection::ExportAllSlots);
  if (!registered) {
    log("The command interface could not be registered: [" + std::string(kCommandObjectPath) +
            "] " + this->bus.lastError().message().toStdString(),
        "CommandInterface()");
  }
}

CommandInterface::~CommandInterface() {
  if (registered) {
    bus.unregisterObject(QString::fromLatin1(kCommandObjectPath));
  }
}

bool CommandInterface::admitsCaller() {
  if (bus.interface() == nullptr) {
    return true;
  }
  if (connectionUnixUser(bus, message().service()) == ::geteuid()) {
    return true;
  }
  sendErrorReply(QString::fromLatin1(kAccessDeniedError),
                 QStringLiteral("The agent answers only its own user's calls"));
  return false;
}

// QtDBus sends the empty reply once a slot returns; the operation runs later from the main queue,
// so the reply has left before any dialog opens.
void CommandInterface::ArriveNow() {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands] { commands.arriveNow(); });
}

void CommandInterface::LeaveNow() {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands] { commands.leaveNow(); });
}

void CommandInterface::About() {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands] { commands.about(); });
}

void CommandInterface::ToSite() {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands] { commands.toSite(); });
}

void CommandInterface::Quit() {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands] { commands.quit(); });
}

void CommandInterface::PowerOff() {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands] { commands.powerOff(); });
}

void CommandInterface::AutomaticLaunchManual() {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands] { commands.automaticLaunchManual(); });
}

void CommandInterface::AutomaticLaunchWithManualSetting(bool manualSetting) {
  if (!admitsCaller()) {
    return;
  }
  mainQueue.async([&commands = commands, manualSetting] {
    commands.automaticLaunchWithManualSetting(manualSetting);
  });
}

void CommandInterface::LeaveWithUnSentKey(const QString& unSentKey) {
  if (!admitsCaller()) {
    return;
  }
  const QDBusMessage& message = QDBusContext::message();
  setDelayedReply(true);
  // The key is checked in the step that sends the stamp, not now: steps queued before this one,
  // and answers on the delivery thread meanwhile, may remove the entry or write it.
  mainQueue.async(
      [&commands = commands, &defaults = defaults, bus = bus, unSentKey,
       reply = message.createReply(),
       refusal = message.createErrorReply(
           QString::fromLatin1(kInvalidKeyError),
           QStringLiteral("Neither empty nor the key of an end-of-work entry: ") + unSentKey)] {
        const std::string key = unSentKey.toStdString();
        // A start-of-work entry sent as an end-of-work stamp would be confirmed, removed and lost.
        if (!isLeavableUnsentKey(key, defaults)) {
          bus.send(refusal);
          return;
        }
        // The completion runs only once the service has confirmed the stamp; a stamp that fails
        // leaves the caller to its time-out.
        commands.leaveWithUnSentKey(key, [bus, reply] { bus.send(reply); });
      });
}

QString CommandInterface::Status(QString& stampTime, QString& outcome,
                                 QMap<QString, QString>& unsent) {
  if (!admitsCaller()) {
    return {};
  }
  const AgentStatus status = stamps.status();
  for (const UnsentListing& entry : status.unsent) {
    unsent.insert(QString::fromStdString(entry.key), QString::fromStdString(entry.storedTime));
  }
  if (!status.last) {
    return {};
  }
  stampTime = QString::fromStdString(status.last->stampTime);
  outcome = QString::fromStdString(outcomeText(status.last->outcome));
  return QString::fromUtf8(caseName(status.last->stamp).data(),
                           static_cast<qsizetype>(caseName(status.last->stamp).size()));
}

}  // namespace KELVORAN_Timestamp
