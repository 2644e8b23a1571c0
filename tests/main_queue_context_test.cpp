#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/application.h"
#include "tests/fakes/fake_platform.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::FakeMainQueue;

TEST(MainQueueContextTest, StepsRunInTheirTurnAmongTheQueuesOthers) {
  FakeMainQueue queue;
  MainQueueContext context(queue);
  std::vector<std::string> ran;
  context.async([&ran] { ran.push_back("context 1"); });
  queue.async([&ran] { ran.push_back("queue"); });
  context.async([&ran] { ran.push_back("context 2"); });
  EXPECT_TRUE(ran.empty()) << "a step ran inside async()";
  EXPECT_EQ(queue.drain(), 3);
  EXPECT_EQ(ran, (std::vector<std::string>{"context 1", "queue", "context 2"}));
}

TEST(MainQueueContextTest, StepsStillQueuedWhenTheContextGoesAreDropped) {
  FakeMainQueue queue;
  std::vector<std::string> ran;
  auto context = std::make_optional<MainQueueContext>(queue);
  context->async([&ran] { ran.push_back("dropped"); });
  queue.async([&ran] { ran.push_back("queue"); });
  context.reset();
  queue.drain();
  EXPECT_EQ(ran, std::vector<std::string>{"queue"});
}

// As its owner may be: the step that destroys the context runs to its end, the ones behind it
// queued through the same context do not run.
TEST(MainQueueContextTest, AStepMayDestroyItsOwnContext) {
  FakeMainQueue queue;
  std::vector<std::string> ran;
  auto context = std::make_unique<MainQueueContext>(queue);
  context->async([&ran, &context] {
    context.reset();
    ran.push_back("destroyed its context");
  });
  context->async([&ran] { ran.push_back("behind it"); });
  queue.drain();
  EXPECT_EQ(ran, std::vector<std::string>{"destroyed its context"});
}

// As from Qt's D-Bus thread: steps queued from another thread while the main thread serves the
// queue all run there, in their order (ThreadSanitizer checks the hand-over).
TEST(MainQueueContextTest, StepsFromAnotherThreadRunOnTheMainThreadInOrder) {
  FakeMainQueue queue;
  MainQueueContext context(queue);
  constexpr int kSteps = 1000;
  std::vector<int> ran;
  const std::thread::id mainThread = std::this_thread::get_id();
  bool allOnMainThread = true;
  std::thread other([&] {
    for (int i = 0; i < kSteps; ++i) {
      context.async([&ran, &allOnMainThread, mainThread, i] {
        allOnMainThread = allOnMainThread && std::this_thread::get_id() == mainThread;
        ran.push_back(i);
      });
    }
  });
  while (ran.size() < static_cast<std::size_t>(kSteps)) {
    queue.drain();
    std::this_thread::yield();
  }
  other.join();
  EXPECT_TRUE(allOnMainThread);
  std::vector<int> expected(kSteps);
  for (int i = 0; i < kSteps; ++i) {
    expected[static_cast<std::size_t>(i)] = i;
  }
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
