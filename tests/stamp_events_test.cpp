// What the stamp operations tell their listeners, in order: a stamp made, its request sent, its
// answer handled, the resending walks started and ended.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/stamp_events.h"
#include "rules/unsent_key.h"
#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

constexpr char kClockTime[] = "20240115083000";  // the fake clock's time
// The time of entries that rows put on the store themselves, earlier than the clock's time so that
// kept and new stamps can be told apart in the event lines.
constexpr char kKept[] = "20240114181500";

// Builds the key with the same function the rules use, so the expected lines follow any change in
// the key's format.
std::string arrivalKey(const std::string& time) {
  return unsentKey(Stamp::arrival, time);
}
std::string leavingKey(const std::string& time) {
  return unsentKey(Stamp::leaving, time);
}

// A script and the full list of events it must cause. The lists are compared whole, so an extra,
// missing or reordered event fails the row.
struct EventsRow {
  const char* name;
  std::function<void(DelegateTest&, AppDelegate&, FakePlatform&)> script;
  std::vector<std::string> events;
  friend void PrintTo(const EventsRow& row, std::ostream* out) { *out << row.name; }
};

class StampEventsTest : public DelegateRowsTest<EventsRow> {};

TEST_P(StampEventsTest, TellsEachStepOfEachStampAndWalkInTheOrderItHappens) {
  // Comes before the script so that stamps can be sent; the row about a missing serial number
  // takes it away again.
  giveSerialNumber();
  GetParam().script(*this, delegate, fakes);
  EXPECT_EQ(fakes.stampEvents.events(), GetParam().events);
}

const std::string kNewArrival = arrivalKey(kClockTime);
const std::string kNewLeaving = leavingKey(kClockTime);
const std::string kKeptLeaving = leavingKey(kKept);

