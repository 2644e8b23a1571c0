#include "common/app_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace KELVORAN_Timestamp {

std::filesystem::path userHomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return home;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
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
  return appHomeDirectory().native() + "/Library/Logs";
}

std::filesystem::path defaultsStorePath() {
  return appHomeDirectory().native() + "/Library/Preferences/kelvoran-timestamp.sqlite3";
}

}  // namespace KELVORAN_Timestamp
