// The count of end-of-work requests waiting for their answer that the sleep inhibitor and the hold
// on exit() go by.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/session/end_of_work_requests.h"
#include "tests/fakes/fake_platform.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// A request as the stamp operations build it: its URL and the stamp it carries.
UrlRequest requestFor(const std::string& path) {
  UrlRequest request;
  request.url = "https://attendance.test:8443/api/osx/v1/" + path + "20240115083000";
  if (path.starts_with("stamp/")) {
    request.stamp = StampOnRequest{
        path.starts_with("stamp/arrival") ? Stamp::arrival : Stamp::leaving, "20240115083000"};
  }
  return request;
}

class EndOfWorkRequestsTest : public ::testing::Test {
 protected:
  EndOfWorkRequestsTest() {
    requests.setIdleHandler([this] { ++idle; });
  }

  FakeUrlSession session;
  FakeMainQueue mainQueue;
  EndOfWorkRequests requests{session, mainQueue};
  int idle = 0;
};

TEST_F(EndOfWorkRequestsTest, CountsEndOfWorkRequestsUntilTheLastAnswerHasBeenHandled) {
  std::vector<std::string> handled;
  requests.dataTask(requestFor("stamp/arrival?tim="),
                    [&](auto, auto, auto) { handled.push_back("arrival"); });
  EXPECT_FALSE(requests.anyWaiting()) << "a start-of-work request does not count";

  bool waitingInsideCompletion = false;
  requests.dataTask(requestFor("stamp/leaving?tim="), [&](auto, auto, auto) {
    waitingInsideCompletion = requests.anyWaiting();
    handled.push_back("leaving 1");
  });
  requests.dataTask(requestFor("stamp/leaving?tim="),
                    [&](auto, auto, auto) { handled.push_back("leaving 2"); });
  EXPECT_TRUE(requests.anyWaiting());

  session.answerStatus(200);
  session.answerStatus(200);
  EXPECT_TRUE(waitingInsideCompletion) << "counted until its completion has returned";
  EXPECT_TRUE(requests.anyWaiting());
  EXPECT_EQ(mainQueue.drain(), 0);

  session.answerTransportError();
  EXPECT_FALSE(requests.anyWaiting());
  EXPECT_EQ(handled, (std::vector<std::string>{"arrival", "leaving 1", "leaving 2"}));
  EXPECT_EQ(mainQueue.drain(), 1);
  EXPECT_EQ(idle, 1);
}

// The retrying transmission starts its next attempt from inside the previous one's completion: the
// request keeps counting through it.
TEST_F(EndOfWorkRequestsTest, ARetryStartedFromTheCompletionKeepsTheRequestWaiting) {
  requests.dataTask(requestFor("stamp/leaving?tim="), [&](auto, auto, auto) {
    requests.dataTask(requestFor("stamp/leaving?tim="), [](auto, auto, auto) {});
  });
  session.answerTransportError();
  EXPECT_TRUE(requests.anyWaiting());
  EXPECT_EQ(mainQueue.drain(), 0);

  session.answerStatus(201);
  EXPECT_FALSE(requests.anyWaiting());
  EXPECT_EQ(mainQueue.drain(), 1);
  EXPECT_EQ(idle, 1);
}

// The GUI thread inside exit() cannot go back to its loop for the idle handler: it blocks instead.
TEST_F(EndOfWorkRequestsTest, AWaitForNoneWaitingEndsOnceTheLastAnswerHasBeenHandled) {
  std::atomic<bool> handled = false;
  requests.dataTask(requestFor("stamp/arrival?tim="), [](auto, auto, auto) {});
  requests.dataTask(requestFor("stamp/leaving?tim="), [&](auto, auto, auto) { handled = true; });
  std::thread answering([this] {
    session.answerStatus(200);
    session.answerStatus(200);
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const bool noneWaiting = requests.waitUntilNoneWaiting(deadline);
  EXPECT_TRUE(noneWaiting);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "woken by the deadline, not the answer";
  EXPECT_TRUE(handled) << "the wait ended before the completion had run";
  answering.join();
}

TEST_F(EndOfWorkRequestsTest, AWaitForNoneWaitingEndsAtItsDeadlineWhileARequestWaits) {
  requests.dataTask(requestFor("stamp/leaving?tim="), [](auto, auto, auto) {});

  EXPECT_FALSE(requests.waitUntilNoneWaiting(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(50)));
  EXPECT_TRUE(requests.anyWaiting());
  session.answerStatus(200);
  EXPECT_TRUE(requests.waitUntilNoneWaiting(std::chrono::steady_clock::now()));
}

TEST_F(EndOfWorkRequestsTest, TellsWhenTheLatestEndOfWorkRequestWasMade) {
  const auto before = std::chrono::steady_clock::now();
  requests.dataTask(requestFor("stamp/leaving?tim="), [](auto, auto, auto) {});
  const auto between = std::chrono::steady_clock::now();
  requests.dataTask(requestFor("stamp/arrival?tim="), [](auto, auto, auto) {});
  EXPECT_GE(requests.latestStart(), before);
  EXPECT_LE(requests.latestStart(), between) << "a start-of-work request moved it";

  requests.dataTask(requestFor("stamp/leaving?tim="), [](auto, auto, auto) {});
  EXPECT_GE(requests.latestStart(), between);
  session.answerAllWithStatus(200);
}

TEST_F(EndOfWorkRequestsTest, AStartOfWorkRequestDoesNotHoldAWaitForNoneWaiting) {
  requests.dataTask(requestFor("stamp/arrival?tim="), [](auto, auto, auto) {});

  EXPECT_TRUE(requests.waitUntilNoneWaiting(std::chrono::steady_clock::now()));
  session.answerStatus(200);
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
