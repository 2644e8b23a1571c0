#pragma once

#include <string>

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

}  // namespace KELVORAN_Timestamp
