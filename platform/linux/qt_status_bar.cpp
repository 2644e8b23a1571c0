#include "platform/linux/qt_status_bar.h"

#include <QAction>
#include <QCursor>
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
#include <utility>

// The images live in a static library, whose resource object nothing else refers to; this
// reference keeps it in the link. Q_INIT_RESOURCE declares the registration function extern at
// block scope, so it must be used outside any namespace, the anonymous one included.
static void initResources() {
  Q_INIT_RESOURCE(resources);
}

namespace KELVORAN_Timestamp {

namespace {

constexpr std::array imageSizes{16, 22, 24, 32, 48, 64, 128, 256};

QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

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

}  // namespace

class QtStatusItem final : public StatusItem, public StatusButton {
 public:
  explicit QtStatusItem(QtStatusBar& bar) : bar(bar) {
    bar.currentItem = this;
    tray.setToolTip(bar.toolTip());
    QObject::connect(&tray, &QSystemTrayIcon::activated, &tray,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger && menu && canPopUpAtCursor()) {
                         menu->popup(QCursor::pos());
                       }
                     });
    QTimer::singleShot(0, &tray, [this] { show(); });
  }

  ~QtStatusItem() override {
    if (bar.currentItem == this) {
      bar.currentItem = nullptr;
    }
  }

  StatusButton* button() override { return this; }

  void setToolTip(const QString& text) { tray.setToolTip(text); }

  void setImage(const std::string& imageName) override {
    tray.setIcon(applicationImage(imageName));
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
    tray.setContextMenu(built.get());
    // The tray lets go of the previous menu above, so it can go now.
    menu = std::move(built);
    show();
  }

 private:
  void show() {
    if (!tray.isVisible()) {
      tray.show();
    }
  }

  QtStatusBar& bar;
  // Declared before the tray, so the tray goes first and never points at a destroyed menu.
  std::unique_ptr<QMenu> menu;
  QSystemTrayIcon tray;
};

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
