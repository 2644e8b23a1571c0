/*
 * Joins two bundle strings into the text shown in the launch log and the about dialog, for example
 * "1.2" and "34" into "1.2.34".
 */
#include <optional>
#include <string>

#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

std::string AppDelegate::versionText() {
  const std::optional<std::string> shortVersion =
      platform.bundleInfo.infoString("CFBundleShortVersionString");
  const std::optional<std::string> build = platform.bundleInfo.infoString("CFBundleVersion");
  if (!shortVersion.has_value() || !build.has_value()) {
    return "unknown";
  }
  return *shortVersion + "." + *build;
}

}  // namespace KELVORAN_Timestamp
