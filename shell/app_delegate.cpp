/*
 * Sets the agent's starting state and builds the service addresses, asking the settings for the
 * host on each call.
 */
#include "shell/app_delegate.h"

#include <utility>

namespace KELVORAN_Timestamp {

// The serial number starts empty, and sendStamp() posts nothing until the launch sequence has
// filled it in.
AppDelegate::AppDelegate(Platform platform, std::int64_t numberOfTimes,
                         std::uint32_t numberOfWaitUseconds)
    : launchAtLogin(true),
      statusBarItem(nullptr),
      seirialNumber(std::nullopt),
      numberOfTimes(numberOfTimes),
      numberOfWaitUseconds(numberOfWaitUseconds),
      timer(nullptr),
      lockTerminate(false),
      platform(platform) {}

AppDelegate::~AppDelegate() = default;

std::string AppDelegate::serviceBaseURL() const {
  return "https://" + platform.settings.serviceHost() + "/api/osx/v1/";
}

std::string AppDelegate::serviceSiteURL() const {
  return "https://" + platform.settings.serviceHost();
}

}  // namespace KELVORAN_Timestamp
