#include "platform/linux/qt_status_bar.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QKeySequence>
#include <QMenu>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "platform/linux/qt_text.h"
#include "platform/linux/status_notifier_item.h"

// The images live in a static library, whose resource object nothing else refers to; this
// reference keeps it in the link. Q_INIT_RESOURCE declares the registration function extern at
// block scope, so it must be used outside any namespace, the anonymous one included.
static void initResources() {
  Q_INIT_RESOURCE(resources);
}

namespace KELVORAN_Timestamp {

namespace {

constexpr std::array imageSizes{16, 22, 24, 32, 48, 64, 128, 256};

// An icon of PNG files shipped at fixed square sizes, each read when a pixmap of its size is first
// asked for. QIcon::addFile would read every file at once, and ask every image-format plugin
// whether it knows it, which loads them all (gif, ico, jpeg, svg and what they link) into a
// process that shows PNGs only; the status item needs the six small sizes, a window the rest.
// Decoded images go to Qt's pixmap cache, so that every icon of one name shares them. GUI thread
// only, as every QIcon.
class ShippedImages final : public QIconEngine {
 public:
  ShippedImages(QString base, QList<int> sizes) : base(std::move(base)), sizes(std::move(sizes)) {}

  static QString fileOf(const QString& base, int size) {
    return base + QString::number(size) + QLatin1String(".png");
  }

  // As QIcon's own engine: the smallest image at least as large as asked for, else the largest,
  // scaled down to fit.
  QSize actualSize(const QSize& size, QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
    const int side = bestSize(size);
    const int fit = std::min({side, size.width(), size.height()});
    return fit > 0 ? QSize(fit, fit) : QSize();
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const QSize actual = actualSize(size, mode, state);
    if (actual.isEmpty()) {
      return {};
    }
    QPixmap image = shipped(bestSize(size));
    if (!image.isNull() && image.size() != actual) {
      image = image.scaled(actual, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (mode == QIcon::Normal || mode == QIcon::Active || image.isNull()) {
      return image;
    }
    // The disabled and selected looks are the style's, as QIcon's own engine has them made.
    return QIcon(image).pixmap(actual, mode, state);
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const QPixmap image = pixmap(rect.size(), mode, state);
    const QPoint corner(rect.x() + (rect.width() - image.width()) / 2,
                        rect.y() + (rect.height() - image.height()) / 2);
    painter->drawPixmap(corner, image);
  }

  QList<QSize> availableSizes(QIcon::Mode /*mode*/, QIcon::State /*state*/) override {
    QList<QSize> available;
    for (const int size : sizes) {
      available.append(QSize(size, size));
    }
    return available;
  }

  QIconEngine* clone() const override { return new ShippedImages(base, sizes); }
  QString key() const override { return QStringLiteral("KELVORAN_Timestamp::ShippedImages"); }
  bool isNull() override { return sizes.isEmpty(); }

 private:
  int bestSize(const QSize& size) const {
    const int wanted = std::max(size.width(), size.height());
    for (const int shippedSize : sizes) {
      if (shippedSize >= wanted) {
        return shippedSize;
      }
    }
    return sizes.last();
  }

  QPixmap shipped(int size) const {
    const QString file = fileOf(base, size);
    QPixmap image;
    if (!QPixmapCache::find(file, &image)) {
      // As PNG, by QtGui's own reader: no plugin is asked.
      QImageReader reader(file, QByteArrayLiteral("png"));
      reader.setAutoDetectImageFormat(false);
      image = QPixmap::fromImage(reader.read());
      if (!image.isNull()) {
        QPixmapCache::insert(file, image);
      }
    }
    return image;
  }

  QString base;
  QList<int> sizes;  // ascending
};

// Menu titles are plain text: a single '&' would otherwise mark a mnemonic and vanish.
QString plainMenuText(const std::string& text) {
  return fromUtf8(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// A macOS key equivalent is a character pressed with Command; Control plays that part here.
QKeySequence shortcutFor(const std::string& keyEquivalent) {
  return QKeySequence(QLatin1String("Ctrl+") + fromUtf8(keyEquivalent));
}

bool canPopUpAtCursor() {
  // Wayland lets a popup open only from a parent window that has just had input.
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Whether Qt's tray speaks StatusNotifierItem in this process. Qt 6.4 asks the watcher once,
// when the first tray icon is made, and keeps XEmbed for good when no host was registered then;
// the same question is asked here right before, so the answer is Qt's.
bool qtTrayUsesStatusNotifier() {
  static const bool answer = [] {
    QDBusInterface watcher(kStatusNotifierWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                           kStatusNotifierWatcherService, QDBusConnection::sessionBus());
    return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
  }();
  return answer;
}

void sayWhenNoTrayHost() {
  static bool said = false;
  if (!said) {
    said = true;
    std::fputs(
        "KELVORAN Timestamp: no system tray is running; the icon will appear when one "
        "starts.\n",
        stderr);
  }
}

}  // namespace

class QtStatusItem final : public StatusItem, public StatusButton {
 public:
  explicit QtStatusItem(QtStatusBar& bar)
      : bar(bar),
        watcherOwner(kStatusNotifierWatcherService, QDBusConnection::sessionBus(),
                     QDBusServiceWatcher::WatchForOwnerChange) {
    bar.currentItem = this;
    look.title = QGuiApplication::applicationDisplayName();
    look.toolTip = bar.toolTip();
    usesQtStatusNotifier = qtTrayUsesStatusNotifier();
    makeTray();
    QObject::connect(&watcherOwner, &QDBusServiceWatcher::serviceOwnerChanged, &watcherOwner,
                     [this](const QString&, const QString& oldOwner, const QString& newOwner) {
                       followWatcher(!oldOwner.isEmpty(), !newOwner.isEmpty());
                     });
    QTimer::singleShot(0, &watcherOwner, [this] { show(); });
  }

  ~QtStatusItem() override {
    if (bar.currentItem == this) {
      bar.currentItem = nullptr;
    }
  }

  StatusButton* button() override { return this; }

  // Kept in the look, so a re-created tray and the exported item show it too.
  void setToolTip(const QString& text) {
    look.toolTip = text;
    tray->setToolTip(look.toolTip);
    if (exported) {
      exported->toolTipChanged();
    }
  }

  void setImage(const std::string& imageName) override {
    look.icon = applicationImage(imageName);
    tray->setIcon(look.icon);
    if (exported) {
      exported->iconChanged();
    }
  }

  void setMenu(Menu newMenu) override {
    auto built = std::make_unique<QMenu>(plainMenuText(newMenu.title));
    for (MenuItem& item : newMenu.items) {
      QAction* action = built->addAction(plainMenuText(item.title));
      if (!item.keyEquivalent.empty()) {
        action->setShortcut(shortcutFor(item.keyEquivalent));
      }
      QObject::connect(action, &QAction::triggered, action, [itemAction = std::move(item.action)] {
        if (itemAction) {
          itemAction();
        }
      });
    }
    tray->setContextMenu(built.get());
    look.menu = built.get();
    // The tray lets go of the previous menu above, so it can go now.
    menu = std::move(built);
    if (exported) {
      exported->menuChanged();
    }
    show();
  }

 private:
  // A new QSystemTrayIcon showing `look`; the previous one, if any, goes first.
  void makeTray() {
    tray.reset();
    tray = std::make_unique<QSystemTrayIcon>();
    tray->setIcon(look.icon);
    tray->setToolTip(look.toolTip);
    if (menu) {
      tray->setContextMenu(menu.get());
    }
    QObject::connect(tray.get(), &QSystemTrayIcon::activated, tray.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) {
                         popUpMenu();
                       }
                     });
    if (shown && !exported) {
      tray->show();
    }
  }

  void popUpMenu() {
    if (menu && canPopUpAtCursor()) {
      menu->popup(QCursor::pos());
    }
  }

  void show() {
    if (shown) {
      return;
    }
    shown = true;
    tray->show();
    if (usesQtStatusNotifier) {
      return;
    }
    // A watcher without a host at launch left Qt on XEmbed; the item is offered to it here.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (bus != nullptr && bus->isServiceRegistered(kStatusNotifierWatcherService).value()) {
      followWatcher(false, true);
    } else if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      sayWhenNoTrayHost();
    }
  }

