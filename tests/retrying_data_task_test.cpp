/*
 * Tests the retry logic of a single transmission: how long it pauses, how often it tries and what
 * it hands over at the end. A transport error with retries left is reported, followed by a pause
 * and a new attempt from the delivery thread; an HTTP answer of whatever status, or an error with
 * no retries left, goes to the final callback. A recording sleeper notes the pauses so that
 * nothing really waits. The last tests run the same logic through the delegate and read its log.
 */
#include <gtest/gtest.h>

#include <limits>

#include "stamping/retrying_data_task.h"
#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// The next wait is the current one plus the square of (budget - remaining) in seconds, counted in
// microseconds. With budget 4 and remaining 2, 4000000 grows by 2 * 2 seconds to 8000000. Results
// above the 32-bit maximum stay at that maximum.
TEST(NextWaitTest, GrowsByTheSquareOfTheRetriesDoneInSeconds) {
  struct Row {
    const char* name;
    std::uint32_t wait;
    std::int64_t budget;
    std::int64_t remaining;
    std::uint32_t expected;
  };
  constexpr std::uint32_t kLargest = std::numeric_limits<std::uint32_t>::max();
  // The rows near the limit differ by one microsecond: kLargest - 1000000 plus one second lands
  // exactly on the maximum, while kLargest - 999999 would pass it by one. In the row with budget
  // 100 the square alone, 99 * 99 = 9801 seconds, is already too large. In the last row even a
  // 64-bit square would overflow.
  const Row rows[] = {
      {"first retry keeps the wait", 3000000, 4, 4, 3000000},
      {"second adds one second", 3000000, 4, 3, 4000000},
      {"third adds four", 4000000, 4, 2, 8000000},
      {"fourth adds nine", 8000000, 4, 1, 17000000},
      {"largest that fits", kLargest - 1000000, 24, 23, kLargest},
      {"sum beyond 32 bits is capped", kLargest - 999999, 24, 23, kLargest},
      {"square beyond 32 bits is capped", 3000000, 100, 1, kLargest},
      {"absurd budget is capped", 3000000, std::numeric_limits<std::int64_t>::max(), 1, kLargest},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(nextWait(row.wait, row.budget, row.remaining), row.expected);
  }
}

// The callbacks can run on the session's delivery thread while the test reads from its own, so
// reports and finals are touched under the mutex and the accessors return copies.
class RetryingDataTaskTest : public ::testing::Test {
 protected:
  struct Final {
    std::optional<std::string> body;
    std::optional<UrlResponse> response;
    std::optional<UrlError> error;
  };

  // The budget is passed twice, as the total and as the retries still left, which are equal at the
  // start. The method returns after the first attempt is begun; the test supplies the answers.
  void start(std::int64_t budget, std::uint32_t wait = 3000000) {
    UrlRequest request;
    request.url = "https://attendance.test/api/osx/v1/stamp/arrival?tim=20240115083000";
    request.httpMethod = "POST";
    request.headerFields = {{"X-OSX-NUMBER", "C02TEST123"}};
    retryingDataTask(
        session, request, "開始時の打刻", budget, budget, wait, sleeper,
        [this](const std::string& stamp, std::int64_t count, const UrlError& error) {
          std::lock_guard lock(mutex);
          reports.push_back(stamp + " " + std::to_string(count) + " " + error.message);
        },
        [this](std::optional<std::string> body, std::optional<UrlResponse> response,
               std::optional<UrlError> error) {
          std::lock_guard lock(mutex);
          finals.push_back({body, response, error});
        });
  }

  std::vector<std::string> reportsSoFar() {
    std::lock_guard lock(mutex);
    return reports;
  }

  std::vector<Final> finalsSoFar() {
    std::lock_guard lock(mutex);
    return finals;
  }

  FakeUrlSession session;
  RecordingSleeper sleeper;
  std::mutex mutex;
  std::vector<std::string> reports;
  std::vector<Final> finals;
};

// With no retries left, the first error is the final result: no report and no pause come before
// it.
TEST_F(RetryingDataTaskTest, BudgetZeroHandsATransportErrorOverAtOnce) {
  start(0);
  session.answerTransportError();

  EXPECT_EQ(session.requestCount(), 1u);
  EXPECT_TRUE(reportsSoFar().empty());
  EXPECT_TRUE(sleeper.pauses().empty());
  ASSERT_EQ(finalsSoFar().size(), 1u);
  EXPECT_EQ(finalsSoFar()[0].error->code, 7);
  EXPECT_FALSE(finalsSoFar()[0].response.has_value());
}

