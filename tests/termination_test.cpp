#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>

#include "platform/termination_controller.h"
#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

class TerminationTest : public DelegateTest {
 protected:
  TerminationTest() { giveSerialNumber(); }

  std::size_t leavingRequests() const {
    std::size_t leaving = 0;
    for (std::size_t i = 0; i < fakes.session.requestCount(); ++i) {
      leaving += fakes.session.request(i).url.find("stamp/leaving") != std::string::npos;
    }
    return leaving;
  }
};

// Running, termination request -> Held.
TEST_F(TerminationTest, TheFirstRequestIsHeldWhileItsEndOfWorkStampGoesOut) {
  EXPECT_EQ(delegate.applicationShouldTerminate(), TerminateReply::later);

  EXPECT_TRUE(delegate.lockTerminate);
  EXPECT_EQ(fakes.defaults.string(kLeavingKey), "20240115083000");
  ASSERT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_EQ(fakes.session.request(0).url,
            std::string(kBaseUrl) + "stamp/leaving?tim=20240115083000");
  EXPECT_EQ(fakes.application.events, std::vector<std::string>{"reply:NO"});
  EXPECT_EQ(count(logged(), "Call setUnsent： [leaving]  at setUnsent(stamp:)"), 1)
      << "the stamp operation gets the key and makes no second entry";
  EXPECT_EQ(fakes.defaults.contents().size(), 1u);
}

// Running, power-off -> Held; Held, termination request -> Ending.
TEST_F(TerminationTest, AfterPowerOffTheRequestIsGrantedAtOnceWithoutASecondStamp) {
  delegate.powerOff();
  EXPECT_TRUE(delegate.lockTerminate);
  EXPECT_EQ(leavingRequests(), 1u);

  logs.clear();
  fakes.application.terminate();

  EXPECT_EQ(leavingRequests(), 1u);
  EXPECT_EQ(fakes.application.endCount, 1);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "applicationShouldTerminate.lockTerminate: true  at applicationShouldTerminate(_:)",
                "terminateNow  at applicationShouldTerminate(_:)",
                "applicationWillTerminate.lockTerminate: [true]  at applicationWillTerminate(_:)",
                "applicationWillTerminate.quit  at applicationWillTerminate(_:)",
                "Call quit, so manually terminated  at quit()",
            }));
}

// Running, termination step -> Running.
TEST_F(TerminationTest, ATerminationStepWhileRunningDoesNothing) {
  delegate.leaveNow();
  fakes.session.answerStatus(500, "");
  fakes.mainQueue.drain();

  EXPECT_FALSE(delegate.lockTerminate);
  EXPECT_TRUE(fakes.application.events.empty());
}

struct HeldAnswerRow {
  const char* name;
  std::function<void(FakeUrlSession&)> answer;
  bool entryKept;
  friend void PrintTo(const HeldAnswerRow& row, std::ostream* out) { *out << row.name; }
};

using HeldRequestTest = DelegateRowsTest<HeldAnswerRow>;

