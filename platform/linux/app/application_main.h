#pragma once

#include <filesystem>

#include "platform/linux/session/network_return.h"

namespace KELVORAN_Timestamp {

// What the executable fixes for the whole run. The product's main() passes the defaults; the
// end-to-end tests' own executable moves the files it reads into its private session.
struct RunSettings {
  std::filesystem::path sysfsRoot = "/sys";
  // Read for the settings an administrator locks even when $XDG_CONFIG_DIRS leaves it out.
  std::filesystem::path systemConfigFolder = "/etc/xdg";
  // What tells this machine from others that share the home.
  std::filesystem::path machineIdFile = "/etc/machine-id";
  // The delay and spacing of the walks that the network's return starts (ResendWhenOnline).
  NetworkReturnTiming networkReturn;
};

// The agent's whole run: makes the Qt application and the Linux platform, the one AppDelegate,
// delivers applicationDidFinishLaunching() once the loop runs, and serves the loop until a granted
// termination request ends it. Returns the process's exit status: 0, 1 when no display can be
// used or after the serial-number error, 2 for a command line it does not take. Call once, from
// main().
int applicationMain(int argc, char** argv, const RunSettings& settings = {});

}  // namespace KELVORAN_Timestamp
