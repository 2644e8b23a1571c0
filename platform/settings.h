#pragma once

#include <string>

namespace KELVORAN_Timestamp {

// The service host ("host" or "host:port") from the settings, fixed at launch. Any thread.
class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  virtual ~Settings() = default;
  virtual std::string serviceHost() const = 0;
};

}  // namespace KELVORAN_Timestamp
