/*
 * Decides at launch whether a display server can be reached, by connecting to it and closing the
 * connection at once. The plugin list in QT_QPA_PLATFORM selects which of the X11 and Wayland
 * checks run. Each check turns its environment variable into a socket address, and both end in the
 * same connect helper. One success is enough; otherwise the result is a message quoting both
 * variables.
 */
#include "platform/linux/display_check.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace KELVORAN_Timestamp {

namespace {

// Long enough for a forwarded X display over a slow link, short enough for a launch.
constexpr int kTcpConnectTimeoutMs = 2000;

// An unset variable and an empty one both come back as an empty string, so callers test only
// empty().
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool connectsTo(int fd, const sockaddr* address, socklen_t length, int timeoutMs) {
  if (::connect(fd, address, length) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    return false;
  }
  // Reached only for a non-blocking socket whose connect is still under way. A time-out gives 0
  // and an error -1, and both count as no answer.
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  if (::poll(&waiting, 1, timeoutMs) != 1) {
    return false;
  }
  // A refused connect also makes the socket writable, so poll() alone proves nothing; SO_ERROR
  // holds the real result.
  int failure = 0;
  socklen_t size = sizeof failure;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
}

// `abstractName`: a socket in the abstract namespace (a leading NUL), as X servers also offer.
bool unixSocketAnswers(const std::string& path, bool abstractName) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstractName ? 1 : 0;
  // Keeps one byte free for the closing NUL. With Linux's 108-byte sun_path, a file path may have
  // 107 bytes and an abstract name 106.
  if (path.empty() || path.size() + offset >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  // Every byte counted here belongs to an abstract name, so trailing zeros would name another
  // socket. "/tmp/.X11-unix/X0" gives 2 + 1 + 17 = 20.
  const socklen_t length =
      abstractName ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size())
                   : static_cast<socklen_t>(sizeof address);
  const bool answers = connectsTo(fd, reinterpret_cast<const sockaddr*>(&address), length, 0);
  ::close(fd);
  return answers;
}

bool tcpPortAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return false;
  }
  bool answers = false;
  // Addresses are tried in turn until one answers, each with its own time-out, so two silent ones
  // take about four seconds.
  for (const addrinfo* at = found; at != nullptr && !answers; at = at->ai_next) {
    const int fd =
        ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd >= 0) {
      answers = connectsTo(fd, at->ai_addr, at->ai_addrlen, kTcpConnectTimeoutMs);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return answers;
}

// DISPLAY is "[host]:number[.screen]"; no host, or "unix", means the local socket.
bool x11Answers(const std::string& display) {
  // The last colon separates the number, so a host that holds colons stays whole: "::1:0" gives
  // "::1" and "0".
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  std::string host = display.substr(0, colon);
  if (host.starts_with("unix/")) {
    host.erase(0, 5);
  }
  const std::string rest = display.substr(colon + 1);
  const std::string number = rest.substr(0, rest.find('.'));
  // The five-digit cap also keeps std::stoi below from overflowing and throwing.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos ||
      number.size() > 5) {
    return false;
  }
  if (host.empty() || host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + number;
    return unixSocketAnswers(socket, true) || unixSocketAnswers(socket, false);
  }
  // Display 10 is reached on port 6010.
  return tcpPortAnswers(host, 6000 + std::stoi(number));
}

// WAYLAND_DISPLAY is a socket path, absolute or under XDG_RUNTIME_DIR.
bool waylandAnswers(const std::string& display) {
  if (!environment("WAYLAND_SOCKET").empty()) {
    return true;  // a connection handed over by the compositor
  }
  if (display.empty()) {
    return false;
  }
  if (display.front() == '/') {
    return unixSocketAnswers(display, false);
  }
  const std::string runtime = environment("XDG_RUNTIME_DIR");
  return !runtime.empty() && unixSocketAnswers(runtime + "/" + display, false);
}

std::string shown(const std::string& value) {
  return value.empty() ? "unset" : "\"" + value + "\"";
}

}  // namespace

std::optional<std::string> missingDisplay() {
  bool wantsX11 = false;
  bool wantsWayland = false;
  const std::string platforms = environment("QT_QPA_PLATFORM");
  if (platforms.empty()) {
    wantsX11 = wantsWayland = true;
  }
  // A list such as "wayland;xcb" is tried in order; any other plugin needs no display server.
  std::string_view rest = platforms;
  while (!rest.empty()) {
    const std::string_view name = rest.substr(0, rest.find(';'));
    // Drops the name and its semicolon: "wayland;xcb" loses 8 characters. For the final "xcb",
    // min(3, 4) stops at the end, since removing more than is left is undefined.
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    // Options after a colon are cut off before the plugin is compared.
    const std::string_view plugin = name.substr(0, name.find(':'));
    if (plugin == "xcb") {
      wantsX11 = true;
    } else if (plugin.starts_with("wayland")) {
      wantsWayland = true;
    } else if (!plugin.empty()) {
      // One such plugin anywhere in the list settles it, so "xcb;offscreen" returns here with no
      // connection tried.
      return std::nullopt;
    }
  }
  const std::string display = environment("DISPLAY");
  const std::string waylandDisplay = environment("WAYLAND_DISPLAY");
  if ((wantsX11 && x11Answers(display)) || (wantsWayland && waylandAnswers(waylandDisplay))) {
    return std::nullopt;
  }
  return "kelvoran-timestamp: no display: neither DISPLAY (" + shown(display) +
         ") nor WAYLAND_DISPLAY (" + shown(waylandDisplay) +
         ") names a display server that accepts a connection; start the agent in a desktop "
         "session";
}

}  // namespace KELVORAN_Timestamp
