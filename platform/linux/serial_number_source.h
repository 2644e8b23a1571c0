#pragma once

#include <QDBusConnection>

#include "platform/desktop.h"

namespace KELVORAN_Timestamp {

// In this order: systemd-hostnamed GetHardwareSerial() on the system bus,
// <sysfs>/class/dmi/id/product_serial, <sysfs>/firmware/devicetree/base/serial-number, where
// <sysfs> is $KELVORAN_TIMESTAMP_SYSFS_ROOT or /sys. The first value that cleanSerialNumber()
// accepts wins. `systemBus` may be disconnected: then the files alone are read.
class HardwareSerialNumberSource final : public SerialNumberSource {
 public:
  explicit HardwareSerialNumberSource(const QDBusConnection& systemBus) : systemBus(systemBus) {}
  std::optional<std::string> serialNumber() override;

 private:
  QDBusConnection systemBus;
};

}  // namespace KELVORAN_Timestamp
