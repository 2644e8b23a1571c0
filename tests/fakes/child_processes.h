#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace KELVORAN_Timestamp::fakes {

// The helpers a test starts (private dbus-daemons, mocks) end with the test's process however
// it ends, also when it dies on a sanitizer's abort before its destructors run: the kernel kills
// them when the thread that started them exits (PR_SET_PDEATHSIG). Start them from the test's
// main thread.

// For QProcess::setChildProcessModifier(): runs in the child, between fork and exec.
inline void endWithParentProcess() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// The same for a program started with posix_spawn(): put these words before its own.
inline constexpr const char* kEndWithParentPrefix[] = {"/usr/bin/setpriv", "--pdeathsig", "KILL"};

}  // namespace KELVORAN_Timestamp::fakes
