#pragma once

#include <optional>
#include <string>

struct xcb_connection_t;

namespace KELVORAN_Timestamp {

// Whether Qt will find a display server it may use, for the platform plugins that
// QT_QPA_PLATFORM allows (xcb and wayland when it is unset, in the order Qt tries them): the X
// server that DISPLAY names must accept a connection of this user (its authorisation included),
// or the Wayland compositor that WAYLAND_DISPLAY names must listen. When QT_QPA_PLATFORM names a
// plugin that needs no display server (offscreen, vnc), nothing is checked.
//
// The X server is asked with a real connection, which stays open until this object goes: make
// it before the QApplication and destroy it once that exists. An X server that has just seen a
// client leave holds the next one back for some milliseconds, and Qt's connection would be that
// next one. Main thread, before any other thread runs: libxcb writes an X server's refusal to
// standard error, which is taken and turned into the one line of problem().
class DisplayCheck final {
 public:
  DisplayCheck();
  ~DisplayCheck();
  DisplayCheck(const DisplayCheck&) = delete;
  DisplayCheck& operator=(const DisplayCheck&) = delete;

  // One line for standard error naming each display tried and why it cannot be used ("no such
  // display", "authorisation refused", ...); none when Qt will find one.
  const std::optional<std::string>& problem() const { return failure; }

 private:
  std::optional<std::string> failure;
  xcb_connection_t* connection = nullptr;
};

}  // namespace KELVORAN_Timestamp
