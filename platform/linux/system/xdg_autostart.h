#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/login_item.h"

namespace KELVORAN_Timestamp {

// Start at login through XDG autostart: $XDG_CONFIG_HOME/autostart/kelvoran-timestamp.desktop.
// On when the user copy exists without Hidden=true and without X-GNOME-Autostart-enabled=false,
// or when a copy in an $XDG_CONFIG_DIRS autostart folder exists and no user copy hides it.
// Switching off removes the user copy, or writes one with Hidden=true when a system copy exists.
// The variables are read afresh on every call.
class XdgAutostart final : public LoginItem {
 public:
  // `executable`: the absolute path written to Exec=.
  explicit XdgAutostart(std::filesystem::path executable);

  bool isEnabled() override;
  // A file that cannot be written or removed leaves things as they are; isEnabled() then
  // reports the state in force.
  void setEnabled(bool enabled) override;

 private:
  std::filesystem::path executable;
};

// The Exec= value (as written in the file) that starts `executable` without arguments: quoted
// when the path holds a reserved character, escaped for the quotes and for a string value.
std::string desktopEntryExecValue(const std::filesystem::path& executable);

}  // namespace KELVORAN_Timestamp
