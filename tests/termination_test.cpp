/*
 * Tests how the delegate leaves: a first request to terminate is put off while an end-of-work
 * stamp is sent, and a later request or the stamp's answer ends the process. Control runs from the
 * fake application into the delegate, out through the fake session, and back through the main
 * queue, where the step that follows an answer waits until a test drains it. The delegate's
 * lockTerminate flag separates the running state from the held one and decides how a request is
 * answered. Single tests pin the log order and the time bound, and two tables of rows cover the
 * bound's cases and the state changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/termination_controller.h"
#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// Gives the delegate a serial number before each TEST_F body. The row suites derive from another
// fixture, so their bodies call giveSerialNumber() themselves.
class TerminationTest : public DelegateTest {
 protected:
  TerminationTest() { giveSerialNumber(); }
};

// The end of the session (a signal, a shutdown notice) bounds the wait for the end-of-work answer:
// the bound's request is granted at once, as every request after the first is, and the entry of
// the unanswered stamp stays for resending.
struct SessionEndRow {
  const char* name;
  // What the session's end does to the delegate: a termination request, or the power-off notice.
  std::function<void(AppDelegate&, FakeApplication&)> end;
  // Steps after the notice, before time runs out: more notices, an answer, a cancellation.
  std::function<void(SessionEndBound&, FakePlatform&)> meanwhile;
  // Time that passes after `meanwhile`, added to whatever `meanwhile` has already advanced: a row
  // that advances 3 s there and waits 1 s ends 4 s after the first notice.
  std::chrono::milliseconds waited;
  bool ended;
  // True when the stamp's entry must still be stored at the end. In these rows only a confirmed
  // answer removes it; running out of time does not.
  bool entryKept;
  friend void PrintTo(const SessionEndRow& row, std::ostream* out) { *out << row.name; }
};

using SessionEndBoundTest = DelegateRowsTest<SessionEndRow>;

// Each row makes one stamp, starts the bound, lets something happen within it and then lets time
// pass.
TEST_P(SessionEndBoundTest, EndsTheProcessAtTheBoundWithTheEntryKept) {
  const SessionEndRow& row = GetParam();
  giveSerialNumber();
  // When the bound runs out it asks the application to terminate like any other caller, so the
  // outcome rests on the delegate already being held by then.
  SessionEndBound bound(fakes.timers, [this] { fakes.application.terminate(); });

  row.end(delegate, fakes.application);
  // The session's end comes first, so the stamp is under way and lockTerminate is set before the
  // bound starts to count.
  bound.sessionEnds();
  row.meanwhile(bound, fakes);
  fakes.timers.advance(row.waited);
  // An answer only queues its termination step. In the row confirmed before the bound, the step is
  // still queued while the time passes, so the bound's request and the step both lead to an end,
  // and endCount must still be 1.
  fakes.mainQueue.drain();

  EXPECT_EQ(fakes.application.endCount, row.ended ? 1 : 0);
  EXPECT_EQ(fakes.defaults.contents().size(), row.entryKept ? 1u : 0u);
  EXPECT_EQ(fakes.session.requestCount(), 1u) << "the bound sends no second stamp";
  if (row.ended) {
    // Exactly one grant: after a signal the first request was answered with "later", and after a
    // power-off notice the bound's request is the first one asked.
    EXPECT_EQ(count(logged(), "terminateNow  at applicationShouldTerminate(_:)"), 1);
    EXPECT_EQ(count(logged(), "applicationWillTerminate.quit  at applicationWillTerminate(_:)"), 1);
  }
}

// This request finds lockTerminate false, so it is put off and makes the stamp.
const auto kSignal = [](AppDelegate&, FakeApplication& application) { application.terminate(); };
// The notice stamps and sets lockTerminate without asking the application anything, so the bound's
// own request is granted although no other came before it.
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
                                      // The confirmation removes the entry, which is why this row
                                      // expects an empty store while the process still ends.
                                      fakes.session.answerStatus(200, "ok");
                                    },
                                    kSessionEndBound, true, false},
                      SessionEndRow{"a second notice does not move the bound", kPowerOff,
                                    [](SessionEndBound& bound, FakePlatform& fakes) {
                                      fakes.timers.advance(std::chrono::seconds(3));
                                      // This notice comes 3 s into the bound. If it restarted the
                                      // count, the remaining second would bring it to only 1 s and
                                      // the process would not have ended.
                                      bound.sessionEnds();
                                    },
                                    std::chrono::seconds(1), true, true},
                      SessionEndRow{"cancelled shutdown", kPowerOff,
                                    [](SessionEndBound& bound, FakePlatform&) { bound.cancel(); },
                                    std::chrono::minutes(10), false, true},
                      SessionEndRow{"a notice after a cancel starts a new bound", kPowerOff,
                                    [](SessionEndBound& bound, FakePlatform& fakes) {
                                      // Without the cancel, the first count would run out during
                                      // the 6 s advanced here and the check at the end would fail.
                                      bound.cancel();
                                      fakes.timers.advance(std::chrono::seconds(3));
                                      bound.sessionEnds();
                                      fakes.timers.advance(std::chrono::seconds(3));
                                      // Three seconds after the new notice nothing has ended, and
                                      // one second later the process has. Together these steps
                                      // hold only for a bound above 3 s and at most 4 s, so a
                                      // change of kSessionEndBound beyond that range means
                                      // changing the seconds in these rows.
                                      EXPECT_FALSE(fakes.application.ended());
                                    },
                                    std::chrono::seconds(1), true, true}),
    RowName());

// What still waits for an answer is told when the bound runs out, before its request ends the
// process; a bound that is cancelled or not yet over tells no one.
TEST(SessionEndBound, ItsObserversRunWhenItRunsOutRightBeforeItsRequest) {
  FakeTimerScheduler timers;
  // Declared before the bound because both callbacks hold a reference to it, so it must outlive
  // them.
  std::vector<std::string> calls;
  SessionEndBound bound(timers, [&calls] { calls.push_back("request"); });
  // Registered after the request was given to the constructor, yet it must run first: the order
  // comes from the bound and not from registration.
  bound.addExpiryObserver([&calls] { calls.push_back("observer"); });

  bound.sessionEnds();
  // One millisecond short of the bound, so the next advance lands exactly on it; reaching the
  // bound counts as running out.
  timers.advance(kSessionEndBound - std::chrono::milliseconds(1));
  EXPECT_TRUE(calls.empty());
  timers.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"observer", "request"}));

  calls.clear();
  bound.sessionEnds();
  bound.cancel();
  timers.advance(std::chrono::minutes(10));
  EXPECT_TRUE(calls.empty());
}

TEST_F(TerminationTest, QuitByTheUserLogsTheWholeSequenceInOrder) {
  delegate.quit();
  // The confirmation arrives while the quit is held. Its step stays in the main queue until the
  // drain below, then quits a second time, and that request is granted.
  fakes.session.answerStatus(200, "ok");
  fakes.mainQueue.drain();

  const std::string key = kLeavingKey;
  const std::vector<std::string> entries = logged();
  // Keeps the lines of the three protocol functions in their order. The lines of the stamp itself
  // fall between them and are checked by position further down.
  std::vector<std::string> protocol;
  for (const std::string& entry : entries) {
    if (entry.find("at quit()") != std::string::npos ||
        entry.find("at applicationShouldTerminate(_:)") != std::string::npos ||
        entry.find("at applicationWillTerminate(_:)") != std::string::npos) {
      protocol.push_back(entry);
    }
  }
  // "Call quit" appears three times: the user's quit, the quit of the step after the answer, and
  // the one made from within applicationWillTerminate. The last leads to no further
  // applicationShouldTerminate line, because the application is already ending.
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
  // The key line is written while the request is still being put off, before the test gives the
  // answer, so the status line can only come later.
  EXPECT_GT(indexOf(entries, "httpResponse.statusCode: [200]  at leave(unSentKey:completion:)"),
            keyLine);
  EXPECT_EQ(fakes.application.endCount, 1);
}

TEST_F(TerminationTest, WillTerminateWithoutATerminationUnderWayWritesOneLine) {
  // Called directly, with no request before it, so lockTerminate is false. The delegate then does
  // not quit, and the application sees no event.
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
// Every case starts with a screen-lock end-of-work stamp under way (made at 08:30:00); a held
// state adds the stamp of what holds it (08:30:01), and the event comes a second later.
enum class State { running, heldByRequest, heldByQuit, heldByPowerOff };
// The first three are calls made on the application or the delegate; the rest are answers given
// through the fake session. A held-stamp event needs a held starting state, since only then is
// there a second request to answer.
enum class Event {
  terminationRequest,
  quit,
  powerOff,
  // Termination steps: the answer to an end-of-work stamp.
  screenLockStampRefused,
  heldStampConfirmed,
  heldStampRefused,
  heldStampNotReceived,
};

// Tells which events must be followed by a drain and may log more than protocol lines. It lists
// the events that are not answers, so a newly added event counts as an answer unless it is named
// here.
bool isAnswer(Event event) {
  return event != Event::terminationRequest && event != Event::quit && event != Event::powerOff;
}

// The end-of-work entry of the stamp made `second` seconds after 08:30:00, and its time.
std::string leavingTime(int second) {
  // Appends a single digit, so `second` must lie between 0 and 9: 1 gives 20240115083001, while 10
  // would give one digit too many.
  return "2024011508300" + std::to_string(second);
}
// The stored key is the stamp's label, an underscore and its time, so two end-of-work stamps
// within one second would share a key.
std::string leavingKey(int second) {
  return "終了時の打刻_" + leavingTime(second);
}

// What the protocol logs, at quit(), powerOff(), applicationShouldTerminate(_:) and
// applicationWillTerminate(_:).
const std::string kQuit = "Call quit, so manually terminated  at quit()";
const std::string kPowerOffLine = "powerOff  at powerOff()";
const std::string kAskedWhileRunning =
    "applicationShouldTerminate.lockTerminate: false  at applicationShouldTerminate(_:)";
const std::string kAskedWhileHeld =
    "applicationShouldTerminate.lockTerminate: true  at applicationShouldTerminate(_:)";
const std::string kLater = "terminateLater  at applicationShouldTerminate(_:)";
const std::string kNow = "terminateNow  at applicationShouldTerminate(_:)";
const std::string kWillTerminate =
    "applicationWillTerminate.lockTerminate: [true]  at applicationWillTerminate(_:)";
const std::string kWillQuit = "applicationWillTerminate.quit  at applicationWillTerminate(_:)";
// Logged when a request is put off, naming the entry of the stamp made for it. A power-off stamps
// without being asked, so its rows do not expect this line.
std::string heldKeyLine(int second) {
  return "終了時の打刻: [" + leavingKey(second) + "]  at applicationShouldTerminate(_:)";
}
bool isProtocolLine(const std::string& entry) {
  for (const char* function :
       {"  at quit()", "  at powerOff()", "  at applicationShouldTerminate(_:)",
        "  at applicationWillTerminate(_:)"}) {
    // Matches the end of the entry, where the function name stands after two spaces, so the text
    // of the message itself cannot select a line.
    if (entry.ends_with(function)) {
      return true;
    }
  }
  return false;
}

// A request granted at once. A held request was answered NO while it was asked, so a termination
// step quits: its quit is a request of its own, granted at once.
const std::vector<std::string> kLinesRequestGranted{kAskedWhileHeld, kNow, kWillTerminate,
                                                    kWillQuit, kQuit};
// The same lines as for a granted request, after the line of the quit that made it. These lists
// copy the strings above when they are initialised, in order of definition, so they must stay
// below them.
const std::vector<std::string> kLinesQuitGranted{kQuit,          kAskedWhileHeld, kNow,
                                                 kWillTerminate, kWillQuit,       kQuit};
// The second "terminate" comes from the quit inside applicationWillTerminate. It gets no reply,
// and "ended" follows once.
const std::vector<std::string> kCallsRequestGranted{"terminate", "reply:YES", "terminate", "ended"};
// The leading "reply:YES" is the step's own reply to the application, sent before it quits. It is
// expected after a power-off too, where no request had been put off. It is not an answer of
// applicationShouldTerminate, so `answers` holds one entry while this list shows two replies.
const std::vector<std::string> kCallsStepQuits{"reply:YES", "terminate", "reply:YES", "terminate",
                                               "ended"};

// Forwards the application's calls to the delegate and records its answers.
class AnswerRecorder final : public ApplicationDelegate {
 public:
  // Keeps only a reference, so the delegate must outlive the recorder.
  explicit AnswerRecorder(ApplicationDelegate& delegate) : delegate(delegate) {}
  void applicationDidFinishLaunching() override { delegate.applicationDidFinishLaunching(); }
  TerminateReply applicationShouldTerminate() override {
    answers.push_back(delegate.applicationShouldTerminate());
    // Hands the delegate's answer on unchanged, so the application behaves as it would with the
    // delegate attached directly.
    return answers.back();
  }
  void applicationWillTerminate() override { delegate.applicationWillTerminate(); }

  std::vector<TerminateReply> answers;

 private:
  ApplicationDelegate& delegate;
};

struct StateRow {
  const char* name;
  State from;
  Event event;
  // Stays true once the process has ended as well; only `ended` tells Held from Ending.
  bool lockTerminateAfter;
  bool ended;
  // New end-of-work stamps the event starts, each with an entry of its own.
  std::size_t newLeavingStamps;
  // The end-of-work entries stored afterwards, by their stamp's second past 08:30:00.
  std::set<int> entriesAfter;
  // The delegate's answers to the termination requests of the event, in order.
  std::vector<TerminateReply> answers;
  // What the application is asked in the event, in order (FakeApplication::events).
  std::vector<std::string> applicationCalls;
  // The protocol's lines the event logs, in order. An event that neither stamps nor answers logs
  // nothing else.
  std::vector<std::string> protocol;
  friend void PrintTo(const StateRow& row, std::ostream* out) { *out << row.name; }
};

using TerminationStateTableTest = DelegateRowsTest<StateRow>;

// Brings the delegate into the row's state, forgets what that logged and recorded, fires one
// event, then compares the flag, the calls, the requests, the store and the log.
TEST_P(TerminationStateTableTest, Row) {
  const StateRow& row = GetParam();
  giveSerialNumber();
  AnswerRecorder recorder(delegate);
  // Attached before any request is made, so that the setup's requests pass through the recorder as
  // well.
  fakes.application.attach(recorder);
  // A screen-lock stamp: its answer is the termination step of the "screen-lock stamp" rows.
  delegate.leave("", [] {});
  if (row.from != State::running) {
    // Moves the clock so the holding stamp gets its own key; in the same second it would overwrite
    // the screen-lock entry.
    fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
    switch (row.from) {
      case State::heldByRequest:
        fakes.application.terminate();
        break;
      case State::heldByQuit:
        delegate.quit();
        break;
      case State::heldByPowerOff:
        delegate.powerOff();
        break;
      // Cannot be reached inside this condition; it completes the switch over State.
      case State::running:
        break;
    }
    // Fatal checks, because an event fired from the wrong state would say nothing about the row.
    // Two requests are expected: the screen-lock stamp and the one that holds the state.
    ASSERT_TRUE(delegate.lockTerminate);
    ASSERT_FALSE(fakes.application.ended());
    ASSERT_EQ(fakes.session.requestCount(), 2u);
  }
  // One for a running start and two for a held one. The session's requests are not cleared, so new
  // stamps are counted from here.
  const std::size_t before = fakes.session.requestCount();
  fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
  // The clock has moved once for a running start and twice for a held one, so a stamp made by the
  // event carries 08:30:01 or 08:30:02.
  const int eventSecond = row.from == State::running ? 1 : 2;
  // Drops what the setup logged and recorded. The store is left as it is, so entriesAfter also
  // names the entries made before the event.
  logs.clear();
  fakes.application.events.clear();
  recorder.answers.clear();

  // The stamp that holds the state is the second request.
  constexpr std::size_t kHeldStamp = 1;
  switch (row.event) {
    case Event::terminationRequest:
      fakes.application.terminate();
      break;
    case Event::quit:
      delegate.quit();
      break;
    case Event::powerOff:
      delegate.powerOff();
      break;
    case Event::screenLockStampRefused:
      // Answers the first request, the screen-lock stamp. The same refusal changes nothing while
      // running but ends a held process, because the step looks at the state and not at which
      // stamp was answered.
      fakes.session.answerStatusAt(0, 500, "");
      break;
    case Event::heldStampConfirmed:
      // Removes the entry of second 1 and leaves the unanswered screen-lock entry, so entriesAfter
      // is {0}.
      fakes.session.answerStatusAt(kHeldStamp, 200, "ok");
      break;
    case Event::heldStampRefused:
      // A refusal ends the process just as a confirmation does, but the entry stays, so
      // entriesAfter is {0, 1}.
      fakes.session.answerStatusAt(kHeldStamp, 500, "");
      break;
    case Event::heldStampNotReceived:
      fakes.session.answerTransportErrorAt(kHeldStamp);
      break;
  }
  // Only answers go through the main queue; the other events take full effect before their call
  // returns and are checked without a drain.
  if (isAnswer(row.event)) {
    EXPECT_FALSE(fakes.application.ended()) << "the step waits for the main queue";
    fakes.mainQueue.drain();
  }

  EXPECT_EQ(delegate.lockTerminate, row.lockTerminateAfter);
  EXPECT_EQ(fakes.application.endCount, row.ended ? 1 : 0);
  EXPECT_EQ(recorder.answers, row.answers);
  EXPECT_EQ(fakes.application.events, row.applicationCalls);

  // Fatal, since the loop below reads exactly these new requests.
  ASSERT_EQ(fakes.session.requestCount() - before, row.newLeavingStamps);
  for (std::size_t i = before; i < fakes.session.requestCount(); ++i) {
    EXPECT_EQ(fakes.session.request(i).url,
              std::string(kBaseUrl) + "stamp/leaving?tim=" + leavingTime(eventSecond));
  }
  const std::vector<std::string> entries = logged();
  // Counts the stored entries through the log, because a second entry under the same key would not
  // show in the store's size.
  EXPECT_EQ(count(entries, "Call setUnsent： [leaving]  at setUnsent(stamp:)"),
            static_cast<long>(row.newLeavingStamps))
      << "one entry a stamp: a held request's stamp gets its key and makes no second one";
  // Each expected entry maps a key to its time. For {0, 1, 2}, a power-off during a held request,
  // that makes three entries with times ending in 00, 01 and 02. The whole store is compared, so a
  // leftover entry fails the row as surely as a missing one.
  std::map<std::string, std::optional<std::string>> expectedEntries;
  for (const int second : row.entriesAfter) {
    expectedEntries[leavingKey(second)] = leavingTime(second);
  }
  EXPECT_EQ(fakes.defaults.contents(), expectedEntries);

  std::vector<std::string> protocol;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(protocol), isProtocolLine);
  EXPECT_EQ(protocol, row.protocol);
  // A stamp or an answer logs lines of its own besides the protocol's. With neither, the whole log
  // must equal the row's protocol, so an unexpected extra line is caught.
  if (row.newLeavingStamps == 0 && !isAnswer(row.event)) {
    EXPECT_EQ(entries, row.protocol);
  }
}

// The designated initialisers must follow the order in which StateRow declares its fields, so
// moving a field there means moving it in each row.
INSTANTIATE_TEST_SUITE_P(
    Rows, TerminationStateTableTest,
    ::testing::Values(
        StateRow{.name = "Running, termination request -> Held",
                 .from = State::running,
                 .event = Event::terminationRequest,
                 .lockTerminateAfter = true,
                 .ended = false,
                 .newLeavingStamps = 1,
                 .entriesAfter = {0, 1},
                 .answers = {TerminateReply::later},
                 .applicationCalls = {"terminate", "reply:NO"},
                 .protocol = {kAskedWhileRunning, kLater, heldKeyLine(1)}},
        StateRow{.name = "Running, quit -> Held",
                 .from = State::running,
                 .event = Event::quit,
                 .lockTerminateAfter = true,
                 .ended = false,
                 .newLeavingStamps = 1,
                 .entriesAfter = {0, 1},
                 .answers = {TerminateReply::later},
                 .applicationCalls = {"terminate", "reply:NO"},
                 .protocol = {kQuit, kAskedWhileRunning, kLater, heldKeyLine(1)}},
        StateRow{.name = "Running, power-off -> Held",
                 .from = State::running,
                 .event = Event::powerOff,
                 .lockTerminateAfter = true,
                 .ended = false,
                 .newLeavingStamps = 1,
                 .entriesAfter = {0, 1},
                 .answers = {},
                 .applicationCalls = {},
                 .protocol = {kPowerOffLine}},
        StateRow{.name = "Running, termination step -> Running",
                 .from = State::running,
                 .event = Event::screenLockStampRefused,
                 .lockTerminateAfter = false,
                 .ended = false,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0},
                 .answers = {},
                 .applicationCalls = {},
                 .protocol = {}},
        StateRow{.name = "Held, termination request -> Ending",
                 .from = State::heldByRequest,
                 .event = Event::terminationRequest,
                 .lockTerminateAfter = true,
                 .ended = true,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0, 1},
                 .answers = {TerminateReply::now},
                 .applicationCalls = kCallsRequestGranted,
                 .protocol = kLinesRequestGranted},
        StateRow{
            .name = "Held after power-off, termination request -> Ending, with no second stamp",
            .from = State::heldByPowerOff,
            .event = Event::terminationRequest,
            .lockTerminateAfter = true,
            .ended = true,
            .newLeavingStamps = 0,
            .entriesAfter = {0, 1},
            .answers = {TerminateReply::now},
            .applicationCalls = kCallsRequestGranted,
            .protocol = kLinesRequestGranted},
        StateRow{.name = "Held after quit, quit -> Ending",
                 .from = State::heldByQuit,
                 .event = Event::quit,
                 .lockTerminateAfter = true,
                 .ended = true,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0, 1},
                 .answers = {TerminateReply::now},
                 .applicationCalls = kCallsRequestGranted,
                 .protocol = kLinesQuitGranted},
        StateRow{.name = "Held, power-off -> Held, with one more stamp",
                 .from = State::heldByRequest,
                 .event = Event::powerOff,
                 .lockTerminateAfter = true,
                 .ended = false,
                 .newLeavingStamps = 1,
                 .entriesAfter = {0, 1, 2},
                 .answers = {},
                 .applicationCalls = {},
                 .protocol = {kPowerOffLine}},
        StateRow{.name = "Held, termination step of another end-of-work stamp -> Ending",
                 .from = State::heldByRequest,
                 .event = Event::screenLockStampRefused,
                 .lockTerminateAfter = true,
                 .ended = true,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0, 1},
                 .answers = {TerminateReply::now},
                 .applicationCalls = kCallsStepQuits,
                 .protocol = kLinesQuitGranted},
        StateRow{.name = "Held after quit, its stamp confirmed -> Ending",
                 .from = State::heldByQuit,
                 .event = Event::heldStampConfirmed,
                 .lockTerminateAfter = true,
                 .ended = true,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0},
                 .answers = {TerminateReply::now},
                 .applicationCalls = kCallsStepQuits,
                 .protocol = kLinesQuitGranted},
        StateRow{.name = "Held after quit, its stamp refused -> Ending",
                 .from = State::heldByQuit,
                 .event = Event::heldStampRefused,
                 .lockTerminateAfter = true,
                 .ended = true,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0, 1},
                 .answers = {TerminateReply::now},
                 .applicationCalls = kCallsStepQuits,
                 .protocol = kLinesQuitGranted},
        StateRow{.name = "Held after quit, its stamp not received -> Ending",
                 .from = State::heldByQuit,
                 .event = Event::heldStampNotReceived,
                 .lockTerminateAfter = true,
                 .ended = true,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0, 1},
                 .answers = {TerminateReply::now},
                 .applicationCalls = kCallsStepQuits,
                 .protocol = kLinesQuitGranted},
        // A logout cancelled after its power-off notice: its stamp's answer still ends the agent.
        StateRow{.name = "Held after power-off, its stamp confirmed -> Ending",
                 .from = State::heldByPowerOff,
                 .event = Event::heldStampConfirmed,
                 .lockTerminateAfter = true,
                 .ended = true,
                 .newLeavingStamps = 0,
                 .entriesAfter = {0},
                 .answers = {TerminateReply::now},
                 .applicationCalls = kCallsStepQuits,
                 .protocol = kLinesQuitGranted}),
    RowName());

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
