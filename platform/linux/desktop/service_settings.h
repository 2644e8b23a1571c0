#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"

namespace KELVORAN_Timestamp {

// Whether `text` is a usable ServiceHost: "host" or "host:port", no scheme, path, user part or
// white space, a port of 1 to 65535.
bool isValidServiceHost(std::string_view text);

// ServiceHost, CABundle and ResendWhenOnline from the settings files. Each folder
// kelvoran-timestamp/ under $XDG_CONFIG_HOME, then under each $XDG_CONFIG_DIRS folder in order
// (default /etc/xdg), holds settings.conf and drop-ins, settings.conf.d/*.conf, read after it in
// byte order of their names (hidden files left out). Each key comes from the first-ranking file
// that holds a valid value for it, else the default: the folders rank in search order, and within a
// folder the file read last ranks first (the last drop-in, ..., the first drop-in, settings.conf).
// Keys in [General]; lines before any group count as [General].
//
// An administrator's file (any outside $XDG_CONFIG_HOME) locks a key with KConfig's Kiosk marker,
// Key[$i]=value, or every key with a [General][$i] header. A lock sets aside every file ranking
// above the locking one, each such file holding the key with a log line; so of several locks the
// lowest-ranking stands (the broadest folder's, a main file's before its drop-ins'), and the value
// comes from the locking file or those ranking below it, else the default. `systemFolder`
// (/etc/xdg) is read for its locks, and only for those, when $XDG_CONFIG_DIRS leaves it out.
//
// A file that cannot be read (a FIFO is never opened as one), an invalid value, a CABundle that is
// missing or no regular file (it is kept all the same) and unknown keys are logged under
// "loadSettings()".
class ServiceSettings final : public Settings {
 public:
  static ServiceSettings load(std::string_view defaultServiceHost,
                              const std::filesystem::path& systemFolder = "/etc/xdg");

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
