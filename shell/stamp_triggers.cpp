// What makes the agent stamp besides launch: the power-off reaction, the commands that stamp on
// demand and the network's return, which sends the kept stamps again. Each logs, then starts its
// stamps and returns without waiting for them.
#include <cassert>
#include <utility>

#include "diagnostics/log.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

void AppDelegate::powerOff() {
  assert(mainThread.calledOnValidThread());
  log("powerOff", "powerOff()");
  // Set before the stamp starts: the termination request that follows is granted at once, and
  // this stamp's answer ends the application.
  lockTerminate = true;
  leave("", [] {});
}

void AppDelegate::arriveNow() {
  assert(mainThread.calledOnValidThread());
  log("Call arriveNow", "arriveNow()");
  arrive("", [this] { showStampedAlert(); });
}

void AppDelegate::leaveNow() {
  assert(mainThread.calledOnValidThread());
  log("Call leaveNow", "leaveNow()");
  leave("", [this] { showStampedAlert(); });
}

void AppDelegate::leaveWithUnSentKey(const std::string& unSentKey,
                                     std::function<void()> completion) {
  leave(unSentKey, [handler = std::move(completion)] { handler(); });
}

void AppDelegate::networkDidReturn() {
  log("Network connected again, resending the unsent stamps", "networkDidReturn()");
  retryUnsent(WalkCause::networkReturn);
}

}  // namespace KELVORAN_Timestamp
