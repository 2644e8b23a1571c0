#pragma once

#include <string_view>
#include <utility>

#include <QString>
#include <QStringList>

#include "platform/application.h"
#include "platform/linux/desktop/line_writer.h"
#include "platform/status_bar.h"

class QIcon;

namespace KELVORAN_Timestamp {

class QtStatusItem;

// Makes the images compiled into this library (resources/resources.qrc) available to
// applicationImage(). Call once, after the QGuiApplication exists.
void registerApplicationImages();

// The application image of that name from the resources (":/images/<name>-<size>.png" at the
// sizes shipped), or a null icon when there is none.
QIcon applicationImage(std::string_view name);

// "kelvoran-timestamp" when the hicolor icon theme holds that icon (any size, PNG or SVG) under
// one of `dataDirs` (folders such as $XDG_DATA_HOME and those of $XDG_DATA_DIRS); empty
// otherwise. A tray host draws a themed icon at the size and scale it needs.
QString installedIconName(const QStringList& dataDirs);
// The same for the data folders that the environment names, as the base directory rules read it.
QString installedIconName();

// Status items with a QMenu: a StatusNotifierItem exported and registered with the desktop's
// watcher where there is one, an XEmbed QSystemTrayIcon where X has a tray and no watcher
// takes the item; no QSystemTrayIcon is made where it could show nothing (Wayland). The item shows
// itself once its menu is set, or when control first returns to the loop, whichever comes first, so
// the desktop sees it complete. Its menu opens on a right click, and on a left click too where the
// platform lets an application pop a menu up at the cursor (not on Wayland). GUI thread only.
//
// The item follows the tray host: a StatusNotifierWatcher that appears, comes back or is replaced
// after launch gets the item within moments, one that refuses it is asked again a few times, and
// an XEmbed tray that starts later embeds it.
// Everything shown is kept by the item, so each re-creation shows the same icon, menu and
// tooltip. With no tray host at all, one line on standard error says the icon will come.
class QtStatusBar final : public StatusBar {
 public:
  // The items' deferred work and their exported items' bus calls run as steps of `mainQueue`,
  // which must outlive this object and its items. `standardError` takes the line that says that
  // no tray host runs.
  QtStatusBar(MainQueue& mainQueue, LineWriter standardError)
      : mainQueue(mainQueue), standardError(std::move(standardError)) {}

  // The item shows itself inside its setMenu() call: once that returns, its registration with
  // the watcher is on its way (or its XEmbed icon is up, or the missing tray host has been said).
  std::unique_ptr<StatusItem> statusItem() override;

  // The text shown when the pointer rests on the item: kept, and applied to the current item and
  // to every icon made later. Until it is first set, the product name.
  void setToolTip(const QString& text);
  QString toolTip() const;

 private:
  friend class QtStatusItem;
  MainQueue& mainQueue;
  LineWriter standardError;

  QString toolTipText;
  QtStatusItem* currentItem = nullptr;  // the newest item still alive
};

}  // namespace KELVORAN_Timestamp
