#include "platform/linux/system/xdg_autostart.h"

#include "common/app_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

constexpr std::string_view kEntryFileName = "kelvoran-timestamp.desktop";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// What an autostart entry says about starting at login; none when there is no readable file.
struct EntryState {
  bool hidden = false;
  bool disabled = false;
  bool startsAtLogin() const { return !hidden && !disabled; }
};

std::optional<EntryState> readEntry(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    return std::nullopt;
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    return std::nullopt;
  }
  EntryState state;
  bool inDesktopEntry = false;
  std::string line;
  while (std::getline(stream, line)) {
    const std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#') {
      continue;
    }
    if (text.front() == '[') {
      inDesktopEntry = text == "[Desktop Entry]";
      continue;
    }
    const auto equals = text.find('=');
    if (!inDesktopEntry || equals == std::string_view::npos) {
      continue;
    }
    const std::string_view key = trimmed(text.substr(0, equals));
    const std::string_view value = trimmed(text.substr(equals + 1));
    if (key == "Hidden") {
      state.hidden = value == "true";
    } else if (key == "X-GNOME-Autostart-enabled") {
      state.disabled = value == "false";
    }
  }
  return state;
}

std::filesystem::path userEntryPath() {
  return xdgConfigHome() / "autostart" / kEntryFileName;
}

// The system copy that counts is the one in the most important folder.
std::optional<EntryState> systemEntry() {
  for (const std::filesystem::path& dir : xdgConfigDirs()) {
    if (std::optional<EntryState> state = readEntry(dir / "autostart" / kEntryFileName)) {
      return state;
    }
  }
  return std::nullopt;
}

std::string entryText(const std::filesystem::path& executable, bool hidden) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=KELVORAN Timestamp\n";
  text += "Exec=" + desktopEntryExecValue(executable) + "\n";
  text += hidden ? "Hidden=true\n" : "X-GNOME-Autostart-enabled=true\n";
  return text;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool holds(const std::filesystem::path& file, std::string_view text) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error) ||
      std::filesystem::file_size(file, error) != text.size() || error) {
    return false;
  }
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    return false;
  }
  const std::string content{std::istreambuf_iterator<char>(stream),
                            std::istreambuf_iterator<char>()};
  return !stream.bad() && content == text;
}

// Makes `folder` and the folders missing above it. The base directory rules let an application
// create them for its user alone (0700 whatever the umask); folders that exist, such as an
// autostart folder the desktop made, keep the mode their user gave them. True when `folder` is a
// folder afterwards.
bool makeMissingFolders(const std::filesystem::path& folder) {
  std::filesystem::path built;
  for (const std::filesystem::path& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      if (::chmod(built.c_str(), 0700) != 0) {
        return false;
      }
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat status {};
  return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A session reading the folder at login sees the old file or the new one, never half of one.
// Every launch switches the start on, so an entry that already says so is left alone: no
// write, no fsync, on the way to the tray icon.
void writeAtomically(const std::filesystem::path& file, std::string_view text) {
  if (holds(file, text)) {
    return;
  }
  if (!makeMissingFolders(file.parent_path())) {
    return;
  }
  std::string name = ".";
  name += file.filename().string();
  name += ".XXXXXX";
  std::string temporary = (file.parent_path() / name).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  const bool written = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), file.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

}  // namespace

std::string desktopEntryExecValue(const std::filesystem::path& executable) {
  constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  constexpr std::string_view kEscapedInQuotes = "\"`$\\";
  const std::string& path = executable.native();

  // The Exec key's own rules: quoting and the doubling of '%' (which would start a field code).
  const bool quote = path.find_first_of(kReserved) != std::string::npos;
  std::string command;
  if (quote) {
    command += '"';
  }
  for (const char c : path) {
    if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) {
      command += '\\';
    } else if (c == '%') {
      command += '%';
    }
    command += c;
  }
  if (quote) {
    command += '"';
  }

  // The file's string escapes come on top, since a reader undoes them before it parses Exec.
  std::string value;
  for (const char c : command) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

XdgAutostart::XdgAutostart(std::filesystem::path executable) : executable(std::move(executable)) {}

bool XdgAutostart::isEnabled() {
  if (const std::optional<EntryState> user = readEntry(userEntryPath())) {
    return user->startsAtLogin();
  }
  const std::optional<EntryState> system = systemEntry();
  return system.has_value() && system->startsAtLogin();
}

void XdgAutostart::setEnabled(bool enabled) {
  const std::filesystem::path userEntry = userEntryPath();
  if (enabled) {
    writeAtomically(userEntry, entryText(executable, false));
  } else if (systemEntry().has_value()) {
    writeAtomically(userEntry, entryText(executable, true));
  } else {
    // unlink(), not remove(): a folder standing at that path is the user's, not ours.
    ::unlink(userEntry.c_str());
  }
}

}  // namespace KELVORAN_Timestamp
