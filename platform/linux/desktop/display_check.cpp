#include "platform/linux/desktop/display_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace KELVORAN_Timestamp {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool unixSocketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd &&
         ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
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
    return unixSocketAnswers(display);
  }
  const std::string runtime = environment("XDG_RUNTIME_DIR");
  return !runtime.empty() && unixSocketAnswers(runtime + "/" + display);
}

std::string shown(const char* name, const std::string& value) {
  return std::string(name) + (value.empty() ? " (unset)" : " (\"" + value + "\")");
}

// What a file descriptor received, up to a few kilobytes, on one line.
std::string oneLineFrom(int fd) {
  std::string text(4096, '\0');
  const ssize_t length = ::pread(fd, text.data(), text.size(), 0);
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = ' ';
    }
  }
  const std::size_t last = text.find_last_not_of(' ');
  return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

// Runs `connect` with standard error going to a memory file, whose text is returned in `written`.
// libxcb writes the reason an X server gives for refusing a client there, and nowhere else.
template <typename Connect>
auto withStandardErrorTaken(Connect connect, std::string& written) {
  const UniqueFd taken(::memfd_create("kelvoran-display-check", MFD_CLOEXEC));
  const UniqueFd saved(taken ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1);
  const bool redirected = saved && ::dup2(taken.get(), STDERR_FILENO) == STDERR_FILENO;
  auto result = connect();
  if (redirected) {
    ::dup2(saved.get(), STDERR_FILENO);
    written = oneLineFrom(taken.get());
  }
  return result;
}

// Why an X connection failed, in a few words; `serverSaid` is the refusal libxcb passed on.
std::string x11Cause(int error, const std::string& serverSaid) {
  switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "not a display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    case XCB_CONN_ERROR:
      break;
    default:
      return "the connection failed (libxcb error " + std::to_string(error) + ")";
  }
  if (serverSaid.empty()) {
    // No X server answered: nothing listens on its socket, or the host cannot be reached.
    return "no such display";
  }
  // An X server refuses a client at connection set-up for its authorisation, or when it serves
  // as many clients as it can.
  if (serverSaid.find("Maximum number of clients") != std::string::npos) {
    return "the X server takes no more clients (" + serverSaid + ")";
  }
  return "authorisation refused (the X server: \"" + serverSaid + "\"; " +
         shown("XAUTHORITY", environment("XAUTHORITY")) + ")";
}

enum class DisplayServer { x11, wayland };

// The display servers Qt will try, in its order; none when a plugin in QT_QPA_PLATFORM needs no
// display server (Qt falls back on it).
std::optional<std::vector<DisplayServer>> serversQtTries() {
  const std::string platforms = environment("QT_QPA_PLATFORM");
  if (platforms.empty()) {
    // Qt puts the session's own kind first.
    if (environment("XDG_SESSION_TYPE") == "wayland") {
      return std::vector{DisplayServer::wayland, DisplayServer::x11};
    }
    return std::vector{DisplayServer::x11, DisplayServer::wayland};
  }
  std::vector<DisplayServer> servers;
  std::string_view rest = platforms;
  while (!rest.empty()) {
    const std::string_view name = rest.substr(0, rest.find(';'));
    rest.remove_prefix(std::min(rest.size(), name.size() + 1));
    const std::string_view plugin = name.substr(0, name.find(':'));
    if (plugin == "xcb") {
      servers.push_back(DisplayServer::x11);
    } else if (plugin.starts_with("wayland")) {
      servers.push_back(DisplayServer::wayland);
    } else if (!plugin.empty()) {
      return std::nullopt;
    }
  }
  return servers;
}

}  // namespace

DisplayCheck::DisplayCheck() {
  const std::optional<std::vector<DisplayServer>> servers = serversQtTries();
  if (!servers) {
    return;
  }
  std::string causes;
  for (const DisplayServer server : *servers) {
    if (!causes.empty()) {
      causes += "; ";
    }
    if (server == DisplayServer::wayland) {
      // A Wayland compositor has no authorisation step: a socket that takes the connection is
      // the answer Qt will get, and opening it costs the compositor nothing.
      const std::string display = environment("WAYLAND_DISPLAY");
      if (waylandAnswers(display)) {
        return;
      }
      causes += shown("WAYLAND_DISPLAY", display) + ": " +
                (display.empty() ? "not set" : "no such display");
      continue;
    }
    const std::string display = environment("DISPLAY");
    if (display.empty()) {
      causes += shown("DISPLAY", display) + ": not set";
      continue;
    }
    std::string serverSaid;
    xcb_connection_t* opened = withStandardErrorTaken(
        [&display] { return xcb_connect(display.c_str(), nullptr); }, serverSaid);
    const int error = xcb_connection_has_error(opened);
    if (error == 0) {
      connection = opened;
      return;
    }
    xcb_disconnect(opened);
    causes += shown("DISPLAY", display) + ": " + x11Cause(error, serverSaid);
  }
  failure = "kelvoran-timestamp: no display: " + causes +
            "; start the agent in the desktop session, as the user it belongs to";
}

DisplayCheck::~DisplayCheck() {
  if (connection != nullptr) {
    xcb_disconnect(connection);
  }
}

}  // namespace KELVORAN_Timestamp
