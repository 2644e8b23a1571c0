#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// Stamps made on the main thread while their answers remove entries and resend on the delivery
// thread: the store and the log are shared by both without a lock of the agent's own.
class ThreadsStressTest : public DelegateTest {
 protected:
  ThreadsStressTest() { giveSerialNumber(); }
};

TEST_F(ThreadsStressTest, StampsAndAnswersOnTwoThreadsLoseNothing) {
  constexpr int kStamps = 150;
  constexpr std::size_t kInFlight = 4;
  std::atomic<bool> producing{true};
  std::atomic<int> completions{0};

  std::thread answering([this, &producing] {
    while (producing.load() || fakes.session.unanswered() > 0) {
      if (fakes.session.unanswered() > 0) {
        fakes.session.answerStatus(200, "ok");
      } else {
        std::this_thread::yield();
      }
    }
  });

  for (int i = 0; i < kStamps; ++i) {
    // A few requests under way at once keep both threads busy without letting the store, and with
    // it every listing, grow without bound.
    while (fakes.session.unanswered() >= kInFlight) {
      fakes.mainQueue.drain();
      std::this_thread::yield();
    }
    fakes.clock.set(fakes.clock.now() + std::chrono::seconds(1));
    auto completion = [&completions] { completions.fetch_add(1); };
    if (i % 2 == 0) {
      delegate.arrive("", completion);
    } else {
      delegate.leave("", completion);
    }
    fakes.mainQueue.drain();
  }
  producing.store(false);
  answering.join();
  fakes.mainQueue.drain();

  EXPECT_TRUE(fakes.defaults.contents().empty()) << "every stamp was confirmed and removed";
  EXPECT_GE(completions.load(), kStamps);
  // Every line of both threads is whole.
  for (const LogLine& line : logs.lines()) {
    ASSERT_FALSE(line.time.empty()) << "torn line: " << line.message;
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
