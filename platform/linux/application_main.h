#pragma once

namespace KELVORAN_Timestamp {

// The agent's whole run: makes the Qt application and the Linux platform, the one AppDelegate,
// delivers applicationDidFinishLaunching() once the loop runs, and serves the loop until a granted
// termination request ends it. Returns the process's exit status, 0. Call once, from main().
int applicationMain(int argc, char** argv);

}  // namespace KELVORAN_Timestamp
