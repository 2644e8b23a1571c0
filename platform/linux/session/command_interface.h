#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QMap>
#include <QObject>
#include <QString>

namespace KELVORAN_Timestamp {

class AgentCommands;
class DefaultsStore;
class MainQueue;
class StampObserver;

// The agent's names on the session bus.
inline constexpr char kCommandBusName[] = "org.kelvoran.Timestamp";
inline constexpr char kCommandObjectPath[] = "/org/kelvoran/Timestamp";
inline constexpr char kInvalidKeyError[] = "org.kelvoran.Timestamp.Error.InvalidKey";
inline constexpr char kAccessDeniedError[] = "org.freedesktop.DBus.Error.AccessDenied";

// What asking the session bus for the agent's name found.
enum class BusNameClaim {
  owned,                   // this process has the name now
  ownedByAnotherInstance,  // another connection had it; the name was not queued for
  unavailable,             // no session bus, or it would not give an answer
};

// Asks `bus` for kCommandBusName with DBUS_NAME_FLAG_DO_NOT_QUEUE, so that a second instance
// finds the name taken instead of waiting for it. Blocks for the bus daemon's answer. Writes
// nothing to the log, except one line when the answer is `unavailable`. GUI thread, once the
// QCoreApplication exists.
BusNameClaim claimBusName(const QDBusConnection& bus);

// The agent's commands reachable by selector as the methods of the interface
// "org.kelvoran.Timestamp" at kCommandObjectPath. Every method but LeaveWithUnSentKey answers at
// once with an empty reply and runs its operation afterwards as a step of the main queue, so a
// caller never waits for a dialog. LeaveWithUnSentKey answers when the stamp is confirmed (the
// operation's completion) and not at all when it fails; a key that is neither empty nor that of
// an end-of-work entry in `defaults` when its step runs gets the error kInvalidKeyError and
// changes nothing. Status only reads: what `stamps` has seen and what the store holds, answered
// at once.
//
// Only connections of the agent's own user are served: a session bus may admit other users (its
// policy is the machine's), and the bus daemon is asked for each caller's uid
// (GetConnectionUnixUser, bounded by a short time-out, on the GUI thread). A call from any other
// user, or from a caller whose uid the daemon would not tell in time, gets kAccessDeniedError
// and does nothing. On a peer-to-peer connection (no bus daemon) libdbus's own authentication has
// already admitted only the agent's user.
//
// Construct and destroy on the GUI thread, where the calls are then served; the commands, the
// queue and the store must outlive this object. The slots are the bus's methods and keep their
// names.
class CommandInterface final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kelvoran.Timestamp")

 public:
  // Registers the object at kCommandObjectPath on `bus`; logs one line when that fails.
  CommandInterface(QDBusConnection bus, AgentCommands& commands, MainQueue& mainQueue,
                   DefaultsStore& defaults, StampObserver& stamps);
  ~CommandInterface() override;

 public Q_SLOTS:
  void ArriveNow();
  void LeaveNow();
  void About();
  void ToSite();
  void Quit();
  void PowerOff();
  void AutomaticLaunchManual();
  void AutomaticLaunchWithManualSetting(bool manualSetting);
  void LeaveWithUnSentKey(const QString& unSentKey);
  // Out: the last stamp of this run (kind "arrival" or "leaving", empty before the first stamp;
  // its stamp time as sent; its outcome, see AgentStatus) and the unsent entries, key to stored
  // time. Keys and times that are not UTF-8 arrive with U+FFFD in place of the bad bytes.
  QString Status(QString& stampTime, QString& outcome, QMap<QString, QString>& unsent);

 private:
  // Whether the call being served comes from the agent's own user; otherwise it has been answered
  // with kAccessDeniedError.
  bool admitsCaller();

  QDBusConnection bus;
  AgentCommands& commands;
  MainQueue& mainQueue;
  DefaultsStore& defaults;
  StampObserver& stamps;
  bool registered = false;
};

}  // namespace KELVORAN_Timestamp
