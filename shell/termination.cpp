// Quitting is an end-of-work trigger: the first request is held until its end-of-work stamp has
// had an answer; every request once that stamp is under way is granted at once.
#include <cassert>
#include <string>

#include "diagnostics/log.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

namespace {
const char* text(bool value) {
  return value ? "true" : "false";
}
}  // namespace

TerminateReply AppDelegate::applicationShouldTerminate() {
  assert(mainThread.calledOnValidThread());
  log(std::string("applicationShouldTerminate.lockTerminate: ") + text(lockTerminate),
      "applicationShouldTerminate(_:)");
  if (lockTerminate) {
    log("terminateNow", "applicationShouldTerminate(_:)");
    platform.application.replyToApplicationShouldTerminate(true);
    return TerminateReply::now;
  }

  log("terminateLater", "applicationShouldTerminate(_:)");
  // Recorded before the request leaves, so a stamp whose answer never comes is resent later.
  const std::string key = setUnsent(Stamp::leaving);
  lockTerminate = true;
  leave(key, [] {});
  log("終了時の打刻: [" + key + "]", "applicationShouldTerminate(_:)");
  platform.application.replyToApplicationShouldTerminate(false);
  return TerminateReply::later;
}

void AppDelegate::applicationWillTerminate() {
  assert(mainThread.calledOnValidThread());
  log(std::string("applicationWillTerminate.lockTerminate: [") + text(lockTerminate) + "]",
      "applicationWillTerminate(_:)");
  if (lockTerminate) {
    log("applicationWillTerminate.quit", "applicationWillTerminate(_:)");
    quit();
  }
}

}  // namespace KELVORAN_Timestamp
