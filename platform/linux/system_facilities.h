#pragma once

#include <string_view>

#include "platform/desktop.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// The first three numbers of a kernel release: "6.1.0-18-amd64" -> 6.1.0, "5.10" -> 5.10.0.
OperatingSystemVersion operatingSystemVersionFromRelease(std::string_view release);

// The kernel release (uname).
class LinuxSystemInfo final : public SystemInfo {
 public:
  OperatingSystemVersion operatingSystemVersion() override;
};

// The two version keys from the build: the project version and the build number.
class BuildBundleInfo final : public BundleInfo {
 public:
  std::optional<std::string> infoString(std::string_view key) override;
};

class SystemClock final : public Clock {
 public:
  Date now() override { return std::chrono::system_clock::now(); }
};

class StdoutOutput final : public StandardOutput {
 public:
  void writeLine(std::string_view line) override;
};

class ThreadSleeper final : public Sleeper {
 public:
  void usleep(std::uint32_t microseconds) override;
};

}  // namespace KELVORAN_Timestamp