// In the event lines the number after # counts new stamps from 1, while stamps sent again from a
// kept entry carry #0 and have no "made" line.
INSTANTIATE_TEST_SUITE_P(
    Rows, StampEventsTest,
    ::testing::Values(
        EventsRow{
            "a new start of work confirmed with nothing kept: an empty walk before its answer",
            [](DelegateTest&, AppDelegate& d, FakePlatform& f) {
              d.arrive("", [] {});
              // The walk is started while the answer is being handled, so its lines come before
              // "answered". The stamp just confirmed is not sent again by that walk.
              f.session.answerStatus(200);
            },
            {"made arrival 20240115083000 #1 " + kNewArrival,
             "sent arrival 20240115083000 #1 " + kNewArrival, "walk started confirmed arrival",
             "walk ended confirmed arrival",
             "answered arrival 20240115083000 #1 " + kNewArrival + ": confirmed"}},
        EventsRow{
            "its walk ends with the answer to the last resend it sent",
            [](DelegateTest&, AppDelegate& d, FakePlatform& f) {
              // Puts an entry straight on the store, with the time as its value, so that the
              // confirmed arrival finds something to resend.
              f.defaults.setString(leavingKey(kKept), kKept);
              d.arrive("", [] {});
              f.session.answerStatus(200);
              // Answers the leaving that the walk sent. Even a refusal completes the walk, and its
              // end is told after that answer.
              f.session.answerStatus(500);
            },
            {"made arrival 20240115083000 #1 " + kNewArrival,
             "sent arrival 20240115083000 #1 " + kNewArrival, "walk started confirmed arrival",
             "sent leaving 20240114181500 #0 " + kKeptLeaving,
             "answered arrival 20240115083000 #1 " + kNewArrival + ": confirmed",
             "answered leaving 20240114181500 #0 " + kKeptLeaving + ": refused 500",
             "walk ended confirmed arrival"}},
        EventsRow{"a start of work sent again and confirmed starts no walk",
                  [](DelegateTest&, AppDelegate& d, FakePlatform& f) {
                    f.defaults.setString(arrivalKey(kKept), kKept);
                    d.arrive(arrivalKey(kKept), [] {});
                    // The same status confirms the arrival here as in the first row, but a resent
                    // arrival does not start a walk, so the list stops at the answer.
                    f.session.answerStatus(200);
                  },
                  {"sent arrival 20240114181500 #0 " + arrivalKey(kKept),
                   "answered arrival 20240114181500 #0 " + arrivalKey(kKept) + ": confirmed"}},
        EventsRow{"new stamps are numbered in the order they are made, and an answer never came",
                  [](DelegateTest&, AppDelegate& d, FakePlatform& f) {
                    d.leave("", [] {});
                    // One second after the first stamp, hence 20240115083001 in the second stamp's
                    // lines.
                    f.clock.set(Date(std::chrono::seconds(1705275001)));
                    d.arrive("", [] {});
                    // Two requests are open; this goes to the leaving, sent first, and the next to
                    // the arrival. A transport error reads "not received", an HTTP status that
                    // does not confirm reads "refused" with its code.
                    f.session.answerTransportError();
                    f.session.answerStatus(500);
                  },
                  {"made leaving 20240115083000 #1 " + kNewLeaving,
                   "sent leaving 20240115083000 #1 " + kNewLeaving,
                   "made arrival 20240115083001 #2 " + arrivalKey("20240115083001"),
                   "sent arrival 20240115083001 #2 " + arrivalKey("20240115083001"),
                   "answered leaving 20240115083000 #1 " + kNewLeaving +
                       ": not received: Couldn't connect to server",
                   "answered arrival 20240115083001 #2 " + arrivalKey("20240115083001") +
                       ": refused 500"}},
        EventsRow{"without a serial number a stamp is made and never sent",
                  [](DelegateTest&, AppDelegate& d, FakePlatform&) {
                    // Undoes the serial number given before the script. The stamp is still made
                    // and numbered, but no "sent" line follows.
                    d.seirialNumber.reset();
                    d.leave("", [] {});
                  },
                  {"made leaving 20240115083000 #1 " + kNewLeaving}},
        EventsRow{
            "an entry gone before its resend: nothing sent, nothing told",
            [](DelegateTest&, AppDelegate& d, FakePlatform&) { d.leave(kKeptLeaving, [] {}); },
            {}},
        EventsRow{"the network's walk: each kept entry sent, the walk ended by the last answer",
                  [](DelegateTest&, AppDelegate& d, FakePlatform& f) {
                    f.defaults.setString(leavingKey(kKept), kKept);
                    // Stored second and also sent second, but because of the key order, not the
                    // order of writing. It shows #0 although its time is the clock's, since it
                    // comes from the store.
                    f.defaults.setString(arrivalKey(kClockTime), kClockTime);
                    d.networkDidReturn();
                    // Both resends are already out by now: the walk sends its entries without
                    // waiting for answers in between.
                    f.session.answerStatus(200);
                    // A transport error counts as an answer for the walk, so the walk ends here
                    // although this entry was not confirmed.
                    f.session.answerTransportError();
                  },
                  // The store lists its keys in byte order: 終 (E7 B5 82) before 開 (E9 96 8B).
                  {"walk started network return", "sent leaving 20240114181500 #0 " + kKeptLeaving,
                   "sent arrival 20240115083000 #0 " + kNewArrival,
                   "answered leaving 20240114181500 #0 " + kKeptLeaving + ": confirmed",
                   "answered arrival 20240115083000 #0 " + kNewArrival +
                       ": not received: Couldn't connect to server",
                   "walk ended network return"}},
        EventsRow{"a walk with nothing kept ends as it returns",
                  [](DelegateTest&, AppDelegate& d, FakePlatform&) { d.networkDidReturn(); },
                  {"walk started network return", "walk ended network return"}}),
    RowName());

// A listener is told of a request before the session has it, with the entry on the store, and of
// an answer once it has been handled: a confirmed entry is gone by then.
class WhatHasHappened final : public StampEvents {
 public:
  // Keeps a reference to the fakes so that each callback can look at the session and the store at
  // the very moment it is called; the fakes must outlive the listener.
  explicit WhatHasHappened(FakePlatform& fakes) : fakes(fakes) {}

  void stampSent(const SentStamp& stamp) override {
    // The count covers requests already answered as well: the second stamp sees 1, left by the
    // first, and would see 2 if it were told after its own request.
    seen.push_back("sent: " + std::to_string(fakes.session.requestCount()) + " requests, entry " +
                   (fakes.defaults.string(stamp.unsentKey) ? "stored" : "missing"));
  }
  void stampAnswered(const SentStamp& stamp, const StampOutcome&) override {
    // Looks the entry up by the stamp's own key, so "removed" means that the confirmation was
    // fully handled before the listener was called.
    seen.push_back("answered: entry " +
                   std::string(fakes.defaults.string(stamp.unsentKey) ? "stored" : "removed"));
  }