  // A watcher that appears, is replaced or comes back gets the item anew from a connection
  // that has never registered with it; the one before is closed, so the watcher drops it.
  void followWatcher(bool hadOwner, bool watcherPresent) {
    if (usesQtStatusNotifier) {
      // Qt's item registers again with a watcher that comes back after a gap, but not with one
      // that took the name over directly.
      if (hadOwner && watcherPresent) {
        makeTray();
      }
      return;
    }
    exported.reset();
    if (!watcherPresent) {
      // XEmbed again, for a tray that may be there or come.
      if (shown && !tray->isVisible()) {
        tray->show();
      }
      return;
    }
    exported = std::make_unique<StatusNotifierItem>(look, [this] { popUpMenu(); });
    StatusNotifierItem* registering = exported.get();
    registering->registerWithWatcher([this, registering](bool accepted) {
      if (exported.get() != registering) {
        return;
      }
      if (accepted) {
        // One icon on a panel that is both a StatusNotifier host and an XEmbed tray.
        tray->hide();
      } else {
        // Not from inside the reply's own handler, which belongs to the item.
        QMetaObject::invokeMethod(
            &watcherOwner,
            [this, registering] {
              if (exported.get() == registering) {
                exported.reset();
              }
            },
            Qt::QueuedConnection);
      }
    });
  }

  QtStatusBar& bar;
  // What the item shows, whichever way it is shown; `menu` owns look.menu.
  StatusItemLook look;
  bool shown = false;
  bool usesQtStatusNotifier = false;
  // Declared before the tray and the exported item, so both go first and never point at a
  // destroyed menu.
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<StatusNotifierItem> exported;
  QDBusServiceWatcher watcherOwner;
};

void registerApplicationImages() {
  initResources();
}

QIcon applicationImage(std::string_view name) {
  if (name.empty()) {
    return {};
  }
  const QString base = QLatin1String(":/images/") + fromUtf8(name) + QLatin1Char('-');
  QList<int> sizes;
  for (const int size : imageSizes) {
    if (QFile::exists(ShippedImages::fileOf(base, size))) {
      sizes.append(size);
    }
  }
  if (sizes.isEmpty()) {
    return {};
  }
  return QIcon(new ShippedImages(base, std::move(sizes)));
}

std::unique_ptr<StatusItem> QtStatusBar::statusItem(double /*length*/) {
  // Tray icons are square whatever length is asked for.
  return std::make_unique<QtStatusItem>(*this);
}

void QtStatusBar::setToolTip(const QString& text) {
  toolTipText = text;
  if (currentItem != nullptr) {
    currentItem->setToolTip(toolTip());
  }
}

QString QtStatusBar::toolTip() const {
  return toolTipText.isEmpty() ? QGuiApplication::applicationDisplayName() : toolTipText;
}

}  // namespace KELVORAN_Timestamp
