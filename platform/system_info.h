#pragma once

#include <cstdint>

namespace KELVORAN_Timestamp {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
};

// The operating system's version. The host time zone is no member: the core reads it where the
// dates are formatted (common/host_time_zone.h), so there is one place that decides it.
class SystemInfo {
 public:
  SystemInfo() = default;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;
  virtual ~SystemInfo() = default;
  virtual OperatingSystemVersion operatingSystemVersion() = 0;
};

}  // namespace KELVORAN_Timestamp
