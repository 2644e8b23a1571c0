#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

using LaunchSequenceTest = DelegateTest;

TEST_F(LaunchSequenceTest, WritesTheEnvironmentLinesInOrderThenStampsAndPrintsTheBaseUrl) {
  delegate.applicationDidFinishLaunching();

  const std::vector<std::string> entries = logged();
  // Stops the test here when lines are missing, since the indexing below would otherwise run past
  // the end.
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[0], "自動起動の設定：true  at automaticLaunch(manualSetting:)");
  EXPECT_EQ(entries[1], "MacOS: 6.1.0  at applicationDidFinishLaunching(_:)");
  EXPECT_EQ(entries[2], "Version: 1.2.0.5  at applicationDidFinishLaunching(_:)");
  EXPECT_EQ(entries[3],
            "TimeZone: Asia/Tokyo / IsDaylightSaving: false  at applicationDidFinishLaunching(_:)");
  EXPECT_EQ(entries[4], "Call: 開始時の打刻 param -> []  at arrive(unSentKey:completion:)");

  EXPECT_EQ(fakes.standardOutput.lines, std::vector<std::string>{kBaseUrl});
  EXPECT_EQ(delegate.seirialNumber, "C02TEST123");
  EXPECT_NE(delegate.timer, nullptr);
  EXPECT_FALSE(delegate.lockTerminate);

  // The launch itself sends exactly one request, the arrival stamp; its tim is the local time as
  // yyyyMMddHHmmss, here 08:30:00 on 15 January 2024.
  ASSERT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_EQ(fakes.session.request(0).url,
            std::string(kBaseUrl) + "stamp/arrival?tim=20240115083000");
}

// The C library stamps UTC+25 a day behind and :/nonexistent as UTC without a word: the launch
// says so after the zone's line, and a stamp made later under the same TZ says nothing more.
TEST_F(LaunchSequenceTest, SaysOnceThatTzNamesNoZone) {
  ScopedEnvironment zone("TZ", "UTC+25");
  delegate.applicationDidFinishLaunching();
  delegate.leave("", [] {});
  ScopedEnvironment otherZone("TZ", ":/nonexistent");
  delegate.arrive("", [] {});

  const std::vector<std::string> entries = logged();
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[3].rfind("TimeZone: UTC+25 / ", 0), 0u) << entries[3];
  const std::string utcPlus25 =
      "TZ names no usable time zone: [UTC+25] neither a zone file "
      "(/usr/share/zoneinfo/UTC+25: No such file or directory) nor a POSIX rule";
  EXPECT_EQ(entries[4], utcPlus25 + "  at applicationDidFinishLaunching(_:)");
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& entry) {
                            return entry.rfind("TZ names no usable time zone: ", 0) == 0;
                          }),
            2);
  const auto nonexistent = std::find(entries.begin(), entries.end(),
                                     "TZ names no usable time zone: [:/nonexistent] neither a "
                                     "zone file (/nonexistent: No such file or directory) nor a "
                                     "POSIX rule  at setUnsent(stamp:)");
  ASSERT_NE(nonexistent, entries.end());
  EXPECT_EQ(*std::prev(nonexistent), "Call setUnsent： [arrival]  at setUnsent(stamp:)");
  EXPECT_EQ(*std::next(nonexistent),
            "setUnset: [開始時の打刻_20240114233000]  at setUnsent(stamp:)");
}

TEST_F(LaunchSequenceTest, SaysNothingOfAUsableTz) {
  for (const char* tz : {"Asia/Tokyo", "JST-9", ""}) {
    ScopedEnvironment zone("TZ", tz);
    delegate.leave("", [] {});
  }
  for (const std::string& entry : logged()) {
    EXPECT_EQ(entry.rfind("TZ names no usable time zone: ", 0), std::string::npos) << entry;
  }
}

