/*
 * Covers the walk that resends stamps whose entries are still in the defaults store. An entry's
 * key is the stamp's name, an underscore and a time, and its value is the time to send; other keys
 * in the store are passed over. The walk is started directly or by a 200 answer to a new
 * start-of-work stamp. Requests stay open in the fake session until a test answers them, which
 * lets a test hold one resend open while another walk begins.
 */
#include <gtest/gtest.h>

#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

class RetryUnsentTest : public DelegateTest {
 protected:
  // Without a serial number the delegate sends nothing, and there would be no requests to check.
  RetryUnsentTest() { giveSerialNumber(); }

  // The walk's own lines, in order.
  std::vector<std::string> walkLines() const {
    std::vector<std::string> lines;
    for (const std::string& entry : logged()) {
      if (entry.find("at retryUnsent()") != std::string::npos) {
        lines.push_back(entry);
      }
    }
    return lines;
  }
};

// The foreign key is neither listed nor sent, so the walk leaves no trace at all.
TEST_F(RetryUnsentTest, AnEmptyStoreWalksSilently) {
  fakes.defaults.setString("AppleLanguages", "ja");
  delegate.retryUnsent();
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(fakes.session.requestCount(), 0u);
}

TEST_F(RetryUnsentTest, SendsEveryEntryOnceUnderItsOwnKindListingEachFirst) {
  fakes.defaults.setString("終了時の打刻_20240110180000", "20240110180000");
  fakes.defaults.setString("終了時の打刻_20240111180000", "20240111180000");
  fakes.defaults.setString("開始時の打刻_20240112090000", "20240112090000");
  fakes.defaults.setString("NSWindow Frame", "0 0 100 100");

  delegate.retryUnsent();

  const std::vector<std::string> lines = walkLines();
  // Three entries give two lines each, a listing line and a "called" line. The window frame key
  // adds none.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(count(lines, "retryUnsent -> leave called  at retryUnsent()"), 2);
  EXPECT_EQ(count(lines, "retryUnsent -> arrive called  at retryUnsent()"), 1);

  // Each listing line comes right before its "called" line, which the called operation follows.
  const std::vector<std::string> entries = logged();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].rfind("retryUnsent： ", 0) != 0) {
      continue;
    }
    SCOPED_TRACE(entries[i]);
    // Guards the two look-aheads below: the "called" line and the first line of the called
    // operation.
    ASSERT_LT(i + 2, entries.size());
    const bool arrival = entries[i].find("開始時の打刻") != std::string::npos;
    EXPECT_EQ(entries[i + 1], arrival ? "retryUnsent -> arrive called  at retryUnsent()"
                                      : "retryUnsent -> leave called  at retryUnsent()");
    EXPECT_EQ(entries[i + 2].rfind(
                  arrival ? "Call: 開始時の打刻 param -> [" : "Call: 終了時の打刻 param -> [", 0),
              0u);
  }

  ASSERT_EQ(fakes.session.requestCount(), 3u);
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < 3; ++i) {
    urls.push_back(fakes.session.request(i).url);
  }
  // Sorted so that the test does not depend on the order in which the store yields its entries.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{
                      std::string(kBaseUrl) + "stamp/arrival?tim=20240112090000",
                      std::string(kBaseUrl) + "stamp/leaving?tim=20240110180000",
                      std::string(kBaseUrl) + "stamp/leaving?tim=20240111180000",
                  }));
  EXPECT_EQ(fakes.defaults.contents().size(), 4u) << "a resend makes no new entry";
}

// The value reads as empty text, so the request goes out with nothing after "tim=", and the line
// that would show the value is left out.
TEST_F(RetryUnsentTest, AnEntryWhoseValueIsNotTextIsResentWithoutItsListingLine) {
  fakes.defaults.setNonText("終了時の打刻_20240110180000");
  delegate.retryUnsent();

  EXPECT_EQ(walkLines(), std::vector<std::string>{"retryUnsent -> leave called  at retryUnsent()"});
  ASSERT_EQ(fakes.session.requestCount(), 1u);
  EXPECT_EQ(fakes.session.request(0).url, std::string(kBaseUrl) + "stamp/leaving?tim=");
}

// The first request starts on the test's thread. Its 200 answer is handled on the delivery thread,
// which removes the new entry and walks the store right there, so the resend starts on that thread
// too.
TEST_F(RetryUnsentTest, RunsOnTheDeliveryThreadAfterAConfirmedNewStartOfWork) {
  fakes.defaults.setString("終了時の打刻_20240110180000", "20240110180000");
  delegate.arrive("", [] {});
  fakes.session.answerStatus(200, "ok");

  ASSERT_EQ(fakes.session.requestCount(), 2u);
  EXPECT_EQ(fakes.session.callerOf(0), std::this_thread::get_id());
  EXPECT_EQ(fakes.session.callerOf(1), fakes.session.deliveryThreadId());

  // Its confirmation removes the entry and starts nothing further.
  fakes.session.answerStatus(200, "ok");
  EXPECT_EQ(fakes.session.requestCount(), 2u);
  EXPECT_TRUE(fakes.defaults.contents().empty());
}

TEST_F(RetryUnsentTest, AnEntryStillUnderWayIsSentAgainByTheNextWalkWithTheSameTime) {
  fakes.defaults.setString("終了時の打刻_20240110180000", "20240110180000");
  delegate.arrive("", [] {});
  fakes.session.answerStatus(200, "ok");  // first walk: resend of the old entry, unanswered

  // An hour later the second start of work gets a key of its own; within the same second it would
  // share the first one's entry.
  fakes.clock.set(fakes.clock.now() + std::chrono::hours(1));
  delegate.arrive("", [] {});
  ASSERT_EQ(fakes.session.requestCount(), 3u);
  fakes.session.answerStatusAt(2, 200, "ok");  // the second new start of work, before the resend

  // Requests 0 and 2 are the new starts of work, 1 and 3 the resends. Request 1 is still open, so
  // its entry is still stored and the second walk sends it again as request 3.
  ASSERT_EQ(fakes.session.requestCount(), 4u);
  EXPECT_EQ(fakes.session.request(3).url, fakes.session.request(1).url);
  EXPECT_EQ(fakes.session.request(3).url,
            std::string(kBaseUrl) + "stamp/leaving?tim=20240110180000");
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
