#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/application.h"

class QSocketNotifier;
struct xcb_connection_t;

namespace KELVORAN_Timestamp {

// The atoms a _SCREENSAVER_STATUS value is read with, as the X server numbers them.
struct XScreenSaverAtoms {
  std::uint32_t integer = 0;  // the property's type, INTEGER
  std::uint32_t lock = 0;     // LOCK
  std::uint32_t blank = 0;    // BLANK
};

// What one value of xscreensaver's _SCREENSAVER_STATUS root-window property shows: true for
// LOCK, false for BLANK or 0 (not blanked). None for anything xscreensaver does not write: a
// type other than INTEGER, a format other than 32, fewer than three items (the state, the time
// of the last change, one item per screen) or another first item.
std::optional<bool> screenSaverStatusLocked(std::uint32_t type, std::uint8_t format,
                                            std::span<const std::uint32_t> items,
                                            const XScreenSaverAtoms& atoms);

// The states xscreensaver shows become lock reports through a LockState (platform/lock_state.h)
// of their own: LOCK is locked, a state other than LOCK that follows a LOCK is unlocked, and
// anything else says nothing (xscreensaver blanking or starting up unlocks nothing that another
// source locked, and a LOCK rewritten while locked locks nothing again).

// Watches _SCREENSAVER_STATUS on the root window of an X display through property-change events
// on a connection of its own (its event mask on the root is its own, so nobody else's changes).
// `statusShown` runs for every well-formed value the property takes after construction, with
// whether it shows LOCK; malformed values are ignored. No polling: the connection's socket wakes
// the Qt event loop.
//
// A display that cannot be reached leaves it watching nothing. GUI thread only (a thread with a
// Qt event loop, which serves `mainQueue`); `statusShown` runs on it. `mainQueue` must outlive
// this object.
class XScreenSaverStatus final {
 public:
  // `display`: an X display name; null for $DISPLAY.
  XScreenSaverStatus(MainQueue& mainQueue, const char* display,
                     std::function<void(bool lockShown)> statusShown);
  ~XScreenSaverStatus();
  XScreenSaverStatus(const XScreenSaverStatus&) = delete;
  XScreenSaverStatus& operator=(const XScreenSaverStatus&) = delete;

  bool isWatching() const { return connection != nullptr; }
  // Whether the value at construction showed LOCK.
  bool initiallyLocked() const { return startedLocked; }

 private:
  std::optional<bool> readStatus();
  void handleEvents();

  std::function<void(bool)> statusShown;
  xcb_connection_t* connection = nullptr;
  std::uint32_t root = 0;
  std::uint32_t statusAtom = 0;
  XScreenSaverAtoms atoms;
  bool startedLocked = false;
  std::unique_ptr<QSocketNotifier> notifier;
  MainQueueContext steps;
};

}  // namespace KELVORAN_Timestamp
