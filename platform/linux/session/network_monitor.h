#pragma once

#include <QDBusConnection>

#include <memory>

class QDBusMessage;

namespace KELVORAN_Timestamp {

class BusNameOwner;
class NetworkReturn;

// NetworkManager's State on the system bus (org.freedesktop.NetworkManager), told to `decision`:
// the state read at construction as its starting point, then every StateChanged signal with
// whether the name's owner sent it. Without a system bus or without NetworkManager nothing is
// told. Construct, destroy and use on the GUI thread; `decision` must outlive this object.
// Construction reads the state with a blocking call bounded by a short time-out.
class NetworkMonitor final {
 public:
  NetworkMonitor(const QDBusConnection& systemBus, NetworkReturn& decision);
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

 private:
  class Receiver;

  void stateChanged(const QDBusMessage& message);

  QDBusConnection systemBus;
  NetworkReturn& decision;
  std::unique_ptr<Receiver> receiver;
  std::unique_ptr<BusNameOwner> networkManager;
};

}  // namespace KELVORAN_Timestamp
