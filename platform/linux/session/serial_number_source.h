#pragma once

#include <QDBusConnection>

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/desktop.h"

namespace KELVORAN_Timestamp {

// In this order: systemd-hostnamed GetHardwareSerial() on the system bus,
// <sysfs>/class/dmi/id/product_serial, <sysfs>/firmware/devicetree/base/serial-number. The first
// value that cleanSerialNumber() accepts wins. `systemBus` may be disconnected: then the files
// alone are read. `sysfsRoot` is where sysfs is mounted; the product always reads /sys.
class HardwareSerialNumberSource final : public SerialNumberSource {
 public:
  explicit HardwareSerialNumberSource(const QDBusConnection& systemBus,
                                      std::filesystem::path sysfsRoot = "/sys")
      : systemBus(systemBus), sysfsRoot(std::move(sysfsRoot)) {}
  // The process's system bus connection, made when the serial number is first read.
  explicit HardwareSerialNumberSource(std::filesystem::path sysfsRoot)
      : sysfsRoot(std::move(sysfsRoot)) {}
  std::optional<std::string> serialNumber() override;

 private:
  std::optional<QDBusConnection> systemBus;
  std::filesystem::path sysfsRoot;
};

}  // namespace KELVORAN_Timestamp
