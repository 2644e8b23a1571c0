#pragma once

#include <optional>
#include <string>

namespace KELVORAN_Timestamp {

// The machine's hardware serial number, or none when it cannot be read.
class SerialNumberSource {
 public:
  SerialNumberSource() = default;
  SerialNumberSource(const SerialNumberSource&) = delete;
  SerialNumberSource& operator=(const SerialNumberSource&) = delete;
  virtual ~SerialNumberSource() = default;
  virtual std::optional<std::string> serialNumber() = 0;
};

}  // namespace KELVORAN_Timestamp
