#include "platform/linux/desktop/qt_alerts.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QString>
#include <QTextDocument>

#include "platform/linux/desktop/qt_text.h"

namespace KELVORAN_Timestamp {

namespace {

// The box's main text honours setTextFormat(); its informative text is always guessed, so text
// that looks like markup goes in as already-converted plain text.
QString informativePlainText(const std::string& text) {
  const QString plain = fromUtf8(text);
  return Qt::mightBeRichText(plain) ? Qt::convertFromPlainText(plain) : plain;
}

}  // namespace

void QtAlerts::runModal(const Alert& alert) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("KELVORAN Timestamp"));
  box.setWindowIcon(QApplication::windowIcon());
  box.setTextFormat(Qt::PlainText);
  // QMessageBox sizes itself to its shortest line, so a Japanese sentence (no spaces to break at)
  // would wrap after a few characters; a minimum width keeps the dialog's texts on one line.
  box.setStyleSheet(QStringLiteral(
      "QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel { min-width: 22em; }"));

  if (!alert.style) {
    box.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
  } else if (*alert.style == AlertStyle::warning) {
    box.setIcon(QMessageBox::Warning);
  } else {
    box.setIcon(QMessageBox::Information);
  }

  // QMessageBox sets the informative text in a small secondary line; alone, it would look like a
  // footnote under an empty headline, so it moves up into the main text.
  if (alert.messageText) {
    box.setText(fromUtf8(*alert.messageText));
    if (alert.informativeText) {
      box.setInformativeText(informativePlainText(*alert.informativeText));
    }
  } else if (alert.informativeText) {
    box.setText(fromUtf8(*alert.informativeText));
  }

  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace KELVORAN_Timestamp
