#pragma once

#include <string_view>

#include "platform/system_info.h"

namespace KELVORAN_Timestamp {

// The first three numbers of a kernel release: "6.1.0-18-amd64" -> 6.1.0, "5.10" -> 5.10.0.
OperatingSystemVersion operatingSystemVersionFromRelease(std::string_view release);

// The kernel release (uname).
class LinuxSystemInfo final : public SystemInfo {
 public:
  OperatingSystemVersion operatingSystemVersion() override;
};

}  // namespace KELVORAN_Timestamp
