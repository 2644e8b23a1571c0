#pragma once

#include <QDBusConnection>

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/linux/desktop/line_writer.h"
#include "platform/serial_number_source.h"

namespace KELVORAN_Timestamp {

// In this order: systemd-hostnamed GetHardwareSerial() on the system bus,
// <sysfs>/class/dmi/id/product_serial, <sysfs>/firmware/devicetree/base/serial-number. The first
// value that cleanSerialNumber() accepts wins. `systemBus` may be disconnected: then the files
// alone are read. `sysfsRoot` is where sysfs is mounted; the product always reads /sys. When none
// is found, one line through `standardError` gives each source's cause.
class HardwareSerialNumberSource final : public SerialNumberSource {
 public:
  HardwareSerialNumberSource(const QDBusConnection& systemBus, LineWriter standardError,
                             std::filesystem::path sysfsRoot = "/sys")
      : systemBus(systemBus),
        standardError(std::move(standardError)),
        sysfsRoot(std::move(sysfsRoot)) {}
  // The process's system bus connection, made when the serial number is first read.
  HardwareSerialNumberSource(std::filesystem::path sysfsRoot, LineWriter standardError)
      : standardError(std::move(standardError)), sysfsRoot(std::move(sysfsRoot)) {}
  std::optional<std::string> serialNumber() override;

 private:
  std::optional<QDBusConnection> systemBus;
  LineWriter standardError;
  std::filesystem::path sysfsRoot;
};

}  // namespace KELVORAN_Timestamp
