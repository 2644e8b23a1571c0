#pragma once

#include "platform/url_opener.h"

namespace KELVORAN_Timestamp {

// Opens the URL with QDesktopServices (the desktop's default browser through the XDG portal or
// xdg-open). A URL that Qt does not accept, or that no browser could be started for, is logged
// and not opened. GUI thread only.
class QtUrlOpener final : public UrlOpener {
 public:
  void openURL(const std::string& url) override;
};

}  // namespace KELVORAN_Timestamp
