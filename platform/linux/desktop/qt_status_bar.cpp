#include "platform/linux/desktop/qt_status_bar.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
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
#include <chrono>
#include <filesystem>
#include <utility>

#include "common/app_home.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/desktop/qt_text.h"
#include "platform/linux/desktop/status_notifier_item.h"

// The images live in a static library, whose resource object nothing else refers to; this
// reference keeps it in the link. Q_INIT_RESOURCE declares the registration function extern at
// block scope, so it must be used outside any namespace, the anonymous one included.
static void initResources() {
  Q_INIT_RESOURCE(resources);
}

namespace KELVORAN_Timestamp {

namespace {

constexpr std::array imageSizes{16, 22, 24, 32, 48, 64, 128, 256};

// The name the package installs its icons under in the hicolor theme.
const QString kIconName = QStringLiteral("kelvoran-timestamp");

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

// Only Qt's xcb platform has a tray of its own to offer, XEmbed; on any other a QSystemTrayIcon
// can show nothing without a StatusNotifierWatcher, which this item reaches itself.
bool canEmbedInXTray() {
  return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Whether a StatusNotifierHost is registered with the watcher now. Qt's tray asks the same when
// its first icon is made and speaks StatusNotifierItem for good when the answer is yes; a
// QSystemTrayIcon is therefore made only when the answer is no, and Qt keeps to XEmbed.
// One Properties.Get, bounded as the agent's other bus calls: a QDBusInterface would first
// introspect the watcher, a second round trip, each with Qt's default time-out of 25 seconds.
bool statusNotifierHostRegistered() {
  QDBusMessage get = QDBusMessage::createMethodCall(
      kStatusNotifierWatcherService, QStringLiteral("/StatusNotifierWatcher"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  get << kStatusNotifierWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  const QDBusMessage reply =
      QDBusConnection::sessionBus().call(get, QDBus::Block, kDBusCallTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1 &&
         qvariant_cast<QDBusVariant>(reply.arguments().front()).variant().toBool();
}

bool watcherPresent() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return bus != nullptr && bus->isServiceRegistered(kStatusNotifierWatcherService).value();
}

void sayWhenNoTrayHost(const LineWriter& standardError) {
  static bool said = false;
  if (!said) {
    said = true;
    standardError(
        "KELVORAN Timestamp: no system tray is running; the icon will appear when one starts.");
  }
}

}  // namespace

class QtStatusItem final : public StatusItem, public StatusButton {
 public:
  explicit QtStatusItem(QtStatusBar& bar)
      : bar(bar),
        steps(bar.mainQueue),
        watcherOwner(kStatusNotifierWatcherService, QDBusConnection::sessionBus(),
                     QDBusServiceWatcher::WatchForOwnerChange) {
    bar.currentItem = this;
    look.title = QGuiApplication::applicationDisplayName();
    look.toolTip = bar.toolTip();
    look.iconName = installedIconName();
    QObject::connect(&watcherOwner, &QDBusServiceWatcher::serviceOwnerChanged, &watcherOwner,
                     [this](const QString&, const QString&, const QString& newOwner) {
                       followWatcher(!newOwner.isEmpty(), false);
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
    if (tray) {
      tray->setToolTip(look.toolTip);
    }
    if (exported) {
      exported->toolTipChanged();
    }
  }

  void setImage(const std::string& imageName) override {
    look.icon = applicationImage(imageName);
    if (tray) {
      tray->setIcon(look.icon);
    }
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
    if (tray) {
      tray->setContextMenu(built.get());
    }
    look.menu = built.get();
    // The tray lets go of the previous menu above, so it can go now.
    menu = std::move(built);
    if (exported) {
      exported->menuChanged();
    }
    show();
  }

 private:
  // The XEmbed icon showing `look`, made the first time it is needed.
  void showInXTray() {
    if (!tray) {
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
    }
    tray->show();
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
    followWatcher(watcherPresent(), true);
  }

  // With a watcher on the bus the item is exported and registered with it, from a connection
  // that has never registered with another: a watcher that is replaced or comes back gets a new
  // one, and the one before is closed, so that no watcher keeps a stale entry. Without one, the
  // XEmbed icon is shown where X has a tray to embed it, now or later. A tray host missing at
  // launch is said once; one that goes away later is on its way back, as a restarted panel.
  void followWatcher(bool present, bool atLaunch) {
    if (!shown) {
      return;
    }
    exported.reset();
    if (!present) {
      offerXEmbed(atLaunch);
      return;
    }
    // A panel that is both a StatusNotifier host and an XEmbed tray shows the XEmbed icon until
    // the exported item is accepted; one whose watcher reports no host may only have the tray.
    if (tray || (canEmbedInXTray() && !statusNotifierHostRegistered())) {
      showInXTray();
    }
    exported = std::make_unique<StatusNotifierItem>(bar.mainQueue, look, [this] { popUpMenu(); });
    registerExported(exported.get(), 0);
  }

  void offerXEmbed(bool sayWhenNone) {
    if (canEmbedInXTray()) {
      showInXTray();
    }
    if (sayWhenNone && !(canEmbedInXTray() && QSystemTrayIcon::isSystemTrayAvailable())) {
      sayWhenNoTrayHost(bar.standardError);
    }
  }

  // A refusal may come from a watcher that is still starting: asked again after 1, 2, 4 and 8
  // seconds, then given up until the watcher changes.
  void registerExported(StatusNotifierItem* registering, int attempt) {
    registering->registerWithWatcher([this, registering, attempt](bool accepted) {
      if (exported.get() != registering) {
        return;
      }
      if (accepted) {
        if (tray) {
          tray->hide();
        }
        return;
      }
      if (attempt < kRegisterRetries) {
        QTimer::singleShot(std::chrono::seconds(1 << attempt), &watcherOwner,
                           [this, registering, attempt] {
                             if (exported.get() == registering) {
                               registerExported(registering, attempt + 1);
                             }
                           });
        return;
      }
      // Not from inside the reply's own handler, which belongs to the item.
      steps.async([this, registering] {
        if (exported.get() == registering) {
          exported.reset();
          offerXEmbed(true);
        }
      });
    });
  }

  static constexpr int kRegisterRetries = 4;

  QtStatusBar& bar;
  MainQueueContext steps;  // what is queued for this item dies with it
  // What the item shows, whichever way it is shown; `menu` owns look.menu.
  StatusItemLook look;
  bool shown = false;
  // Declared before the tray and the exported item, so both go first and never point at a
  // destroyed menu.
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<StatusNotifierItem> exported;
  QDBusServiceWatcher watcherOwner;
};

QString installedIconName(const QStringList& dataDirs) {
  static const QStringList kSizes = [] {
    QStringList sizes{QStringLiteral("scalable")};
    for (const int size : imageSizes) {
      sizes.append(QStringLiteral("%1x%1").arg(size));
    }
    return sizes;
  }();
  for (const QString& dir : dataDirs) {
    for (const QString& size : kSizes) {
      const QString base =
          dir + QLatin1String("/icons/hicolor/") + size + QLatin1String("/apps/") + kIconName;
      if (QFile::exists(base + QLatin1String(".png")) ||
          QFile::exists(base + QLatin1String(".svg"))) {
        return kIconName;
      }
    }
  }
  return QString();
}

QString installedIconName() {
  // The base directory rules: the data home first, then the data folders.
  QStringList dirs{QFile::decodeName(xdgDataHome().c_str())};
  for (const std::filesystem::path& dir : xdgDataDirs()) {
    dirs.append(QFile::decodeName(dir.c_str()));
  }
  return installedIconName(dirs);
}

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

std::unique_ptr<StatusItem> QtStatusBar::statusItem() {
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