TEST_F(LaunchSequenceTest, PutsUpOneStatusItemWithTheIconAndTheThreeItemMenu) {
  delegate.applicationDidFinishLaunching();

  EXPECT_EQ(fakes.statusBar.itemsMade, 1);
  EXPECT_EQ(fakes.statusBar.button.image, "icon");
  ASSERT_TRUE(fakes.statusBar.menu.has_value());
  EXPECT_EQ(fakes.statusBar.menu->title, "Kelvoran App");
  ASSERT_EQ(fakes.statusBar.menu->items.size(), 3u);
  const char* titles[] = {"アバウト", "KELVORANページへ", "終了"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(titles[i]);
    EXPECT_EQ(fakes.statusBar.menu->items[i].title, titles[i]);
    EXPECT_EQ(fakes.statusBar.menu->items[i].keyEquivalent, "");
    EXPECT_TRUE(fakes.statusBar.menu->items[i].action);
  }
}

TEST_F(LaunchSequenceTest, MenuItemsReachTheirCommands) {
  delegate.applicationDidFinishLaunching();
  // A reference into the fake's menu, so it holds only as long as no other menu is put in its
  // place.
  const auto& items = fakes.statusBar.menu->items;

  items[0].action();
  ASSERT_EQ(fakes.alerts.shown.size(), 1u);
  EXPECT_EQ(fakes.alerts.shown[0].messageText, "KELVORAN 自動打刻アプリ For OSX");

  items[1].action();
  EXPECT_EQ(fakes.urlOpener.opened, std::vector<std::string>{"https://attendance.test:8443"});

  // Drops the launch's own lines, so that the first entry read below is the one quit() wrote.
  logs.clear();
  items[2].action();
  ASSERT_FALSE(logged().empty());
  EXPECT_EQ(logged()[0], "Call quit, so manually terminated  at quit()");
}

TEST_F(LaunchSequenceTest, StatusItemWithoutButtonGetsNoImageAndTheSequenceGoesOn) {
  // A missing button must cost only the image: the menu is still set and the base URL still
  // printed.
  fakes.statusBar.withButton = false;
  delegate.applicationDidFinishLaunching();

  EXPECT_FALSE(fakes.statusBar.button.image.has_value());
  EXPECT_TRUE(fakes.statusBar.menu.has_value());
  EXPECT_EQ(fakes.standardOutput.lines.size(), 1u);
}

// The late start is a step of its own: once, after the status item and its menu are up, and
// before any observer registers or anything is stamped, whichever way the launch then goes.
struct LateStartRow {
  const char* name;
  bool withButton;
  bool serialNumberReadable;
  friend void PrintTo(const LateStartRow& row, std::ostream* out) { *out << row.name; }
};

using LateStartTest = DelegateRowsTest<LateStartRow>;

