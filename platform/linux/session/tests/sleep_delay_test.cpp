// The sleep inhibitor's decisions on their own: logind's notices as calls, the lock as a fake that
// counts what it is asked, time as timers the test advances. The end-of-work requests are the
// product's count over a fake session, and the lock sources post their changes to the main queue
// through one LockState, as the screen-lock notifier does.

#include "platform/linux/session/sleep_delay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/session/end_of_work_requests.h"
#include "platform/lock_state.h"
#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/fake_platform.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

using namespace std::chrono_literals;

// logind's delay lock: counts what it is asked, and can be made to refuse.
class FakeSleepDelayLock final : public SleepDelayLock {
 public:
  // A refused attempt is counted as well: the row refused at the start expects two takes, one
  // refused and one granted at the wake-up, and no release.
  bool take() override {
    ++takes;
    EXPECT_FALSE(held) << "taken while held";
    if (refuse) {
      return false;
    }
    held = true;
    return true;
  }
  // Letting go twice fails here, at the step where it happens, and not just in the count at the
  // end.
  void release() override {
    EXPECT_TRUE(held) << "let go of while not held";
    held = false;
    ++releases;
  }

  // Read by the next take() only; a lock that is already held stays held.
  bool refuse = false;
  bool held = false;
  int takes = 0;
  int releases = 0;
};

// The screen-lock sources as the notifier gives them: every report, a source's or a sleep's, goes
// through one LockState, and a change runs its handler as a step of the main queue.
class FakeLockSource final : public SleepLockSource {
 public:
  FakeLockSource(MainQueue& mainQueue, std::function<void(bool)> changed)
      : mainQueue(mainQueue), changed(std::move(changed)) {}

  // The state changes as soon as a report comes in, while the handler still waits in the queue.
  // Between the two the screen may already count as locked with nothing in `posted` yet.
  bool screenLocked() const override { return state.isLocked(); }
  // Counts the lock reports of lockers alone; a sleep reported through reportSleep() leaves it as
  // it is. It goes up even when the screen is already locked, a case in which post() queues
  // nothing, so it is the one trace of a locker that locks after the sleep did.
  std::uint64_t lockReports() const override { return reports; }
  void reportSleep(bool locked) override { post(locked); }

  // A source of the session (a locker) reports the screen's state.
  void sourceReports(bool locked) {
    if (locked) {
      ++reports;
    }
    post(locked);
  }

 private:
  // A report that does not change the state queues nothing, which is why a sleep and a locker both
  // reporting a lock give a single "locked". The new value is captured by copy because the step
  // runs after this call has returned. The step uses `this`, so the queue must not be drained once
  // the source is gone.
  void post(bool locked) {
    if (const std::optional<bool> change = state.report(locked)) {
      mainQueue.async([this, now = *change] { changed(now); });
    }
  }

  MainQueue& mainQueue;
  std::function<void(bool)> changed;
  LockState state;
  std::uint64_t reports = 0;
};

// The lock window and the bound, both counted from the sleep notice: a sleep at 0 ms is posted as
// a lock at 1000 ms, and the delay lock goes at 4000 ms at the latest. The first value is also the
// wait between a wake-up and its unlock.
constexpr SleepTimings kTimings{1000ms, 4000ms};

// The steps a row is written in. Those named expect... check the state midway and change nothing;
// the others act on the inhibitor, the fakes or the clock.
enum class Do {
  sleep,          // PrepareForSleep(true)
  wake,           // PrepareForSleep(false)
  wait,           // time passes: `time`
  answer,         // the oldest end-of-work request waiting is confirmed
  sourceLocks,    // a locker reports the screen locked
  sourceUnlocks,  // a locker reports it unlocked
  refuseLock,     // logind refuses the lock from now on
  grantLock,      // and grants it again
  destroy,        // the inhibitor ends
  expectHeld,     // check: the lock is held
  expectLetGo,    // check: it is not
  expectPosted,   // check: `count` notifications posted so far
};

// `time` is read for `wait` alone and `count` for `expectPosted` alone; the other steps leave them
// at zero.
struct Step {
  Do what;
  std::chrono::milliseconds time{0};
  std::size_t count = 0;
};

// One scenario and what must be true after its last step. The fields are given by name in the
// table, and C++ wants them there in the order of this declaration.
struct SleepDelayRow {
  const char* name;
  // Whether logind refuses the lock taken at the start.
  bool refusedAtStart;
  std::vector<Step> steps;
  // At the end: how often the lock was asked for and let go of, whether it is held, the
  // notifications posted and the end-of-work requests sent.
  int takes;
  // Lower than `takes` by one when the lock is held at the end, if no attempt was refused: held
  // from the start gives 1 and 0, a sleep with its wake-up 2 and 1.
  int releases;
  bool held;
  // Compared whole, so an extra, missing or swapped notification fails the row.
  std::vector<std::string> posted;
  // One for each "locked" in `posted`, since an unlock sends none. The row refused at the wake-up
  // has two locks and so two requests.
  std::size_t requests;
  // Found by GoogleTest through the argument's type; without it a failing row would be printed as
  // raw bytes and not by its name.
  friend void PrintTo(const SleepDelayRow& row, std::ostream* out) { *out << row.name; }
};

