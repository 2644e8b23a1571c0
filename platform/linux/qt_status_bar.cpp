#include "platform/linux/qt_status_bar.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QObject>
#include <QSize>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <array>
#include <chrono>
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

// The name the package installs its icons under in the hicolor theme.
const QString kIconName = QStringLiteral("kelvoran-timestamp");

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
bool statusNotifierHostRegistered() {
  QDBusInterface watcher(kStatusNotifierWatcherService, QStringLiteral("/StatusNotifierWatcher"),
                         kStatusNotifierWatcherService, QDBusConnection::sessionBus());
  return watcher.isValid() && watcher.property("IsStatusNotifierHostRegistered").toBool();
}

bool watcherPresent() {
  QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return bus != nullptr && bus->isServiceRegistered(kStatusNotifierWatcherService).value();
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
    exported = std::make_unique<StatusNotifierItem>(look, [this] { popUpMenu(); });
    registerExported(exported.get(), 0);
  }

  void offerXEmbed(bool sayWhenNone) {
    if (canEmbedInXTray()) {
      showInXTray();
    }
    if (sayWhenNone && !(canEmbedInXTray() && QSystemTrayIcon::isSystemTrayAvailable())) {
      sayWhenNoTrayHost();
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
      QMetaObject::invokeMethod(
          &watcherOwner,
          [this, registering] {
            if (exported.get() == registering) {
              exported.reset();
              offerXEmbed(true);
            }
          },
          Qt::QueuedConnection);
    });
  }

  static constexpr int kRegisterRetries = 4;

  QtStatusBar& bar;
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
  QStringList dirs;
  const QString home = qEnvironmentVariable("XDG_DATA_HOME");
  dirs.append(
      home.startsWith(QLatin1Char('/')) ? home : QDir::homePath() + QLatin1String("/.local/share"));
  QString system = qEnvironmentVariable("XDG_DATA_DIRS");
  if (system.isEmpty()) {
    system = QStringLiteral("/usr/local/share:/usr/share");
  }
  for (const QString& dir : system.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    if (dir.startsWith(QLatin1Char('/'))) {
      dirs.append(dir);
    }
  }
  return installedIconName(dirs);
}

void registerApplicationImages() {
  initResources();
}

QIcon applicationImage(std::string_view name) {
  QIcon icon;
  if (name.empty()) {
    return icon;
  }
  const QString base = QLatin1String(":/images/") + fromUtf8(name) + QLatin1Char('-');
  for (const int size : imageSizes) {
    const QString file = base + QString::number(size) + QLatin1String(".png");
    if (QFile::exists(file)) {
      icon.addFile(file, QSize(size, size));
    }
  }
  return icon;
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
