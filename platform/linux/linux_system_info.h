#pragma once

#include <string_view>

#include "platform/desktop.h"

namespace KELVORAN_Timestamp {

// The first three numbers of a kernel release: "6.1.0-18-amd64" -> 6.1.0, "5.10" -> 5.10.0.
OperatingSystemVersion operatingSystemVersionFromRelease(std::string_view release);

// The kernel release (uname) and the host time zone as common/host_time_zone reads it.
class LinuxSystemInfo final : public SystemInfo {
 public:
  OperatingSystemVersion operatingSystemVersion() override;
  std::string timeZoneIdentifier() override;
  bool isDaylightSavingTime(Date date) override;
};

}  // namespace KELVORAN_Timestamp
