/*
 * Works out folder paths from environment variables, with defaults for when these are unusable.
 * The single-folder lookups end in userHomeDirectory(), which itself ends in "/". The log folder
 * and the store path are built on appHomeDirectory(), so one variable moves both. Nothing here
 * checks that a folder exists or creates it.
 */
#include "common/app_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace KELVORAN_Timestamp {

std::filesystem::path userHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // The call also returns 0 when the user has no entry, leaving `found` null, so both are tested.
  // The strings of `entry` lie in `buffer`; the returned path copies the text before the buffer
  // goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

namespace {

std::filesystem::path homeFolder(const char* variable, const char* fallbackUnderHome) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return value;
  }
  return userHomeDirectory() / fallbackUnderHome;
}

// The fallback depends on the variable alone, not on what survives the filter: "/a::b:/c" gives /a
// and /c, while "b" gives an empty list.
std::vector<std::filesystem::path> folderList(const char* variable,
                                              std::vector<std::filesystem::path> fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || value[0] == '\0') {
    return fallback;
  }
  std::vector<std::filesystem::path> folders;
  std::string_view rest(value);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      folders.emplace_back(entry);
    }
    // The last entry has no colon and was handled above. Leaving here matters: npos + 1 wraps to
    // 0, which would remove nothing and loop forever.
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

}  // namespace

std::filesystem::path xdgConfigHome() {
  return homeFolder("XDG_CONFIG_HOME", ".config");
}

std::vector<std::filesystem::path> xdgConfigDirs() {
  return folderList("XDG_CONFIG_DIRS", {"/etc/xdg"});
}

std::filesystem::path xdgDataHome() {
  return homeFolder("XDG_DATA_HOME", ".local/share");
}

std::vector<std::filesystem::path> xdgDataDirs() {
  return folderList("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"});
}

// Put together as text and made a path once: every log line asks for its folder, and each '/'
// on a path splits it into its components again.
std::filesystem::path appHomeDirectory() {
  std::string home;
  if (const char* value = std::getenv("XDG_STATE_HOME"); value != nullptr && value[0] == '/') {
    home = value;
  } else {
    home = userHomeDirectory().native();
    if (home.back() != '/') {
      home += '/';
    }
    home += ".local/state";
  }
  if (home.back() != '/') {
    home += '/';
  }
  home += "kelvoran-timestamp";
  return home;
}

std::filesystem::path logDirectory() {
  // Joined as text because operator/ would let the absolute right side replace the home.
  return appHomeDirectory().native() + "/Library/Logs";
}

std::filesystem::path defaultsStorePath() {
  return appHomeDirectory().native() + "/Library/Preferences/kelvoran-timestamp.sqlite3";
}

}  // namespace KELVORAN_Timestamp
