#pragma once

#include <filesystem>

namespace KELVORAN_Timestamp {

// The user's home folder: $HOME when it is absolute, else the password database's entry.
std::filesystem::path userHomeDirectory();

// The agent's home: $XDG_STATE_HOME/kelvoran-timestamp, where an empty or relative
// XDG_STATE_HOME counts as unset and $HOME/.local/state stands in. Read afresh on every call;
// safe from any thread while nobody changes the environment.
std::filesystem::path appHomeDirectory();

// <home>/Library/Logs
std::filesystem::path logDirectory();

// <home>/Library/Preferences/kelvoran-timestamp.sqlite3
std::filesystem::path defaultsStorePath();

}  // namespace KELVORAN_Timestamp
