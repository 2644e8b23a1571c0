// The yardstick of the launch and idle benchmarks: a bare Qt 6 tray icon with one of the agent's
// images as a plain pixmap and its three-item menu, and nothing else. No timer, no bus name, no
// store, no network, no log; the items do nothing. bench/launch_to_tray.py, bench/idle_cost.py
// and bench/footprint.py run it beside the agent in one private session.
#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QString>
#include <QSystemTrayIcon>

// The images come from the agent's own resource file, linked into this program as well.
static void initResources() {
  Q_INIT_RESOURCE(resources);
}

namespace {

// As light as a tray icon can be: one image, read by the PNG reader built into Qt Gui. QIcon's
// addFile() would ask every image-format plugin about each file, loading the gif, ico, jpeg and
// svg plugins with libQt6Svg and libjpeg, which no bare tray needs.
QIcon agentIcon() {
  QImageReader reader(QStringLiteral(":/images/icon-22.png"), QByteArrayLiteral("png"));
  return QIcon(QPixmap::fromImage(reader.read()));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kelvoran-baseline-tray"));
  QApplication::setApplicationDisplayName(QStringLiteral("KELVORAN Timestamp"));
  QApplication::setQuitOnLastWindowClosed(false);
  initResources();
  const QIcon icon = agentIcon();
  QApplication::setWindowIcon(icon);

  QMenu menu(QStringLiteral("Kelvoran App"));
  menu.addAction(QString::fromUtf8("アバウト"));
  menu.addAction(QString::fromUtf8("KELVORANページへ"));
  menu.addAction(QString::fromUtf8("終了"));

  QSystemTrayIcon tray;
  tray.setToolTip(QApplication::applicationDisplayName());
  tray.setIcon(icon);
  tray.setContextMenu(&menu);
  tray.show();
  return QApplication::exec();
}