// Held, termination step -> Ending, for every kind of answer.
TEST_P(HeldRequestTest, EndsAfterTheStampsAnswerWhateverItIs) {
  const HeldAnswerRow& row = GetParam();
  giveSerialNumber();

  delegate.quit();
  EXPECT_FALSE(fakes.application.ended());
  row.answer(fakes.session);
  EXPECT_FALSE(fakes.application.ended()) << "the step waits for the main queue";
  fakes.mainQueue.drain();

  EXPECT_EQ(fakes.application.endCount, 1);
  EXPECT_EQ(fakes.defaults.contents().count(kLeavingKey), row.entryKept ? 1u : 0u);
  EXPECT_EQ(fakes.session.requestCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeldRequestTest,
    ::testing::Values(
        HeldAnswerRow{"confirmed", [](FakeUrlSession& s) { s.answerStatus(200, "ok"); }, false},
        HeldAnswerRow{"refused", [](FakeUrlSession& s) { s.answerStatus(500, ""); }, true},
        HeldAnswerRow{"not received", [](FakeUrlSession& s) { s.answerTransportError(); }, true}),
    RowName());

// The end of the session (a signal, a shutdown notice) bounds the wait for the end-of-work answer:
// the bound's request is granted at once, as every request after the first is, and the entry of
// the unanswered stamp stays for resending.
struct SessionEndRow {
  const char* name;
  // What the session's end does to the delegate: a termination request, or the power-off notice.
  std::function<void(AppDelegate&, FakeApplication&)> end;
  // Steps after the notice, before time runs out: more notices, an answer, a cancellation.
  std::function<void(SessionEndBound&, FakePlatform&)> meanwhile;
  std::chrono::milliseconds waited;
  bool ended;
  bool entryKept;
  friend void PrintTo(const SessionEndRow& row, std::ostream* out) { *out << row.name; }
};

using SessionEndBoundTest = DelegateRowsTest<SessionEndRow>;

TEST_P(SessionEndBoundTest, EndsTheProcessAtTheBoundWithTheEntryKept) {
  const SessionEndRow& row = GetParam();
  giveSerialNumber();
  SessionEndBound bound(fakes.timers, [this] { fakes.application.terminate(); });

  row.end(delegate, fakes.application);
  bound.sessionEnds();
  row.meanwhile(bound, fakes);
  fakes.timers.advance(row.waited);
  fakes.mainQueue.drain();

  EXPECT_EQ(fakes.application.endCount, row.ended ? 1 : 0);
  EXPECT_EQ(fakes.defaults.contents().size(), row.entryKept ? 1u : 0u);
  EXPECT_EQ(fakes.session.requestCount(), 1u) << "the bound sends no second stamp";
  if (row.ended) {
    EXPECT_EQ(count(logged(), "terminateNow  at applicationShouldTerminate(_:)"), 1);
    EXPECT_EQ(count(logged(), "applicationWillTerminate.quit  at applicationWillTerminate(_:)"), 1);
  }
}

const auto kSignal = [](AppDelegate&, FakeApplication& application) { application.terminate(); };
const auto kPowerOff = [](AppDelegate& delegate, FakeApplication&) { delegate.powerOff(); };
const auto kNothing = [](SessionEndBound&, FakePlatform&) {};

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionEndBoundTest,
    ::testing::Values(SessionEndRow{"signal, no answer", kSignal, kNothing, kSessionEndBound, true,
                                    true},
                      SessionEndRow{"power-off notice, no answer", kPowerOff, kNothing,
                                    kSessionEndBound, true, true},
                      SessionEndRow{"signal, not yet at the bound", kSignal, kNothing,
                                    kSessionEndBound - std::chrono::milliseconds(1), false, true},
                      SessionEndRow{"signal, confirmed before the bound", kSignal,
                                    [](SessionEndBound&, FakePlatform& fakes) {
                                      fakes.session.answerStatus(200, "ok");
                                    },
                                    kSessionEndBound, true, false},
                      SessionEndRow{"a second notice does not move the bound", kPowerOff,
                                    [](SessionEndBound& bound, FakePlatform& fakes) {
                                      fakes.timers.advance(std::chrono::seconds(3));
                                      bound.sessionEnds();
                                    },
                                    std::chrono::seconds(1), true, true},
                      SessionEndRow{"cancelled shutdown", kPowerOff,
                                    [](SessionEndBound& bound, FakePlatform&) { bound.cancel(); },
                                    std::chrono::minutes(10), false, true},
                      SessionEndRow{"a notice after a cancel starts a new bound", kPowerOff,
                                    [](SessionEndBound& bound, FakePlatform& fakes) {
                                      bound.cancel();
                                      fakes.timers.advance(std::chrono::seconds(3));
                                      bound.sessionEnds();
                                      fakes.timers.advance(std::chrono::seconds(3));
                                      EXPECT_FALSE(fakes.application.ended());
                                    },
                                    std::chrono::seconds(1), true, true}),
    RowName());

// Held, power-off -> Held.
TEST_F(TerminationTest, PowerOffWhileHeldStartsOneMoreStampAndStaysHeld) {
  delegate.applicationShouldTerminate();
  fakes.clock.set(fakes.clock.now() + std::chrono::seconds(5));
  delegate.powerOff();

  EXPECT_EQ(leavingRequests(), 2u);
  EXPECT_TRUE(delegate.lockTerminate);
  EXPECT_FALSE(fakes.application.ended());
}

TEST_F(TerminationTest, QuitByTheUserLogsTheWholeSequenceInOrder) {
  delegate.quit();
  fakes.session.answerStatus(200, "ok");
  fakes.mainQueue.drain();

  const std::string key = kLeavingKey;
  const std::vector<std::string> entries = logged();
  std::vector<std::string> protocol;
  for (const std::string& entry : entries) {
    if (entry.find("at quit()") != std::string::npos ||
        entry.find("at applicationShouldTerminate(_:)") != std::string::npos ||
        entry.find("at applicationWillTerminate(_:)") != std::string::npos) {
      protocol.push_back(entry);
    }
  }
  EXPECT_EQ(
      protocol,
      (std::vector<std::string>{
          "Call quit, so manually terminated  at quit()",
          "applicationShouldTerminate.lockTerminate: false  at applicationShouldTerminate(_:)",
          "terminateLater  at applicationShouldTerminate(_:)",
          "終了時の打刻: [" + key + "]  at applicationShouldTerminate(_:)",
          "Call quit, so manually terminated  at quit()",
          "applicationShouldTerminate.lockTerminate: true  at applicationShouldTerminate(_:)",
          "terminateNow  at applicationShouldTerminate(_:)",
          "applicationWillTerminate.lockTerminate: [true]  at applicationWillTerminate(_:)",
          "applicationWillTerminate.quit  at applicationWillTerminate(_:)",
          "Call quit, so manually terminated  at quit()",
      }));

  // The stamp's own lines stand between "terminateLater" and the key line; its answer after it.
  const long later = indexOf(entries, "terminateLater  at applicationShouldTerminate(_:)");
  const long keyLine =
      indexOf(entries, "終了時の打刻: [" + key + "]  at applicationShouldTerminate(_:)");
  EXPECT_EQ(entries[later + 1], "Call setUnsent： [leaving]  at setUnsent(stamp:)");
  EXPECT_EQ(entries[keyLine - 1], "Complete: 終了時の打刻  at leave(unSentKey:completion:)");
  EXPECT_GT(indexOf(entries, "httpResponse.statusCode: [200]  at leave(unSentKey:completion:)"),
            keyLine);
  EXPECT_EQ(fakes.application.endCount, 1);
}

