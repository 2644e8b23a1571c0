// The step that runs when exit() ends the process while the agent runs: each case runs in a child
// process (a death test), which exits with its own status; what the handlers wrote to standard
// error shows which ran, and in which order.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/linux/system/exit_hold.h"

namespace KELVORAN_Timestamp {
namespace {

void say(std::string_view text) {
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

// An exit handler of the process registered before the hold, such as a library's clean-up.
void registerEarlierHandler() {
  std::atexit([] { say("earlier handler\n"); });
}

TEST(ExitHoldDeathTest, ExitOnTheOwnersThreadRunsTheHoldBeforeEarlierHandlersAndKeepsItsStatus) {
  EXPECT_EXIT(
      {
        registerEarlierHandler();
        ExitHold hold([] { say("held\n"); });
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "^held\nearlier handler\n$");
}

TEST(ExitHoldDeathTest, ExitAfterTheHoldIsGoneRunsNothingOfIt) {
  EXPECT_EXIT(
      {
        registerEarlierHandler();
        {
          ExitHold hold([] { say("held\n"); });
        }
        std::exit(5);
      },
      ::testing::ExitedWithCode(5), "^earlier handler\n$");
}

// The thread that calls exit() may be the one the hold would wait for.
TEST(ExitHoldDeathTest, ExitOnAnotherThreadRunsNothingOfIt) {
  EXPECT_EXIT(
      {
        registerEarlierHandler();
        ExitHold hold([] { say("held\n"); });
        std::thread([] { std::exit(6); }).join();
      },
      ::testing::ExitedWithCode(6), "^earlier handler\n$");
}

TEST(ExitHoldDeathTest, ALaterHoldTakesThePlaceOfOneThatIsGone) {
  EXPECT_EXIT(
      {
        {
          ExitHold first([] { say("first\n"); });
        }
        ExitHold second([] { say("second\n"); });
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "^second\n$");
}

TEST(ExitHoldDeathTest, TwoAtATimeAbort) {
  EXPECT_DEATH(
      {
        ExitHold first([] {});
        ExitHold second([] {});
      },
      "a second ExitHold");
}

}  // namespace
}  // namespace KELVORAN_Timestamp
