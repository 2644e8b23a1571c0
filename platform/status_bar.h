#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace KELVORAN_Timestamp {

struct MenuItem {
  std::string title;
  std::function<void()> action;  // runs on the main thread when the item is chosen
  std::string keyEquivalent;     // empty: no keyboard shortcut
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

// The clickable part of a status item.
class StatusButton {
 public:
  virtual ~StatusButton() = default;
  // Shows the application image of that name; an image that does not exist leaves none.
  virtual void setImage(const std::string& imageName) = 0;
};

// A status item in the desktop's tray. Main thread only; it disappears when destroyed.
class StatusItem {
 public:
  StatusItem() = default;
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;
  virtual ~StatusItem() = default;

  // The item's button, or null when the item has none.
  virtual StatusButton* button() = 0;
  // The menu that clicking the item opens.
  virtual void setMenu(Menu menu) = 0;
};

class StatusBar {
 public:
  StatusBar() = default;
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;
  virtual ~StatusBar() = default;

  // A new status item. The tray decides its size: a tray icon is square.
  virtual std::unique_ptr<StatusItem> statusItem() = 0;
};

}  // namespace KELVORAN_Timestamp