TEST_F(TerminationTest, QuitTwiceBeforeTheAnswerGrantsTheSecondAtOnce) {
  delegate.quit();
  delegate.quit();

  EXPECT_EQ(fakes.application.endCount, 1);
  EXPECT_EQ(leavingRequests(), 1u);
  EXPECT_EQ(fakes.defaults.contents().count(kLeavingKey), 1u);
}

TEST_F(TerminationTest, ACancelledLogoutStillEndsTheAgentWithThePowerOffStampsAnswer) {
  delegate.powerOff();  // the logout is then cancelled: no termination request follows
  fakes.session.answerStatus(200, "ok");
  EXPECT_FALSE(fakes.application.ended());
  fakes.mainQueue.drain();
  EXPECT_EQ(fakes.application.endCount, 1);
}

TEST_F(TerminationTest, AnyEndOfWorkAnswerEndsTheAgentOnceTerminationIsUnderWay) {
  delegate.leaveNow();  // an end-of-work stamp that is not for the end
  fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
  delegate.applicationShouldTerminate();  // held; its own stamp is the second request
  fakes.session.answerStatus(500, "");    // the first answer, to the other stamp
  fakes.mainQueue.drain();

  EXPECT_EQ(fakes.application.endCount, 1);
  EXPECT_EQ(fakes.defaults.contents().count("終了時の打刻_20240115083001"), 1u)
      << "the termination's own stamp is still unanswered; its entry stays for resending";
}

TEST_F(TerminationTest, WillTerminateWithoutATerminationUnderWayWritesOneLine) {
  delegate.applicationWillTerminate();
  EXPECT_EQ(
      logged(),
      std::vector<std::string>{
          "applicationWillTerminate.lockTerminate: [false]  at applicationWillTerminate(_:)"});
  EXPECT_TRUE(fakes.application.events.empty());
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes

namespace KELVORAN_Timestamp::fakes {
namespace {

// The protocol's state table, one row a case: the state the agent is in, the event, and what must
// follow. Running: lockTerminate false. Held: true, the process runs on. Ending: a request granted.
enum class State { running, held };
enum class Event { terminationRequest, powerOff, terminationStep };

struct StateRow {
  const char* name;
  State from;
  Event event;
  bool lockTerminateAfter;
  bool ended;
  std::size_t newLeavingStamps;
  friend void PrintTo(const StateRow& row, std::ostream* out) { *out << row.name; }
};

using TerminationStateTableTest = DelegateRowsTest<StateRow>;

TEST_P(TerminationStateTableTest, Row) {
  const StateRow& row = GetParam();
  giveSerialNumber();
  // A screen-lock stamp whose answer is the termination step of the "termination step" rows.
  delegate.leave("", [] {});
  if (row.from == State::held) {
    fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
    fakes.application.terminate();
    ASSERT_TRUE(delegate.lockTerminate);
    ASSERT_FALSE(fakes.application.ended());
  }
  const std::size_t before = fakes.session.requestCount();
  fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));

  switch (row.event) {
    case Event::terminationRequest:
      fakes.application.terminate();
      break;
    case Event::powerOff:
      delegate.powerOff();
      break;
    case Event::terminationStep:
      fakes.session.answerStatusAt(0, 500, "");  // the screen-lock stamp's answer
      fakes.mainQueue.drain();
      break;
  }

  EXPECT_EQ(delegate.lockTerminate, row.lockTerminateAfter);
  EXPECT_EQ(fakes.application.endCount, row.ended ? 1 : 0);
  EXPECT_EQ(fakes.session.requestCount() - before, row.newLeavingStamps);
  if (row.ended) {
    const std::vector<std::string> entries = logged();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), "Call quit, so manually terminated  at quit()");
    EXPECT_EQ(count(entries, "applicationWillTerminate.quit  at applicationWillTerminate(_:)"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TerminationStateTableTest,
    ::testing::Values(
        StateRow{"Running, termination request -> Held", State::running, Event::terminationRequest,
                 true, false, 1},
        StateRow{"Running, power-off -> Held", State::running, Event::powerOff, true, false, 1},
        StateRow{"Running, termination step -> Running", State::running, Event::terminationStep,
                 false, false, 0},
        StateRow{"Held, termination request -> Ending", State::held, Event::terminationRequest,
                 true, true, 0},
        StateRow{"Held, termination step -> Ending", State::held, Event::terminationStep, true,
                 true, 0},
        StateRow{"Held, power-off -> Held", State::held, Event::powerOff, true, false, 1}),
    RowName());

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
