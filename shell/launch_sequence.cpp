// The launch sequence: runs once, on the main thread, when the application has launched.
#include <cassert>
#include <chrono>
#include <string>

#include "common/host_time_zone.h"
#include "diagnostics/log.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

namespace {
constexpr auto kHeartbeatInterval = std::chrono::seconds(300);
constexpr const char* kOperation = "applicationDidFinishLaunching(_:)";
}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
  assert(mainThread.calledOnValidThread());
  automaticLaunch(false);

  statusBarItem = platform.statusBar.statusItem();
  if (statusBarItem != nullptr) {
    if (StatusButton* button = statusBarItem->button(); button != nullptr) {
      button->setImage("icon");
    }
    buildStatusMenu();
  }

  // The item is on its way to the tray: what it need not wait for starts now, and only now, since
  // the observers, the serial number's dialog and the launch stamp below rely on it (the store
  // open, the lock sources and the HTTPS session started).
  platform.lateStart.startAfterTrayItem();

  registerObservers();

  const std::optional<std::string> serialNumber = platform.serialNumberSource.serialNumber();
  if (!serialNumber.has_value()) {
    showErrorAndQuit("PCのシリアル番号が取得できませんでした");
    return;
  }

  const OperatingSystemVersion os = platform.systemInfo.operatingSystemVersion();
  log("MacOS: " + std::to_string(os.majorVersion) + "." + std::to_string(os.minorVersion) + "." +
          std::to_string(os.patchVersion),
      kOperation);
  log("Version: " + versionText(), kOperation);
  // The zone the stamp times are written in, from the core that writes them.
  log("TimeZone: " + hostTimeZoneId() +
          " / IsDaylightSaving: " + (isDaylightSavingTime(platform.clock.now()) ? "true" : "false"),
      kOperation);
  reportUnusableTimeZone(kOperation);

  seirialNumber = serialNumber;

  arrive("", [] {});

  platform.standardOutput.writeLine(serviceBaseURL());

  timer = platform.timers.scheduledTimer(kHeartbeatInterval, true,
                                         [] { log("operation check...", kOperation); });
}

// In place before the serial number is read, so that they work even while its error dialog is up.
void AppDelegate::registerObservers() {
  platform.workspace.addPowerOffObserver([this] { powerOff(); });
  platform.notificationCenter.addObserver("com.apple.screenIsLocked", [this] {
    log("com.apple.screenIsLocked", kOperation);
    leave("", [] {});
  });
  platform.notificationCenter.addObserver("com.apple.screenIsUnlocked", [this] {
    log("com.apple.screenIsUnlocked", kOperation);
    arrive("", [] {});
  });
}

// The C library falls back to UTC, or to a day's offset, without a word; the stamp times are then
// not what the user's clock shows, and only the log can tell.
void AppDelegate::reportUnusableTimeZone(const char* operation, std::source_location where) {
  if (const auto report = unusableTimeZones.firstReport()) {
    log("TZ names no usable time zone: [" + report->first + "] " + report->second, operation,
        where);
  }
}

void AppDelegate::buildStatusMenu() {
  Menu menu;
  menu.title = "Kelvoran App";
  menu.items = {
      {"アバウト", [this] { about(); }, ""},
      {"KELVORANページへ", [this] { toSite(); }, ""},
      {"終了", [this] { quit(); }, ""},
  };
  statusBarItem->setMenu(std::move(menu));
}

}  // namespace KELVORAN_Timestamp
