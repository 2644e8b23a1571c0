#pragma once

#include <optional>
#include <string>

namespace KELVORAN_Timestamp {

enum class AlertStyle { warning = 0, informational = 1 };

// What an alert shows; an unset text or style is left to the platform.
struct Alert {
  std::optional<std::string> messageText;
  std::optional<std::string> informativeText;
  std::optional<AlertStyle> style;
};

class Alerts {
 public:
  Alerts() = default;
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;
  virtual ~Alerts() = default;

  // Shows `alert` modally with one default button and returns when the user has closed it. The
  // main queue goes on being served meanwhile. Main thread only.
  virtual void runModal(const Alert& alert) = 0;
};

}  // namespace KELVORAN_Timestamp