// Joins a real SleepDelay and a real EndOfWorkRequests to fakes for the lock, the session, the
// timers and the main queue. A lock that gets through the source is noted in `posted` and sends a
// stamp request, and the answer to that request is what the inhibitor may be waiting for.
class SleepDelayTest : public ::testing::TestWithParam<SleepDelayRow> {
 protected:
  // The handler uses `posted`, `requests` and `session` through `this`. It does not run during
  // construction but when the queue is drained, and by then all of them exist.
  SleepDelayTest()
      : source(queue, [this](bool locked) {
          posted.push_back(locked ? "locked" : "unlocked");
          // The delegate's reaction to a lock: an end-of-work stamp.
          if (locked) {
            UrlRequest request;
            request.url = "https://attendance.test/api/osx/v1/stamp/leaving?tim=20240115183000";
            // As the stamp operations tell it: sent, then answered once its completion has run.
            const SentStamp stamp{Stamp::leaving, "20240115183000", 1,
                                  "終了時の打刻_20240115183000"};
            // Reported before the request goes out, so that the request is already counted by the
            // time its completion can run.
            requests.stampSent(stamp);
            // The stamp is copied into the completion, which runs at a later `answer` step, long
            // after this handler has returned.
            session.dataTask(request, [this, stamp](auto, auto, auto) {
              requests.stampAnswered(stamp, {StampOutcome::State::confirmed, 0, std::nullopt});
            });
          }
        }) {}

  // Carries out one step and then drains the queue. Steps that use `delay` (sleep, wake and the
  // two checks of the lock) must not follow `destroy`, which leaves it null.
  void run(const Step& step) {
    switch (step.what) {
      case Do::sleep:
        delay->prepareForSleep(true);
        break;
      case Do::wake:
        delay->prepareForSleep(false);
        break;
      // Fires the timers that fall due within this time. Rows split their waits, such as 999 ms
      // and then 1 ms, to show that nothing happens before the limit and that it does happen on
      // it.
      case Do::wait:
        timers.advance(step.time);
        break;
      case Do::answer:
        session.answerStatus(200, "ok");
        break;
      case Do::sourceLocks:
        source.sourceReports(true);
        break;
      case Do::sourceUnlocks:
        source.sourceReports(false);
        break;
      case Do::refuseLock:
        lock.refuse = true;
        break;
      case Do::grantLock:
        lock.refuse = false;
        break;
      case Do::destroy:
        delay.reset();
        break;
      // Both sides are asked, so that the inhibitor's own view cannot drift from what the fake
      // lock has seen.
      case Do::expectHeld:
        EXPECT_TRUE(lock.held && delay->holdsLock());
        break;
      case Do::expectLetGo:
        EXPECT_FALSE(lock.held || delay->holdsLock());
        break;
      case Do::expectPosted:
        EXPECT_EQ(posted.size(), step.count);
        break;
    }
    // Runs what the step queued, such as the lock's handler or the inhibitor's follow-up, so that
    // the next step meets a settled state.
    queue.drain();
  }

  // The order of the members matters from here to `delay`: each is built after the ones it is
  // given, and they are destroyed in reverse.
  FakeMainQueue queue;
  FakeUrlSession session;
  EndOfWorkRequests requests{queue};
  FakeTimerScheduler timers;
  FakeSleepDelayLock lock;
  std::vector<std::string> posted;
  FakeLockSource source;
  // Last, so that it is destroyed first, while the lock, requests, source, timers and queue it was
  // built with still exist.
  std::unique_ptr<SleepDelay> delay =
      std::make_unique<SleepDelay>(lock, requests, source, timers, queue, kTimings);
};

TEST_P(SleepDelayTest, Row) {
  const SleepDelayRow& row = GetParam();
  // Must be set before takeLock(), which makes the first attempt.
  lock.refuse = row.refusedAtStart;
  delay->takeLock();
  for (std::size_t i = 0; i < row.steps.size(); ++i) {
    // Names the step by its index, starting at 0, when a check inside run() fails.
    SCOPED_TRACE("step " + std::to_string(i));
    run(row.steps[i]);
  }
  EXPECT_EQ(lock.takes, row.takes);
  EXPECT_EQ(lock.releases, row.releases);
  EXPECT_EQ(lock.held, row.held);
  // Null after a `destroy` step, in which case the fake lock's state is all there is to compare.
  if (delay) {
    EXPECT_EQ(delay->holdsLock(), row.held);
  }
  EXPECT_EQ(posted, row.posted);
  EXPECT_EQ(session.requestCount(), row.requests);
}

