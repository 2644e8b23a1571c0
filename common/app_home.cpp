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

std::filesystem::path appHomeDirectory() {
  std::filesystem::path stateHome;
  if (const char* value = std::getenv("XDG_STATE_HOME"); value != nullptr && value[0] == '/') {
    stateHome = value;
  } else {
    stateHome = userHomeDirectory() / ".local" / "state";
  }
  return stateHome / "kelvoran-timestamp";
}

std::filesystem::path logDirectory() {
  return appHomeDirectory() / "Library" / "Logs";
}

std::filesystem::path defaultsStorePath() {
  return appHomeDirectory() / "Library" / "Preferences" / "kelvoran-timestamp.sqlite3";
}

}  // namespace KELVORAN_Timestamp
