#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace KELVORAN_Timestamp {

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

}  // namespace KELVORAN_Timestamp