// Steps the inhibitor queued and that have not run when it ends are dropped: the one after a
// sleep posted as a lock, and the one after the last end-of-work answer.
TEST_F(SleepDelayTest, StepsStillQueuedWhenItEndsDoNotReachIt) {
  // Calls the inhibitor and the timers directly, because run() would drain the queue after each
  // step and leave nothing waiting when the inhibitor ends.
  delay->takeLock();
  delay->prepareForSleep(true);
  timers.advance(1000ms);  // the sleep is posted as a lock; its step after that is queued
  delay.reset();
  queue.drain();  // the lock's handler sends its end-of-work request; the inhibitor's step is gone
  // An assertion that stops the test, since the answer below needs a request that is waiting for
  // it.
  ASSERT_EQ(session.requestCount(), 1u);
  session.answerStatus(200, "ok");  // the idle handler's step is queued
  queue.drain();
  // The one release comes from the inhibitor ending; a dropped step that still ran would touch an
  // object that is gone.
  EXPECT_EQ(lock.releases, 1);
  EXPECT_FALSE(lock.held);
  EXPECT_EQ(posted, (std::vector<std::string>{"locked"}));
}

// Short names for the steps that need no value, so that a row reads as a timeline. The rarer ones
// are written out in the table as {Do::grantLock} and the like.
constexpr Step kSleep{Do::sleep};
constexpr Step kWake{Do::wake};
constexpr Step kAnswer{Do::answer};
constexpr Step kSourceLocks{Do::sourceLocks};
constexpr Step kSourceUnlocks{Do::sourceUnlocks};
constexpr Step kHeld{Do::expectHeld};
constexpr Step kLetGo{Do::expectLetGo};
// Relative to the step before it, not to the sleep. In the repeated notice's row the second sleep
// comes at 900 ms, so the lock is posted at 900 + 1000 = 1900 ms and the delay lock goes at 900 +
// 4000 = 4900 ms.
constexpr Step wait(std::chrono::milliseconds time) {
  return {Do::wait, time};
}
// Counts locks and unlocks together, from the start of the row. After a sleep and a wake-up, 1
// means that the unlock has not been posted yet.
constexpr Step postedSoFar(std::size_t count) {
  return {Do::expectPosted, 0ms, count};
}

