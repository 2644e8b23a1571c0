#include "platform/linux/desktop/qt_url_opener.h"

#include <QByteArray>
#include <QDesktopServices>
#include <QUrl>

#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

namespace {
constexpr const char* kOpenUrlOperation = "openURL(_:)";
}  // namespace

void QtUrlOpener::openURL(const std::string& url) {
  // The caller has checked the text's grammar (common/url_text.h); Qt only parses it. What Qt can
  // still refuse (a port that is no number, a host it cannot encode) or fail to hand to a browser
  // is said here, so no URL is dropped without a line.
  const QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::TolerantMode);
  if (!QDesktopServices::openUrl(target)) {
    log("The URL could not be opened: [" + url + "]", kOpenUrlOperation);
  }
}

}  // namespace KELVORAN_Timestamp
