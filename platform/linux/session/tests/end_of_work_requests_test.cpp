// The count of end-of-work stamps waiting for their answer that the sleep inhibitor and the hold
// on exit() go by.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/session/end_of_work_requests.h"
#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/fake_platform.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// The two leaving stamps differ in time and key, so that two end-of-work requests can wait at
// once; the arrival stamp is the one that must leave the count alone.
const SentStamp kArrival{Stamp::arrival, "20240115083000", 1, "開始時の打刻_20240115083000"};
const SentStamp kLeaving{Stamp::leaving, "20240115183000", 2, "終了時の打刻_20240115183000"};
const SentStamp kKeptLeaving{Stamp::leaving, "20240114181500", 0, "終了時の打刻_20240114181500"};

// Built inside each test's body rather than inherited from, so that the table's rows and the plain
// wait tests share it and each starts with nothing sent.
class EndOfWorkRequestsFixture {
 public:
  EndOfWorkRequestsFixture() {
    // Counts the handler's runs. The tests read it after drain(), since the handler runs as a step
    // of the main queue and not inside stampAnswered().
    requests.setIdleHandler([this] { ++idle; });
  }

  // Declared before `requests`, which is constructed on it: members are built in this order and
  // destroyed in reverse, so the queue outlives its user.
  FakeMainQueue mainQueue;
  EndOfWorkRequests requests{mainQueue};
  int idle = 0;
};

struct CountRow {
  const char* name;
  std::function<void(EndOfWorkRequests&)> script;
  // What anyWaiting() must say after the script, before the main queue has run a step.
  bool waiting;
  int idleSteps;  // how many times the last waiting request's answer reached the main queue
  friend void PrintTo(const CountRow& row, std::ostream* out) { *out << row.name; }
};

class EndOfWorkRequestsTest : public ::testing::TestWithParam<CountRow> {};

TEST_P(EndOfWorkRequestsTest, CountsEndOfWorkStampsFromTheirRequestUntilTheirAnswerIsHandled) {
  EndOfWorkRequestsFixture fixture;
  GetParam().script(fixture.requests);
  // Asked before drain() on purpose: the wait ends with the answer itself, not with the idle step
  // it queues. The row with one leaving stamp sent and answered gives false here, and the
  // handler's one run shows only after the drain.
  EXPECT_EQ(fixture.requests.anyWaiting(), GetParam().waiting);
  fixture.mainQueue.drain();
  EXPECT_EQ(fixture.idle, GetParam().idleSteps);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndOfWorkRequestsTest,
    ::testing::Values(CountRow{"nothing sent", [](EndOfWorkRequests&) {}, false, 0},
                      CountRow{"a start-of-work stamp does not count",
                               [](EndOfWorkRequests& r) { r.stampSent(kArrival); }, false, 0},
                      CountRow{"an end-of-work stamp waits for its answer",
                               [](EndOfWorkRequests& r) { r.stampSent(kLeaving); }, true, 0},
                      CountRow{"its answer ends the wait, whatever it says",
                               [](EndOfWorkRequests& r) {
                                 r.stampSent(kLeaving);
                                 r.stampAnswered(kLeaving, kNotReceivedOutcome);
                               },
                               false, 1},
                      CountRow{"a resend counts as a new stamp does",
                               [](EndOfWorkRequests& r) {
                                 r.stampSent(kKeptLeaving);
                                 r.stampSent(kLeaving);
                                 // Two were sent and one answered, so 2 - 1 = 1 still waits and no
                                 // idle step is queued.
                                 r.stampAnswered(kLeaving, kConfirmedOutcome);
                               },
                               true, 0},
                      CountRow{"the last of two answers is the one the handler hears of",
                               [](EndOfWorkRequests& r) {
                                 r.stampSent(kKeptLeaving);
                                 r.stampSent(kLeaving);
                                 r.stampSent(kArrival);
                                 // Answered in another order than sent: the count goes 2, 1, 0 and
                                 // the idle step is queued at 0. The arrival's answer after that
                                 // finds nothing waiting and must not queue a second one.
                                 r.stampAnswered(kLeaving, kConfirmedOutcome);
                                 r.stampAnswered(kKeptLeaving, kConfirmedOutcome);
                                 r.stampAnswered(kArrival, kConfirmedOutcome);
                               },
                               false, 1},
                      CountRow{"a start-of-work answer does not end an end-of-work wait",
                               [](EndOfWorkRequests& r) {
                                 r.stampSent(kArrival);
                                 r.stampSent(kLeaving);
                                 r.stampAnswered(kArrival, kConfirmedOutcome);
                               },
                               true, 0}),
    RowName());

// The GUI thread inside exit() cannot go back to its loop for the idle handler: it blocks instead.
TEST(EndOfWorkRequestsWaitTest, EndsOnceTheLastAnswerHasBeenHandledOnAnotherThread) {
  EndOfWorkRequestsFixture fixture;
  fixture.requests.stampSent(kArrival);
  fixture.requests.stampSent(kLeaving);
  // The answers may come before or during the wait below; both must end it with true. The main
  // queue is never drained here, so the wait cannot depend on the idle step.
  std::thread answering([&fixture] {
    fixture.requests.stampAnswered(kArrival, kConfirmedOutcome);
    fixture.requests.stampAnswered(kLeaving, kConfirmedOutcome);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
  // ends the whole program.
  EXPECT_TRUE(fixture.requests.waitUntilNoneWaiting(deadline));
  // A wait that slept through to its deadline and only then looked at the count would return true
  // as well; the clock tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "woken by the deadline, not the answer";
  answering.join();
}

TEST(EndOfWorkRequestsWaitTest, EndsAtItsDeadlineWhileARequestWaits) {
  EndOfWorkRequestsFixture fixture;
  fixture.requests.stampSent(kLeaving);

  EXPECT_FALSE(fixture.requests.waitUntilNoneWaiting(std::chrono::steady_clock::now() +
                                                     std::chrono::milliseconds(50)));
  fixture.requests.stampAnswered(kLeaving, kConfirmedOutcome);
  // This deadline has passed by the time it is looked at, yet the result is true: with nothing
  // waiting, the deadline does not matter.
  EXPECT_TRUE(fixture.requests.waitUntilNoneWaiting(std::chrono::steady_clock::now()));
}

TEST(EndOfWorkRequestsWaitTest, TellsWhenTheLatestEndOfWorkRequestWasSent) {
  EndOfWorkRequestsFixture fixture;
  const auto before = std::chrono::steady_clock::now();
  fixture.requests.stampSent(kLeaving);
  // Lies between the two requests, so the leaving one must fall within [before, between] and a
  // time taken from the arrival would fall after it.
  const auto between = std::chrono::steady_clock::now();
  fixture.requests.stampSent(kArrival);
  EXPECT_GE(fixture.requests.latestStart(), before);
  EXPECT_LE(fixture.requests.latestStart(), between) << "a start-of-work request moved it";

  // This stamp's own time is a day older than kLeaving's, but latestStart() goes by the moment of
  // sending, so it still moves forward.
  fixture.requests.stampSent(kKeptLeaving);
  EXPECT_GE(fixture.requests.latestStart(), between);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
