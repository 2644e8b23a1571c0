/*
 * Drives an AppDelegate through its stamp triggers, both direct calls and posted system
 * notifications, and observes the effects in fakes: requests in the session, pending entries in
 * the defaults, alerts and log lines. Nothing proceeds by itself: a test fires the trigger,
 * answers the request, then drains the main queue, and the checks between these steps pin down
 * what happens at which stage. Two tables run the same checks over several triggers, while the
 * notification tests start from a delegate that has already launched.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

class StampTriggersTest : public DelegateTest {
 protected:
  // These tests call the triggers without going through applicationDidFinishLaunching, so the
  // serial number a stamp needs before it is sent has to be supplied here.
  StampTriggersTest() { giveSerialNumber(); }
};

TEST_F(StampTriggersTest, ManualStampsNeverMerge) {
  delegate.arriveNow();
  // The second stamp gets a later time than the first. Neither request is answered, so both
  // entries are still in the defaults at the end.
  fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
  delegate.arriveNow();
  EXPECT_EQ(fakes.session.requestCount(), 2u);
  EXPECT_EQ(fakes.defaults.contents().size(), 2u);
}

struct TriggerRow {
  const char* name;
  std::function<void(AppDelegate&)> trigger;
  std::string line;
  const char* path;
  bool locks;
  // GoogleTest finds this friend by argument-dependent lookup and prints the row's name where it
  // would otherwise dump the bytes of the struct.
  friend void PrintTo(const TriggerRow& row, std::ostream* out) { *out << row.name; }
};

using EachTriggerTest = DelegateRowsTest<TriggerRow>;

TEST_P(EachTriggerTest, LogsThenStampsItsKind) {
  const TriggerRow& row = GetParam();
  giveSerialNumber();

  row.trigger(delegate);

  const std::vector<std::string> entries = logged();
  // Stops the test before entries[0] and entries[1] are read from a log that is too short.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0], row.line);
  // rfind with position 0 can match only at the start, so this is a prefix test. The colon
  // matters: "Call arriveNow" is a trigger's own line and does not match "Call: ".
  EXPECT_EQ(entries[1].rfind("Call: ", 0), 0u) << "the stamp operation follows the trigger's line";
  ASSERT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_NE(fakes.session.request(0).url.find(row.path), std::string::npos);
  EXPECT_EQ(delegate.lockTerminate, row.locks);
}

// powerOff and leaveNow send to the same path, so their rows differ in the log line and in locks:
// only powerOff is expected to set lockTerminate.
INSTANTIATE_TEST_SUITE_P(
    Rows, EachTriggerTest,
    ::testing::Values(TriggerRow{"powerOff", [](AppDelegate& d) { d.powerOff(); },
                                 "powerOff  at powerOff()", "stamp/leaving", true},
                      TriggerRow{"arriveNow", [](AppDelegate& d) { d.arriveNow(); },
                                 "Call arriveNow  at arriveNow()", "stamp/arrival", false},
                      TriggerRow{"leaveNow", [](AppDelegate& d) { d.leaveNow(); },
                                 "Call leaveNow  at leaveNow()", "stamp/leaving", false}),
    RowName());

struct ManualStampRow {
  const char* name;
  std::function<void(AppDelegate&)> trigger;
  // Runs after the trigger, since there must be a request in the session to answer.
  std::function<void(FakeUrlSession&)> answer;
  bool alert;
  friend void PrintTo(const ManualStampRow& row, std::ostream* out) { *out << row.name; }
};

using ManualStampTest = DelegateRowsTest<ManualStampRow>;

TEST_P(ManualStampTest, ConfirmsWithTheStampedAlertOnlyWhenConfirmed) {
  const ManualStampRow& row = GetParam();
  giveSerialNumber();

  row.trigger(delegate);
  row.answer(fakes.session);
  EXPECT_TRUE(fakes.alerts.shown.empty()) << "the alert waits for the main queue";
  fakes.mainQueue.drain();

  ASSERT_EQ(fakes.alerts.shown.size(), row.alert ? 1u : 0u);
  if (row.alert) {
    EXPECT_EQ(fakes.alerts.shown[0].informativeText, "打刻しました");
  }
}

// Both 200 and 201 count as confirmation, while a 500 and a transport error leave the user without
// an alert.
INSTANTIATE_TEST_SUITE_P(
    Rows, ManualStampTest,
    ::testing::Values(ManualStampRow{"arriveNow confirmed", [](AppDelegate& d) { d.arriveNow(); },
                                     [](FakeUrlSession& s) { s.answerStatus(200, "ok"); }, true},
                      ManualStampRow{"arriveNow unreachable", [](AppDelegate& d) { d.arriveNow(); },
                                     [](FakeUrlSession& s) { s.answerTransportError(); }, false},
                      ManualStampRow{"leaveNow confirmed", [](AppDelegate& d) { d.leaveNow(); },
                                     [](FakeUrlSession& s) { s.answerStatus(201, "ok"); }, true},
                      ManualStampRow{"leaveNow refused", [](AppDelegate& d) { d.leaveNow(); },
                                     [](FakeUrlSession& s) { s.answerStatus(500, ""); }, false}),
    RowName());

// Follows one stamp through failure and retry. The empty key creates the entry under kLeavingKey,
// and the 500 leaves the handler uncalled. Passing kLeavingKey sends the stamp a second time;
// after the 200 the handler still waits for the drain, then runs once, and the entry is gone.
TEST_F(StampTriggersTest, LeaveWithUnSentKeyCallsItsHandlerOnlyAfterConfirmation) {
  int handled = 0;
  delegate.leaveWithUnSentKey("", [&handled] { ++handled; });
  ASSERT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_EQ(fakes.defaults.contents().count(kLeavingKey), 1u) << "an empty key makes a new entry";
  EXPECT_EQ(logged().front(), "Call: 終了時の打刻 param -> []  at leave(unSentKey:completion:)");

  fakes.session.answerStatus(500, "");
  fakes.mainQueue.drain();
  EXPECT_EQ(handled, 0);

  delegate.leaveWithUnSentKey(kLeavingKey, [&handled] { ++handled; });
  ASSERT_EQ(fakes.session.requestCount(), 2u);
  EXPECT_EQ(fakes.session.request(1).url, fakes.session.request(0).url) << "the same stamp again";
  fakes.session.answerStatus(200, "ok");
  EXPECT_EQ(handled, 0);
  fakes.mainQueue.drain();
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(fakes.defaults.contents().empty());
}

class ScreenNotificationsTest : public DelegateTest {
 protected:
  ScreenNotificationsTest() {
    delegate.applicationDidFinishLaunching();
    // Settling the launch stamp and clearing the log lets each test begin with no pending entry
    // and find its own first line at logged().front(). The session keeps its request, so counts
    // for stamp/arrival start at 1, not 0.
    fakes.session.answerAllWithStatus(200, "ok");  // the launch's own stamp
    fakes.mainQueue.drain();
    logs.clear();
  }

  std::size_t requestsTo(const std::string& path) const {
    std::size_t matching = 0;
    for (std::size_t i = 0; i < fakes.session.requestCount(); ++i) {
      // The comparison adds 1 for a match and 0 otherwise. The total covers the whole session,
      // launch included.
      matching += fakes.session.request(i).url.find(path) != std::string::npos;
    }
    return matching;
  }
};

TEST_F(ScreenNotificationsTest, ObserversAreRegisteredPowerOffFirstThenLockThenUnlock) {
  EXPECT_EQ(fakes.workspace.observers.size(), 1u);
  // Vector equality also checks the order and that nothing else is registered here. The power-off
  // observer is in the workspace's separate list.
  EXPECT_EQ(fakes.notificationCenter.registered,
            (std::vector<std::string>{"com.apple.screenIsLocked", "com.apple.screenIsUnlocked"}));
}

TEST_F(ScreenNotificationsTest, LockSendsOneEndOfWorkStampAndUnlockOneStartOfWork) {
  fakes.notificationCenter.post("com.apple.screenIsLocked");
  EXPECT_EQ(requestsTo("stamp/leaving"), 0u) << "the reaction runs on the main queue";
  fakes.mainQueue.drain();
  EXPECT_EQ(requestsTo("stamp/leaving"), 1u);
  EXPECT_EQ(logged().front(), "com.apple.screenIsLocked  at applicationDidFinishLaunching(_:)");
  EXPECT_EQ(logged()[1], "Call: 終了時の打刻 param -> []  at leave(unSentKey:completion:)");
  EXPECT_FALSE(delegate.lockTerminate) << "a screen lock never ends the agent";

  logs.clear();
  fakes.clock.set(fakes.clock.now() + std::chrono::minutes(5));
  fakes.notificationCenter.post("com.apple.screenIsUnlocked");
  fakes.mainQueue.drain();
  EXPECT_EQ(requestsTo("stamp/arrival"), 2u) << "the launch's and the unlock's";
  EXPECT_EQ(logged().front(), "com.apple.screenIsUnlocked  at applicationDidFinishLaunching(_:)");

  // The lock's and the unlock's requests have both been left open until now. Confirming them
  // clears their entries, and the confirmed leaving stamp does not end the application because
  // lockTerminate is false.
  fakes.session.answerAllWithStatus(200, "ok");
  fakes.mainQueue.drain();
  EXPECT_FALSE(fakes.application.ended());
  EXPECT_TRUE(fakes.defaults.contents().empty());
}

TEST_F(ScreenNotificationsTest, TwoUnlocksInARowSendTwoStamps) {
  fakes.notificationCenter.post("com.apple.screenIsUnlocked");
  fakes.mainQueue.drain();
  fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
  fakes.notificationCenter.post("com.apple.screenIsUnlocked");
  fakes.mainQueue.drain();

  // One arrival from the launch plus one for each unlock: no lock in between is required for the
  // second to count.
  EXPECT_EQ(requestsTo("stamp/arrival"), 3u);
  EXPECT_EQ(count(logged(), "com.apple.screenIsUnlocked  at applicationDidFinishLaunching(_:)"), 2);
}

TEST_F(ScreenNotificationsTest, PowerOffNoticeSetsTheFlagBeforeItsStamp) {
  fakes.workspace.postPowerOff();
  EXPECT_TRUE(delegate.lockTerminate);
  // Unlike the screen lock, the power-off notice needs no drain: its request is already in the
  // session when postPowerOff returns.
  EXPECT_EQ(requestsTo("stamp/leaving"), 1u);
  EXPECT_EQ(logged().front(), "powerOff  at powerOff()");
}

using ObserversWithoutSerialTest = DelegateTest;

TEST_F(ObserversWithoutSerialTest, AreInPlaceWhileTheErrorDialogIsUp) {
  fakes.serialNumberSource.value = std::nullopt;
  // Must be set before the launch call, because the dialog opens inside it. The lock posted from
  // here shows that the observers are registered before the error is reported.
  fakes.alerts.whileShown = [this](const Alert&) {
    fakes.notificationCenter.post("com.apple.screenIsLocked");
    fakes.mainQueue.drain();  // the modal loop serves the main queue
  };
  delegate.applicationDidFinishLaunching();

  EXPECT_EQ(count(logged(), "com.apple.screenIsLocked  at applicationDidFinishLaunching(_:)"), 1);
  // The lock's stamp during the dialog, and the termination's after it: neither goes out.
  EXPECT_EQ(count(logged(), std::string("No serial number, so the stamp was not sent: [") +
                                kLeavingKey + "]  at leave(unSentKey:completion:)"),
            2);
  // The lock's line comes first because showErrorAndQuit writes its own line only after the
  // dialog's callback has run.
  EXPECT_LT(
      indexOf(logged(), "com.apple.screenIsLocked  at applicationDidFinishLaunching(_:)"),
      indexOf(logged(),
              "showErrorAndQuit: PCのシリアル番号が取得できませんでした  at showErrorAndQuit(_:)"));
  EXPECT_EQ(fakes.session.requestCount(), 0u);
  // Without a serial number the stamp is still recorded. The clock never moves in this test, and
  // both attempts log the same key, so one entry stands for the two.
  EXPECT_EQ(fakes.defaults.contents().count(kLeavingKey), 1u);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
