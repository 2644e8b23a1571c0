// The user's commands and the dialogs. Main thread only.
#include <cassert>
#include <string>

#include "common/url_text.h"
#include "diagnostics/log.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

void AppDelegate::about() {
  assert(mainThread.calledOnValidThread());
  platform.alerts.runModal(
      Alert{"KELVORAN 自動打刻アプリ For OSX", "version " + versionText(), std::nullopt});
}

// Does nothing, not even a log line, when the site's URL is not well formed.
void AppDelegate::toSite() {
  assert(mainThread.calledOnValidThread());
  const std::string url = serviceSiteURL();
  if (isWellFormedUrl(url)) {
    platform.urlOpener.openURL(url);
  }
}

// Not only the menu's command: queueTerminationStep() and applicationWillTerminate() call it too,
// so its log line alone does not prove that the user asked.
void AppDelegate::quit() {
  assert(mainThread.calledOnValidThread());
  log("Call quit, so manually terminated", "quit()");
  platform.application.terminate();
}

void AppDelegate::automaticLaunch(bool manualSetting) {
  assert(mainThread.calledOnValidThread());
  // A manual call flips the switch's state in force, so enabled becomes a request for disabled;
  // the call at launch passes false and applies launchAtLogin instead, without a dialog.
  const bool target = manualSetting ? !platform.loginItem.isEnabled() : launchAtLogin;
  platform.loginItem.setEnabled(target);
  // Read back: the switch may keep another state than the one asked for, and what is reported is
  // the state in force.
  launchAtLogin = platform.loginItem.isEnabled();
  const std::string message =
      std::string("自動起動の設定：") + (platform.loginItem.isEnabled() ? "true" : "false");
  log(message, "automaticLaunch(manualSetting:)");
  if (manualSetting) {
    platform.alerts.runModal(Alert{std::nullopt, message, AlertStyle::informational});
  }
}

void AppDelegate::automaticLaunchManual() {
  automaticLaunch(true);
}

void AppDelegate::automaticLaunchWithManualSetting(bool manualSetting) {
  automaticLaunch(manualSetting);
}

void AppDelegate::showErrorAndQuit(const std::string& message) {
  assert(mainThread.calledOnValidThread());
  platform.alerts.runModal(Alert{"エラー", message, AlertStyle::warning});
  log("showErrorAndQuit: " + message, "showErrorAndQuit(_:)");
  // Set before terminate(), so that whatever the termination runs already finds it.
  quitOnError = true;
  platform.application.terminate();
}

// The completion of arriveNow() and leaveNow(): sendStamp() and handleOutcome() queue it on the
// main queue only for a confirmed stamp, so a refused or unanswered one shows no dialog.
void AppDelegate::showStampedAlert() {
  assert(mainThread.calledOnValidThread());
  platform.alerts.runModal(Alert{std::nullopt, "打刻しました", AlertStyle::informational});
}

}  // namespace KELVORAN_Timestamp