TEST_P(LateStartTest, ComesAfterTheTrayItemAndBeforeTheObservers) {
  const LateStartRow& row = GetParam();
  fakes.statusBar.withButton = row.withButton;
  if (!row.serialNumberReadable) {
    fakes.serialNumberSource.value = std::nullopt;
  }
  struct {
    bool menuUp = false;
    std::size_t lockObservers = 0;
    std::size_t powerOffObservers = 0;
    std::size_t requests = 0;
    std::size_t alerts = 0;
  } atStart;
  fakes.lateStart.whenStarted = [&] {
    atStart.menuUp = fakes.statusBar.menu.has_value() && fakes.statusBar.itemsMade == 1;
    atStart.lockObservers = fakes.notificationCenter.registered.size();
    atStart.powerOffObservers = fakes.workspace.observers.size();
    atStart.requests = fakes.session.requestCount();
    atStart.alerts = fakes.alerts.shown.size();
  };

  delegate.applicationDidFinishLaunching();

  EXPECT_EQ(fakes.lateStart.starts, 1);
  EXPECT_TRUE(atStart.menuUp) << "the tray item comes first";
  EXPECT_EQ(atStart.lockObservers, 0u);
  EXPECT_EQ(atStart.powerOffObservers, 0u);
  EXPECT_EQ(atStart.requests, 0u);
  EXPECT_EQ(atStart.alerts, 0u);
  // The observers did register, after it.
  EXPECT_EQ(fakes.notificationCenter.registered,
            (std::vector<std::string>{"com.apple.screenIsLocked", "com.apple.screenIsUnlocked"}));
  EXPECT_EQ(fakes.workspace.observers.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LateStartTest,
                         ::testing::Values(LateStartRow{"serial number read", true, true},
                                           LateStartRow{"serial number unreadable", true, false},
                                           LateStartRow{"item without a button", false, true}),
                         RowName());

// One system version and zone with the two log lines expected for them. PrintTo makes a failure
// show the row's name instead of its raw bytes.
struct EnvironmentRow {
  const char* name;
  OperatingSystemVersion version;
  const char* tz;  // the one setting the zone line follows: the clock stands in January
  const char* osLine;
  const char* zoneLine;
  friend void PrintTo(const EnvironmentRow& row, std::ostream* out) { *out << row.name; }
};

using EnvironmentLinesTest = DelegateRowsTest<EnvironmentRow>;

TEST_P(EnvironmentLinesTest, FollowTheSystemFacts) {
  const EnvironmentRow& row = GetParam();
  // Must come before the launch, which logs the zone; the old TZ returns when the test ends.
  ScopedEnvironment tz("TZ", row.tz);
  fakes.systemInfo.version = row.version;

  delegate.applicationDidFinishLaunching();

  const std::vector<std::string> entries = logged();
  ASSERT_GE(entries.size(), 4u);
  // Entries 1 and 3 are the system and zone lines; entry 2, the application version, does not
  // depend on the row.
  EXPECT_EQ(entries[1], std::string(row.osLine) + "  at applicationDidFinishLaunching(_:)");
  EXPECT_EQ(entries[3], std::string(row.zoneLine) + "  at applicationDidFinishLaunching(_:)");
}

// The rows cover the cases that differ: a patch level of zero is still printed, Sydney has
// daylight saving in January while New York does not, and a TZ given as a colon and a path is cut
// down to the zone's name.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnvironmentLinesTest,
    ::testing::Values(EnvironmentRow{"zero patch level",
                                     {13, 0, 0},
                                     "Asia/Tokyo",
                                     "MacOS: 13.0.0",
                                     "TimeZone: Asia/Tokyo / IsDaylightSaving: false"},
                      EnvironmentRow{"daylight saving",
                                     {6, 12, 9},
                                     "Australia/Sydney",
                                     "MacOS: 6.12.9",
                                     "TimeZone: Australia/Sydney / IsDaylightSaving: true"},
                      EnvironmentRow{"zone from a zoneinfo path",
                                     {6, 1, 0},
                                     ":/usr/share/zoneinfo/America/New_York",
                                     "MacOS: 6.1.0",
                                     "TimeZone: America/New_York / IsDaylightSaving: false"}),
    RowName());

TEST_F(LaunchSequenceTest, SwitchesStartAtLoginOnAtEveryLaunch) {
  fakes.loginItem.enabled = false;  // switched off by hand during the last run
  delegate.applicationDidFinishLaunching();

  EXPECT_TRUE(fakes.loginItem.enabled);
  EXPECT_TRUE(delegate.launchAtLogin);
  EXPECT_TRUE(fakes.alerts.shown.empty());
}

// The steps add up to 299, 300, 600 and 899 seconds, so each check sits on or just before a
// multiple of 300: no beat, one, two, and still two because the third is due at 900.
TEST_F(LaunchSequenceTest, HeartbeatLogsEveryThreeHundredSeconds) {
  delegate.applicationDidFinishLaunching();
  const std::string heartbeat = "operation check...  at applicationDidFinishLaunching(_:)";

  fakes.timers.advance(std::chrono::seconds(299));
  EXPECT_EQ(count(logged(), heartbeat), 0);
  fakes.timers.advance(std::chrono::seconds(1));
  EXPECT_EQ(count(logged(), heartbeat), 1);
  fakes.timers.advance(std::chrono::seconds(300));
  EXPECT_EQ(count(logged(), heartbeat), 2);
  fakes.timers.advance(std::chrono::seconds(299));
  EXPECT_EQ(count(logged(), heartbeat), 2);
}

