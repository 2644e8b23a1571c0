/*
 * Answers two exact, case-sensitive version keys with values that the build supplies; another key
 * gets nullopt.
 */
#include "platform/linux/system/build_bundle_info.h"

namespace KELVORAN_Timestamp {

std::optional<std::string> BuildBundleInfo::infoString(std::string_view key) {
  if (key == "CFBundleShortVersionString") {
    return KELVORAN_VERSION;
  }
  if (key == "CFBundleVersion") {
    return KELVORAN_BUILD_NUMBER;
  }
  return std::nullopt;
}

}  // namespace KELVORAN_Timestamp
