/*
 * Exercises the delegate's menu actions against fake platform services. A test sets the state of a
 * fake, calls the action straight on the delegate, and then reads back what the fakes collected:
 * alerts, log lines, login item settings, opened URLs or application events. Alert fields are
 * optional, so the tests tell a field left unset from one given a text. The tests that end in a
 * termination request first call recordTerminationCallsOnly(), so that the request is noted and
 * nothing further runs.
 */
#include <gtest/gtest.h>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

using MenuCommandsTest = DelegateTest;

// The two bundle values are joined with a dot, so "2.1" and "7" read "version 2.1.7". The alert
// leaves its style unset, and the action writes no log line.
TEST_F(MenuCommandsTest, AboutShowsTheProductNameAndVersionText) {
  fakes.bundleInfo.values = {{"CFBundleShortVersionString", "2.1"}, {"CFBundleVersion", "7"}};
  delegate.about();

  ASSERT_EQ(fakes.alerts.shown.size(), 1u);
  EXPECT_EQ(fakes.alerts.shown[0].messageText, "KELVORAN 自動打刻アプリ For OSX");
  EXPECT_EQ(fakes.alerts.shown[0].informativeText, "version 2.1.7");
  EXPECT_FALSE(fakes.alerts.shown[0].style.has_value());
  EXPECT_TRUE(logged().empty());
}

// One missing key makes the whole text "unknown"; the value that is present is not shown alone.
TEST_F(MenuCommandsTest, VersionTextNeedsBothKeys) {
  struct Row {
    const char* name;
    std::map<std::string, std::string, std::less<>> values;
    const char* expected;
  };
  const Row rows[] = {
      {"both", {{"CFBundleShortVersionString", "1.2.0"}, {"CFBundleVersion", "5"}}, "1.2.0.5"},
      {"no build", {{"CFBundleShortVersionString", "1.2.0"}}, "unknown"},
      {"no short version", {{"CFBundleVersion", "5"}}, "unknown"},
      {"none", {}, "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes.bundleInfo.values = row.values;
    EXPECT_EQ(delegate.versionText(), row.expected);
  }
}

// The login item starts enabled, so the first call turns it off and the second turns it on again.
// The delegate's own field has to follow the item after each call.
TEST_F(MenuCommandsTest, ManualAutomaticLaunchTogglesAndConfirmsWithAnInformationalDialog) {
  fakes.loginItem.enabled = true;

  delegate.automaticLaunchManual();
  EXPECT_FALSE(fakes.loginItem.enabled);
  EXPECT_FALSE(delegate.launchAtLogin);

  delegate.automaticLaunchManual();
  EXPECT_TRUE(fakes.loginItem.enabled);
  EXPECT_TRUE(delegate.launchAtLogin);

  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "自動起動の設定：false  at automaticLaunch(manualSetting:)",
                          "自動起動の設定：true  at automaticLaunch(manualSetting:)",
                      }));
  ASSERT_EQ(fakes.alerts.shown.size(), 2u);
  // The dialogs carry the same texts as the log lines, without the operation suffix, and in the
  // order of the two calls.
  const char* expected[] = {"自動起動の設定：false", "自動起動の設定：true"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_FALSE(fakes.alerts.shown[i].messageText.has_value());
    EXPECT_EQ(fakes.alerts.shown[i].informativeText, expected[i]);
    EXPECT_EQ(fakes.alerts.shown[i].style, AlertStyle::informational);
  }
}

// The argument says whether the user asked by hand, not which state is wanted: with false the item
// still goes from off to on, and no dialog appears.
TEST_F(MenuCommandsTest, AutomaticLaunchWithManualSettingFalseAppliesTheFieldWithoutDialog) {
  fakes.loginItem.enabled = false;
  delegate.automaticLaunchWithManualSetting(false);

  EXPECT_TRUE(fakes.loginItem.enabled);
  EXPECT_EQ(logged(),
            std::vector<std::string>{"自動起動の設定：true  at automaticLaunch(manualSetting:)"});
  EXPECT_TRUE(fakes.alerts.shown.empty());
}

