/*
 * Parses the UTF-8 text strictly as a URL and hands only a valid one to the desktop, ignoring
 * whether it opened.
 */
#include "platform/linux/qt_url_opener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace KELVORAN_Timestamp {

void QtUrlOpener::openURL(const std::string& url) {
  const QUrl target(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  if (target.isValid()) {
    QDesktopServices::openUrl(target);
  }
}

}  // namespace KELVORAN_Timestamp
