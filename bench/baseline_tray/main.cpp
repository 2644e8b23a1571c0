// The idle benchmark's yardstick: a bare Qt 6 tray icon with the agent's icon and its three-item
// menu, and nothing else. No timer, no bus name, no store, no network, no log; the items do
// nothing. bench/idle_cost.py runs it beside the agent in one private session.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QSize>
#include <QString>
#include <QSystemTrayIcon>

#include <array>

// The images come from the agent's own resource file, linked into this program as well.
static void initResources() {
  Q_INIT_RESOURCE(resources);
}

namespace {

QIcon agentIcon() {
  QIcon icon;
  for (const int size : std::array{16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString file = QStringLiteral(":/images/icon-%1.png").arg(size);
    if (QFile::exists(file)) {
      icon.addFile(file, QSize(size, size));
    }
  }
  return icon;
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