// The stuck item receives the request for true but stays off. The field and the log line therefore
// have to come from reading the item back, not from the value that was sent.
TEST_F(MenuCommandsTest, AutomaticLaunchReportsTheStateInForceNotTheOneAsked) {
  fakes.loginItem.enabled = false;
  fakes.loginItem.stuck = true;
  delegate.automaticLaunch(false);

  EXPECT_EQ(fakes.loginItem.sets, std::vector<bool>{true});
  EXPECT_FALSE(delegate.launchAtLogin);
  EXPECT_EQ(logged(),
            std::vector<std::string>{"自動起動の設定：false  at automaticLaunch(manualSetting:)"});
}

TEST_F(MenuCommandsTest, ToSiteOpensTheServiceSiteOnlyWhenItFormsAUrl) {
  struct Row {
    const char* name;
    const char* host;
    std::vector<std::string> opened;
  };
  const Row rows[] = {
      {"host and port", "attendance.test:8443", {"https://attendance.test:8443"}},
      {"plain host", "timestamp.kelvoran.example", {"https://timestamp.kelvoran.example"}},
      {"space in host", "bad host", {}},
      {"control character", "bad\nhost", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so an earlier row's URL would otherwise count for this one.
    fakes.urlOpener.opened.clear();
    fakes.settings.host = row.host;
    delegate.toSite();
    EXPECT_EQ(fakes.urlOpener.opened, row.opened);
  }
  EXPECT_TRUE(logged().empty());
}

TEST_F(MenuCommandsTest, QuitLogsAndAsksTheApplicationToTerminate) {
  recordTerminationCallsOnly();  // the protocol that follows is not under test here
  delegate.quit();
  EXPECT_EQ(logged(), std::vector<std::string>{"Call quit, so manually terminated  at quit()"});
  EXPECT_EQ(fakes.application.events, std::vector<std::string>{"terminate"});
}

TEST_F(MenuCommandsTest, ShowErrorAndQuitLogsAfterTheDialogAndRequestsTerminationLast) {
  recordTerminationCallsOnly();
  std::vector<std::string> seen;
  // Runs while the dialog is up and notes the counts at that moment. Both are zero, which proves
  // that the log line and the terminate request come after the dialog; checks made after the call
  // could not show that.
  fakes.alerts.whileShown = [&](const Alert&) {
    seen.push_back("dialog, log lines: " + std::to_string(logged().size()));
    seen.push_back("terminate requested: " + std::to_string(fakes.application.events.size()));
  };
  delegate.showErrorAndQuit("メッセージ");

  EXPECT_EQ(seen, (std::vector<std::string>{"dialog, log lines: 0", "terminate requested: 0"}));
  EXPECT_EQ(logged(),
            std::vector<std::string>{"showErrorAndQuit: メッセージ  at showErrorAndQuit(_:)"});
  EXPECT_EQ(fakes.application.events, std::vector<std::string>{"terminate"});
  ASSERT_EQ(fakes.alerts.shown.size(), 1u);
  EXPECT_EQ(fakes.alerts.shown[0].messageText, "エラー");
  EXPECT_EQ(fakes.alerts.shown[0].informativeText, "メッセージ");
  EXPECT_EQ(fakes.alerts.shown[0].style, AlertStyle::warning);
}

TEST_F(MenuCommandsTest, StampedAlertSetsOnlyTheInformativeText) {
  delegate.showStampedAlert();
  ASSERT_EQ(fakes.alerts.shown.size(), 1u);
  EXPECT_FALSE(fakes.alerts.shown[0].messageText.has_value());
  EXPECT_EQ(fakes.alerts.shown[0].informativeText, "打刻しました");
  EXPECT_EQ(fakes.alerts.shown[0].style, AlertStyle::informational);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
