#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/bundle_info.h"

namespace KELVORAN_Timestamp {

// The two version keys from the build: the project version and the build number.
class BuildBundleInfo final : public BundleInfo {
 public:
  std::optional<std::string> infoString(std::string_view key) override;
};

}  // namespace KELVORAN_Timestamp
