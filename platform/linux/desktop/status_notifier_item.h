#pragma once

#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include "platform/application.h"

class QMenu;

namespace KELVORAN_Timestamp {

inline const QString kStatusNotifierWatcherService =
    QStringLiteral("org.kde.StatusNotifierWatcher");

// What a status item shows, kept by its owner so that every way of showing it (Qt's tray, an item
// exported here, one re-created after a tray host came back) shows the same. `menu` belongs to the
// owner and may be null.
struct StatusItemLook {
  QIcon icon;
  QString iconName;  // a themed icon's name, or empty; hosts prefer it to the icon's pixmaps
  QString title;
  QString toolTip;
  QMenu* menu = nullptr;
};

// An org.kde.StatusNotifierItem at /StatusNotifierItem with its menu as com.canonical.dbusmenu at
// /MenuBar, exported on a session-bus connection of its own under the name
// "org.kde.StatusNotifierItem-<pid>-<n>", and registered with the StatusNotifierWatcher that owns
// its name at construction. It stands in for Qt's own D-Bus tray, which Qt 6.4 chooses or gives
// up once per process, which offers no icon name and pixmaps of 64 pixels at most, and which
// never asks again a watcher that refused it.
//
// Hosts get the themed icon's name and the icon's pixmaps from 16 to 256 pixels, the title, and a
// tooltip whose text leaves out a first line that only repeats the title.
//
// Destroying it closes the connection: the bus drops the name and the watcher the item, so a
// new one made for a replaced watcher never leaves a second entry behind. Choosing a menu item
// triggers that QAction; Activate and ContextMenu call `popUpMenu`. Bus calls are answered on the
// GUI thread, as steps of `mainQueue`, from `look` as it is then. GUI thread only; `mainQueue` and
// `look` must outlive this object.
// The tooltip's text under `title`: `toolTip` without a first line equal to the title.
QString toolTipBelowTitle(const QString& title, const QString& toolTip);

class StatusNotifierItem final {
 public:
  StatusNotifierItem(MainQueue& mainQueue, const StatusItemLook& look,
                     std::function<void()> popUpMenu);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Asks the watcher to show the item; `done(true)` once it accepted, `done(false)` when it
  // refused or did not answer. `done` runs on the GUI thread, never after destruction.
  void registerWithWatcher(std::function<void(bool)> done);

  // Tell the hosts to read the part of `look` that changed.
  void iconChanged();
  void toolTipChanged();
  void menuChanged();

 private:
  class Exported;

  void emitSignal(const QString& path, const QString& interface, const QString& name,
                  const QVariantList& arguments = {});

  QString connectionName;
  QDBusConnection connection;
  std::unique_ptr<Exported> exported;
  QObject context;         // the pending registration's reply dies with it
  MainQueueContext steps;  // so do the steps queued for the bus's calls
};

}  // namespace KELVORAN_Timestamp
