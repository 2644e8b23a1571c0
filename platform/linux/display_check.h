#pragma once

#include <optional>
#include <string>

namespace KELVORAN_Timestamp {

// Why Qt would find no display server for the platform plugins that QT_QPA_PLATFORM allows (xcb
// and wayland when it is unset): neither the X server that DISPLAY names nor the Wayland
// compositor that WAYLAND_DISPLAY names accepts a connection. One line, for standard error; none
// when one of them answers or when QT_QPA_PLATFORM names a plugin that needs no display server
// (offscreen, vnc). Tries a connection to each socket and closes it at once; Qt makes its own.
std::optional<std::string> missingDisplay();

}  // namespace KELVORAN_Timestamp
