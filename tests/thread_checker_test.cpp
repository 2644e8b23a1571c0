#include "common/thread_checker.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

TEST(ThreadCheckerTest, HoldsOnlyOnTheThreadItWasMadeOn) {
  const ThreadChecker checker;
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.calledOnValidThread(); }).join();

  EXPECT_TRUE(checker.calledOnValidThread());
  EXPECT_FALSE(elsewhere);
}

#ifndef NDEBUG
// The debug and sanitizer builds stop where a main-thread operation is reached from another
// thread, as the delivery thread would if a completion called it directly.
using MainThreadOperationsTest = DelegateTest;

TEST_F(MainThreadOperationsTest, StopWhenCalledFromAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([this] { delegate.quit(); }).join(), "calledOnValidThread");
  EXPECT_DEATH(std::thread([this] { delegate.powerOff(); }).join(), "calledOnValidThread");
  EXPECT_DEATH(std::thread([this] { delegate.applicationShouldTerminate(); }).join(),
               "calledOnValidThread");
}
#endif

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