TEST_F(LaunchSequenceTest, WithoutSerialNumberShowsTheErrorDialogAndEndsAfterIt) {
  fakes.serialNumberSource.value = std::nullopt;
  // Both flags start at the value that fails the checks below, so a dialog that is never shown
  // cannot pass unnoticed.
  bool menuUpDuringDialog = false;
  bool errorLineBeforeDialogClosed = true;
  // Runs while the dialog is up, the only moment at which the order of menu, dialog and error line
  // can be observed.
  fakes.alerts.whileShown = [&](const Alert&) {
    menuUpDuringDialog =
        fakes.statusBar.menu.has_value() && fakes.statusBar.menu->items.size() == 3;
    errorLineBeforeDialogClosed =
        count(logged(),
              "showErrorAndQuit: PCのシリアル番号が取得できませんでした  at showErrorAndQuit(_:)") >
        0;
  };

  delegate.applicationDidFinishLaunching();

  EXPECT_TRUE(menuUpDuringDialog);
  // The error line is written only after the dialog has been closed, though it is in the log by
  // the time the launch returns.
  EXPECT_FALSE(errorLineBeforeDialogClosed);
  ASSERT_EQ(fakes.alerts.shown.size(), 1u);
  EXPECT_EQ(fakes.alerts.shown[0].messageText, "エラー");
  EXPECT_EQ(fakes.alerts.shown[0].informativeText, "PCのシリアル番号が取得できませんでした");
  EXPECT_EQ(fakes.alerts.shown[0].style, AlertStyle::warning);

  const std::vector<std::string> entries = logged();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], "自動起動の設定：true  at automaticLaunch(manualSetting:)");
  EXPECT_EQ(entries[1],
            "showErrorAndQuit: PCのシリアル番号が取得できませんでした  at showErrorAndQuit(_:)");
  // Shows that termination was requested right after the error, with the lock not set.
  EXPECT_EQ(entries[2],
            "applicationShouldTerminate.lockTerminate: false  at applicationShouldTerminate(_:)");
  // rfind() with position 0 matches only at the start of the entry, so this asserts that no
  // environment line was logged at all.
  for (const std::string& entry : entries) {
    EXPECT_EQ(entry.rfind("MacOS: ", 0), std::string::npos) << entry;
    EXPECT_EQ(entry.rfind("Version: ", 0), std::string::npos) << entry;
    EXPECT_EQ(entry.rfind("TimeZone: ", 0), std::string::npos) << entry;
  }
  EXPECT_TRUE(fakes.standardOutput.lines.empty());
  EXPECT_EQ(delegate.timer, nullptr);
  EXPECT_EQ(fakes.timers.activeTimers(), 0u);
  EXPECT_FALSE(delegate.seirialNumber.has_value());
  EXPECT_EQ(fakes.session.requestCount(), 0u);

  // The held termination completes without a request: its end-of-work entry stays for later.
  EXPECT_FALSE(fakes.application.ended());
  // The end is queued, not immediate: the application is still running before this call and has
  // ended exactly once after it.
  fakes.mainQueue.drain();
  EXPECT_EQ(fakes.application.endCount, 1);
  EXPECT_EQ(fakes.defaults.contents().count(kLeavingKey), 1u);
  EXPECT_EQ(fakes.session.requestCount(), 0u);
  // A supervisor sees the failure in the exit status.
  EXPECT_EQ(delegate.exitStatus(), 1);
}

// The counterpart to the status 1 above: an ordinary quit after a successful launch, drained in
// the same way, must report success.
TEST_F(LaunchSequenceTest, ALaunchWithASerialNumberEndsWithStatusZero) {
  delegate.applicationDidFinishLaunching();
  delegate.quit();
  fakes.mainQueue.drain();
  EXPECT_EQ(delegate.exitStatus(), 0);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
