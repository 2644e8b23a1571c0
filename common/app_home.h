#pragma once

#include <filesystem>
#include <vector>

namespace KELVORAN_Timestamp {

// The user's home folder: $HOME when it is absolute, else the password database's entry.
std::filesystem::path userHomeDirectory();

// The base directory rules' folders, read afresh on every call. A home whose variable is unset,
// empty or relative is the user's home folder's default; a list keeps its absolute entries in
// order and is its default when the variable is unset or empty.
std::filesystem::path xdgConfigHome();               // $HOME/.config
std::vector<std::filesystem::path> xdgConfigDirs();  // /etc/xdg
std::filesystem::path xdgDataHome();                 // $HOME/.local/share
std::vector<std::filesystem::path> xdgDataDirs();    // /usr/local/share, /usr/share

// The agent's home: $XDG_STATE_HOME/kelvoran-timestamp, where an empty or relative
// XDG_STATE_HOME counts as unset and $HOME/.local/state stands in. Read afresh on every call;
// safe from any thread while nobody changes the environment.
std::filesystem::path appHomeDirectory();

// <home>/Library/Logs
std::filesystem::path logDirectory();

// <home>/Library/Preferences/kelvoran-timestamp.sqlite3
std::filesystem::path defaultsStorePath();

}  // namespace KELVORAN_Timestamp
