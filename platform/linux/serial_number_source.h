#pragma once

#include "platform/desktop.h"

namespace KELVORAN_Timestamp {

// In this order: systemd-hostnamed GetHardwareSerial() on the system bus,
// <sysfs>/class/dmi/id/product_serial, <sysfs>/firmware/devicetree/base/serial-number, where
// <sysfs> is $KELVORAN_TIMESTAMP_SYSFS_ROOT or /sys. The first value that cleanSerialNumber()
// accepts wins. Needs a QCoreApplication for the bus.
class HardwareSerialNumberSource final : public SerialNumberSource {
 public:
  std::optional<std::string> serialNumber() override;
};

}  // namespace KELVORAN_Timestamp
