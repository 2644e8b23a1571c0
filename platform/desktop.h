#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/date.h"

namespace KELVORAN_Timestamp {

// Opens a URL in the user's default browser; the outcome is not reported. Main thread only.
class UrlOpener {
 public:
  UrlOpener() = default;
  UrlOpener(const UrlOpener&) = delete;
  UrlOpener& operator=(const UrlOpener&) = delete;
  virtual ~UrlOpener() = default;
  virtual void openURL(const std::string& url) = 0;
};

// Whether the application starts at user login. A read after a set reports the state in force.
class LoginItem {
 public:
  LoginItem() = default;
  LoginItem(const LoginItem&) = delete;
  LoginItem& operator=(const LoginItem&) = delete;
  virtual ~LoginItem() = default;
  virtual bool isEnabled() = 0;
  virtual void setEnabled(bool enabled) = 0;
};

// The machine's hardware serial number, or none when it cannot be read.
class SerialNumberSource {
 public:
  SerialNumberSource() = default;
  SerialNumberSource(const SerialNumberSource&) = delete;
  SerialNumberSource& operator=(const SerialNumberSource&) = delete;
  virtual ~SerialNumberSource() = default;
  virtual std::optional<std::string> serialNumber() = 0;
};

// The application's information keys ("CFBundleShortVersionString", "CFBundleVersion").
class BundleInfo {
 public:
  BundleInfo() = default;
  BundleInfo(const BundleInfo&) = delete;
  BundleInfo& operator=(const BundleInfo&) = delete;
  virtual ~BundleInfo() = default;
  // The text under `key`, or none when the key is missing or its value is not text.
  virtual std::optional<std::string> infoString(std::string_view key) = 0;
};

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

// The service host ("host" or "host:port") from the settings, fixed at launch. Any thread.
class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  virtual ~Settings() = default;
  virtual std::string serviceHost() const = 0;
};

// Standard output; every line is flushed at once, or dropped when the stream cannot take it
// then: writeLine() never waits for a reader. Main thread only.
class StandardOutput {
 public:
  StandardOutput() = default;
  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  virtual ~StandardOutput() = default;
  virtual void writeLine(std::string_view line) = 0;
};

}  // namespace KELVORAN_Timestamp
