#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace KELVORAN_Timestamp {

// Whether `text` is a usable ServiceHost: "host" or "host:port", no scheme, path, user part or
// white space, a port of 1 to 65535.
bool isValidServiceHost(std::string_view text);

// ServiceHost, CABundle and ResendWhenOnline from settings.conf:
// $XDG_CONFIG_HOME/kelvoran-timestamp/settings.conf first, then kelvoran-timestamp/settings.conf
// under each $XDG_CONFIG_DIRS folder in order (default /etc/xdg). Each key comes from the first
// file holding a valid value for it, else the default. Keys in [General]; lines before any group
// count as [General]. A file that cannot be read, an invalid value, a CABundle that is missing or
// no regular file (it is kept all the same) and unknown keys are logged under "loadSettings()".
class ServiceSettings final : public Settings {
 public:
  static ServiceSettings load(std::string_view defaultServiceHost);

  std::string serviceHost() const override { return host; }
  // An absolute path of a PEM file of CAs trusted besides the system store, or none.
  std::optional<std::filesystem::path> caBundle() const { return bundle; }
  // Whether the network's return starts a resending walk: "true" or "false", case aside; false
  // when no file sets it.
  bool resendWhenOnline() const { return whenOnline; }

 private:
  ServiceSettings(std::string host, std::optional<std::filesystem::path> bundle, bool whenOnline);

  std::string host;
  std::optional<std::filesystem::path> bundle;
  bool whenOnline = false;
};

}  // namespace KELVORAN_Timestamp