// A budget of 4 means five attempts, because the first one is not a retry.
TEST_F(RetryingDataTaskTest, BudgetFourRetriesWithGrowingPausesThenGivesUp) {
  start(4);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Stops the test if a failed attempt was not followed by exactly one new request, since the
    // next answer would have nothing to go to.
    ASSERT_EQ(session.unanswered(), 1u) << "attempt " << attempt;
    session.answerTransportError({"libcurl", 28, "Timeout was reached"});
  }

  EXPECT_EQ(session.requestCount(), 5u);
  EXPECT_EQ(session.unanswered(), 0u);
  EXPECT_EQ(reportsSoFar(), (std::vector<std::string>{
                                "開始時の打刻 4 Timeout was reached",
                                "開始時の打刻 3 Timeout was reached",
                                "開始時の打刻 2 Timeout was reached",
                                "開始時の打刻 1 Timeout was reached",
                            }));
  // The starting wait is used before the first retry and grows afterwards: by 0 seconds to
  // 3000000, by 1 to 4000000, by 4 to 8000000. The fifth failure ends the transmission, so no
  // further pause follows.
  EXPECT_EQ(sleeper.pauses(), (std::vector<std::uint32_t>{3000000, 3000000, 4000000, 8000000}));
  ASSERT_EQ(finalsSoFar().size(), 1u);
  EXPECT_EQ(finalsSoFar()[0].error->code, 28);

  for (std::size_t i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(session.request(i).url, session.request(0).url);
    EXPECT_EQ(session.request(i).httpMethod, "POST");
    EXPECT_EQ(session.request(i).headerFields, session.request(0).headerFields);
    // Every later attempt starts from the delivery thread, after the pause.
    EXPECT_EQ(session.callerOf(i), session.deliveryThreadId());
  }
  EXPECT_EQ(session.callerOf(0), std::this_thread::get_id());
}

TEST_F(RetryingDataTaskTest, SuccessOnTheThirdAttemptEndsTheTransmission) {
  start(4);
  session.answerTransportError();
  session.answerTransportError();
  session.answerStatus(200, "ok");

  EXPECT_EQ(reportsSoFar().size(), 2u);
  EXPECT_EQ(session.requestCount(), 3u);
  EXPECT_EQ(session.unanswered(), 0u);
  ASSERT_EQ(finalsSoFar().size(), 1u);
  EXPECT_EQ(finalsSoFar()[0].body, "ok");
  EXPECT_EQ(finalsSoFar()[0].response->statusCode, 200);
  EXPECT_FALSE(finalsSoFar()[0].error.has_value());
}

// The server was reached, so the 500 goes to the final callback although all four retries are
// still left.
TEST_F(RetryingDataTaskTest, AnHttpErrorStatusIsAnAnswerNotARetry) {
  start(4);
  session.answerStatus(500, "down");

  EXPECT_EQ(session.requestCount(), 1u);
  EXPECT_TRUE(reportsSoFar().empty());
  ASSERT_EQ(finalsSoFar().size(), 1u);
  EXPECT_EQ(finalsSoFar()[0].response->statusCode, 500);
}

TEST_F(RetryingDataTaskTest, ALargeBudgetKeepsRetryingWithTheWaitCapped) {
  start(30);
  for (int attempt = 0; attempt < 31; ++attempt) {
    session.answerTransportError();
  }

  const std::vector<std::uint32_t> pauses = sleeper.pauses();
  ASSERT_EQ(pauses.size(), 30u);
  // The squares of 0 to 23 add up to 4324 seconds, more than the roughly 4294 that 32 bits of
  // microseconds can hold, so from the 25th pause on the wait stays at the maximum. The sorted
  // check below would catch a value that wrapped round.
  EXPECT_EQ(pauses.back(), std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(std::is_sorted(pauses.begin(), pauses.end()));
  EXPECT_EQ(finalsSoFar().size(), 1u);
}

class ErrorIndicatorTest : public DelegateTest {
 protected:
  // Gives the delegate four retries and a starting wait of three seconds in place of its defaults.
  ErrorIndicatorTest() : DelegateTest(4, 3000000) {}
};

TEST_F(ErrorIndicatorTest, ReportsCountDownAgainstTheBudgetWithTheErrorText) {
  giveSerialNumber();
  delegate.arrive("", [] {});
  for (int attempt = 0; attempt < 5; ++attempt) {
    fakes.session.answerTransportError({"libcurl", 7, "Couldn't connect to server"});
  }

  std::vector<std::string> reports;
  for (const std::string& entry : logged()) {
    if (entry.find("at errorIndicator(stamp:count:error:)") != std::string::npos) {
      reports.push_back(entry);
    }
  }
  std::vector<std::string> expected;
  // Each of the first four failures logs two lines, the retries left out of 4 and the error text.
  // The fifth failure has no retries left and is not reported here.
  for (int count = 4; count >= 1; --count) {
    expected.push_back("開始時の打刻のサーバーへの送信失敗.送信回数:" + std::to_string(count) +
                       "/4  at errorIndicator(stamp:count:error:)");
    expected.push_back("Couldn't connect to server  at errorIndicator(stamp:count:error:)");
  }
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(fakes.sleeper.pauses(),
            (std::vector<std::uint32_t>{3000000, 3000000, 4000000, 8000000}));
}

using DefaultBudgetTest = DelegateTest;

// The default budget is 0, so one transport error ends the transmission without a pause or an
// errorIndicator line.
TEST_F(DefaultBudgetTest, TheAgentsOwnBudgetMakesOneAttemptAndReportsNothing) {
  EXPECT_EQ(delegate.numberOfTimes, 0);
  EXPECT_EQ(delegate.numberOfWaitUseconds, 3000000u);
  giveSerialNumber();
  delegate.leave("", [] {});
  fakes.session.answerTransportError();

  EXPECT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_TRUE(fakes.sleeper.pauses().empty());
  for (const std::string& entry : logged()) {
    EXPECT_EQ(entry.find("errorIndicator"), std::string::npos) << entry;
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