  FakePlatform& fakes;
  std::vector<std::string> seen;
};

class StampEventTimingTest : public ::testing::Test {
 protected:
  // The members are built in this order and destroyed in reverse: the time zone is set before
  // anything reads the time, and the listener and fakes outlive the delegate that uses them.
  ScopedEnvironment zone{"TZ", "Asia/Tokyo"};
  LogCapture logs;
  FakePlatform fakes;
  WhatHasHappened listener{fakes};
  AppDelegate delegate{fakes.platform(listener)};
};

TEST_F(StampEventTimingTest, SentBeforeTheSessionHasTheRequestAnsweredAfterTheEntryIsRemoved) {
  delegate.seirialNumber = "C02TEST123";
  delegate.leave("", [] {});
  // 201 confirms a stamp just as 200 does, so its entry is expected to be removed.
  fakes.session.answerStatus(201);
  delegate.leave("", [] {});
  // A refusal keeps the entry for a later resend, hence "stored" after the second answer.
  fakes.session.answerStatus(500);
  EXPECT_EQ(listener.seen,
            (std::vector<std::string>{"sent: 0 requests, entry stored", "answered: entry removed",
                                      "sent: 1 requests, entry stored", "answered: entry stored"}));
}

// The retrying transmission's attempts are one request to the listeners: sent once, answered once
// with what the last attempt brought.
class StampEventRetriesTest : public DelegateTest {
 protected:
  // With 2 as the first argument, two transport errors are each followed by another attempt, which
  // makes three requests in the test below.
  StampEventRetriesTest() : DelegateTest(2, 1000) { giveSerialNumber(); }
};

TEST_F(StampEventRetriesTest, AttemptsAfterATransportErrorAreOneSentAndOneAnswer) {
  delegate.leave("", [] {});
  fakes.session.answerTransportError();
  fakes.session.answerTransportError();
  // Only "made" and "sent" may have been told so far. Checking before the last answer catches a
  // failed attempt that is reported too early.
  EXPECT_EQ(fakes.stampEvents.events().size(), 2u) << "told of an attempt that was retried";
  fakes.session.answerStatus(200);
  // Three requests reached the session, yet the list below holds a single "sent" and a single
  // "answered".
  EXPECT_EQ(fakes.session.requestCount(), 3u);
  EXPECT_EQ(fakes.stampEvents.events(),
            (std::vector<std::string>{
                "made leaving 20240115083000 #1 " + kNewLeaving,
                "sent leaving 20240115083000 #1 " + kNewLeaving,
                "answered leaving 20240115083000 #1 " + kNewLeaving + ": confirmed"}));
}

// Every listener hears every event, in the order the listeners were given.
TEST(StampEventListenersTest, TellsEachListenerInTurn) {
  RecordingStampEvents first;
  RecordingStampEvents second;
  // Takes pointers, so both recorders are declared first and outlive it.
  StampEventListeners listeners({&first, &second});
  // The fields are kind, time, number and key; number 0 shows as #0 in the expected lines.
  const SentStamp stamp{Stamp::leaving, kKept, 0, kKeptLeaving};
  listeners.walkStarted(WalkCause::networkReturn);
  listeners.stampMade(stamp);
  listeners.stampSent(stamp);
  // The status 503 reappears in the text as "refused 503", which shows that the outcome is passed
  // on along with the stamp.
  listeners.stampAnswered(stamp, {StampOutcome::State::refused, 503, std::nullopt});
  listeners.walkEnded(WalkCause::networkReturn);
  const std::vector<std::string> expected{
      "walk started network return", "made leaving 20240114181500 #0 " + kKeptLeaving,
      "sent leaving 20240114181500 #0 " + kKeptLeaving,
      "answered leaving 20240114181500 #0 " + kKeptLeaving + ": refused 503",
      "walk ended network return"};
  // Both lists are compared with the same expectation, so a listener that missed an event or heard
  // one twice would fail.
  EXPECT_EQ(first.events(), expected);
  EXPECT_EQ(second.events(), expected);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