// Each row runs as a test of its own with a new fixture, so the order of the rows does not matter.
// As an example, a sleep within the window after a wake-up: the lock is taken at the start and at
// both wake-ups, 3 in all, and let go of at the answer and at the end of the second sleep's
// window, 2 in all. The first wake-up is cut off after 500 ms, so the screen stays locked, the
// second sleep posts nothing and sends no request, and only the last wake-up gives "unlocked".
INSTANTIATE_TEST_SUITE_P(
    Rows, SleepDelayTest,
    ::testing::Values(
        SleepDelayRow{.name = "held from the start, while no sleep comes",
                      .refusedAtStart = false,
                      .steps = {wait(1h), kHeld},
                      .takes = 1,
                      .releases = 0,
                      .held = true,
                      .posted = {},
                      .requests = 0},
        SleepDelayRow{.name = "locked before the sleep, its stamp answered: let go of as the "
                              "lock window ends",
                      .refusedAtStart = false,
                      .steps = {kSourceLocks, kAnswer, kSleep, wait(999ms), kHeld, wait(1ms),
                                kLetGo, wait(1h)},
                      .takes = 1,
                      .releases = 1,
                      .held = false,
                      .posted = {"locked"},
                      .requests = 1},
        SleepDelayRow{.name = "locked before the sleep, its stamp answered within the lock "
                              "window: let go of as the window ends",
                      .refusedAtStart = false,
                      .steps = {kSourceLocks, kSleep, wait(500ms), kAnswer, kHeld, wait(499ms),
                                kHeld, wait(1ms), kLetGo},
                      .takes = 1,
                      .releases = 1,
                      .held = false,
                      .posted = {"locked"},
                      .requests = 1},
        SleepDelayRow{
            .name = "the sleep counts as a lock; its stamp answered before the "
                    "bound: let go of at the answer",
            .refusedAtStart = false,
            .steps = {kSleep, wait(1000ms), kHeld, wait(2000ms), kHeld, kAnswer, kLetGo, wait(1h)},
            .takes = 1,
            .releases = 1,
            .held = false,
            .posted = {"locked"},
            .requests = 1},
        SleepDelayRow{.name = "the sleep counts as a lock; its stamp answered after the bound: "
                              "let go of at the bound",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(3999ms), kHeld, wait(1ms), kLetGo, kAnswer, wait(1h)},
                      .takes = 1,
                      .releases = 1,
                      .held = false,
                      .posted = {"locked"},
                      .requests = 1},
        SleepDelayRow{.name = "the wake-up takes the lock again and counts as the unlock after "
                              "the lock window",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(1000ms), kAnswer, kLetGo, kWake, kHeld, wait(999ms),
                                postedSoFar(1), wait(1ms)},
                      .takes = 2,
                      .releases = 1,
                      .held = true,
                      .posted = {"locked", "unlocked"},
                      .requests = 1},
        SleepDelayRow{.name = "a locker locks on the way out: its own unlock is the start of "
                              "work",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(1000ms), kAnswer, kWake, wait(500ms), kSourceLocks,
                                wait(1h), postedSoFar(1), kSourceUnlocks},
                      .takes = 2,
                      .releases = 1,
                      .held = true,
                      .posted = {"locked", "unlocked"},
                      .requests = 1},
        SleepDelayRow{.name = "a locker locks after the lock window, before the machine "
                              "sleeps: its own unlock is the start of work",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(1000ms), kSourceLocks, kAnswer, kLetGo, kWake,
                                wait(1h), postedSoFar(1), kSourceUnlocks},
                      .takes = 2,
                      .releases = 1,
                      .held = true,
                      .posted = {"locked", "unlocked"},
                      .requests = 1},
        SleepDelayRow{.name = "a locker locks within the lock window: the sleep is no lock of "
                              "its own",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(300ms), kSourceLocks, wait(700ms), kHeld, kAnswer,
                                kLetGo, kWake, wait(1h), postedSoFar(1), kSourceUnlocks},
                      .takes = 2,
                      .releases = 1,
                      .held = true,
                      .posted = {"locked", "unlocked"},
                      .requests = 1},
        SleepDelayRow{.name = "a wake-up before the lock window ends: no lock, the lock still "
                              "held and not taken again",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(500ms), kWake, wait(1h), kHeld},
                      .takes = 1,
                      .releases = 0,
                      .held = true,
                      .posted = {},
                      .requests = 0},
        SleepDelayRow{.name = "a repeated sleep notice starts the lock window and the bound "
                              "again",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(900ms), kSleep, wait(999ms), kHeld, postedSoFar(0),
                                wait(1ms), postedSoFar(1), wait(2999ms), kHeld, wait(1ms), kLetGo},
                      .takes = 1,
                      .releases = 1,
                      .held = false,
                      .posted = {"locked"},
                      .requests = 1},
        SleepDelayRow{.name = "a repeated wake-up notice takes the lock once",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(1000ms), kAnswer, kWake, kWake, wait(1h)},
                      .takes = 2,
                      .releases = 1,
                      .held = true,
                      .posted = {"locked", "unlocked"},
                      .requests = 1},
        SleepDelayRow{.name = "a sleep within the lock window after a wake-up: that wake-up is "
                              "no unlock, the next one is",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(1000ms), kAnswer, kWake, wait(500ms), kSleep,
                                wait(1000ms), kLetGo, wait(1h), postedSoFar(1), kWake, wait(1h)},
                      .takes = 3,
                      .releases = 2,
                      .held = true,
                      .posted = {"locked", "unlocked"},
                      .requests = 1},
        SleepDelayRow{.name = "refused at the start: the sleep still counts as a lock, and the "
                              "lock is taken at the wake-up",
                      .refusedAtStart = true,
                      .steps = {kLetGo,
                                {Do::grantLock},
                                kSleep,
                                wait(1000ms),
                                kAnswer,
                                kLetGo,
                                kWake,
                                kHeld,
                                wait(1h)},
                      .takes = 2,
                      .releases = 0,
                      .held = true,
                      .posted = {"locked", "unlocked"},
                      .requests = 1},
        SleepDelayRow{.name = "refused at the wake-up: nothing held until the next wake-up",
                      .refusedAtStart = false,
                      .steps = {kSleep,
                                wait(1000ms),
                                kAnswer,
                                {Do::refuseLock},
                                kWake,
                                kLetGo,
                                wait(1h),
                                kSleep,
                                wait(1000ms),
                                kAnswer,
                                kLetGo,
                                {Do::grantLock},
                                kWake,
                                kHeld},
                      .takes = 3,
                      .releases = 1,
                      .held = true,
                      .posted = {"locked", "unlocked", "locked"},
                      .requests = 2},
        SleepDelayRow{.name = "ended while the sleep waits for its stamp: let go of once",
                      .refusedAtStart = false,
                      .steps = {kSleep, wait(1000ms), kHeld, {Do::destroy}, wait(1h), kAnswer},
                      .takes = 1,
                      .releases = 1,
                      .held = false,
                      .posted = {"locked"},
                      .requests = 1}),
    RowName());

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
