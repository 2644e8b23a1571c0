#include "platform/linux/session/agent_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::FakeUrlSession;
using fakes::InMemoryDefaultsStore;

constexpr char kBase[] = "https://timestamp.example/api/osx/v1/";

// A request as arrive() and leave() build it; `made` is the new stamp's place in the run, 0 for an
// entry sent again from the store.
UrlRequest stampRequest(const std::string& kindPath, const std::string& stampTime,
                        std::uint64_t made) {
  UrlRequest request;
  request.url = kBase + kindPath + stampTime;
  request.httpMethod = "POST";
  request.stamp = StampOnRequest{kindPath == "stamp/leaving?tim=" ? Stamp::leaving : Stamp::arrival,
                                 stampTime, made};
  return request;
}

struct TimeRow {
  const char* name;
  std::string stored;
  std::string shown;
};

class ReadableStampTimeTest : public ::testing::TestWithParam<TimeRow> {};

TEST_P(ReadableStampTimeTest, ShowsFourteenDigitsAsADateAndAnythingElseAsItIsOnOneLine) {
  EXPECT_EQ(readableStampTime(GetParam().stored), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadableStampTimeTest,
    ::testing::Values(TimeRow{"fourteenDigits", "20240115083000", "2024-01-15 08:30:00"},
                      TimeRow{"twelveHourWithMarker", "2024011583000 AM", "2024011583000 AM"},
                      TimeRow{"thirteenDigits", "2024011508300", "2024011508300"},
                      TimeRow{"fourteenWithALetter", "2024011508300x", "2024011508300x"},
                      TimeRow{"empty", "", ""},
                      TimeRow{"controlCharacters", "2024\t01\n15\x7f", "2024\\t01\\n15\\x7f"},
                      TimeRow{"backslash", "2024\\n", "2024\\\\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusReportTest, BeforeAnyStampSaysNoneAndCountsTheEntries) {
  ReportedStatus status;
  status.unsent = {{"終了時の打刻_20240114180000", "20240114180000"}};
  EXPECT_EQ(statusReport(status),
            "Last stamp: none\n"
            "Unsent entries: 1\n"
            "Unsent: 終了時の打刻_20240114180000\t2024-01-14 18:00:00\n");
}

TEST(StatusReportTest, GivesTheLastStampInTabSeparatedFieldsAndKeepsEveryEntryOnItsLine) {
  ReportedStatus status;
  status.last = ReportedStatus::LastStamp{Stamp::leaving, "20240115083000", "refused: HTTP 500"};
  status.unsent = {{"開始時の打刻_2024011583000 AM", "2024011583000 AM"},
                   {"終了時の打刻_bad\nkey", ""}};
  EXPECT_EQ(statusReport(status),
            "Last stamp: leaving\t2024-01-15 08:30:00\trefused: HTTP 500\n"
            "Unsent entries: 2\n"
            "Unsent: 開始時の打刻_2024011583000 AM\t2024011583000 AM\n"
            "Unsent: 終了時の打刻_bad\\nkey\t\n");
}

// What the network supplied reaches Status() escaped once, and --status shows it without
// escaping it a second time; an outcome with a control character left in it (no agent of ours
// sends one) is escaped there.
TEST(StatusReportTest, ShowsATransportMessageEscapedOnceWhateverItHolds) {
  const StampOutcome outcome{StampOutcome::State::notReceived, 0,
                             "Could not resolve host: a\nb\x1b[2J\\"};
  EXPECT_EQ(outcomeText(outcome), "not received: Could not resolve host: a\\nb\\x1b[2J\\\\");

  ReportedStatus status;
  status.last = ReportedStatus::LastStamp{Stamp::arrival, "20240115083000", outcomeText(outcome)};
  EXPECT_EQ(statusReport(status),
            "Last stamp: arrival\t2024-01-15 08:30:00\tnot received: Could not resolve host: "
            "a\\nb\\x1b[2J\\\\\n"
            "Unsent entries: 0\n");

  status.last->outcome = "not received: a\tb";
  EXPECT_EQ(statusReport(status),
            "Last stamp: arrival\t2024-01-15 08:30:00\tnot received: a\\tb\n"
            "Unsent entries: 0\n");
}

struct ConfirmedRow {
  const char* name;
  std::optional<std::string> lastOutcome;  // none: no stamp yet
  std::size_t unsent;
  bool confirmed;
};

class EveryStampConfirmedTest : public ::testing::TestWithParam<ConfirmedRow> {};

TEST_P(EveryStampConfirmedTest, OnlyWithNoEntryKeptAndTheLastStampConfirmed) {
  ReportedStatus status;
  if (GetParam().lastOutcome) {
    status.last =
        ReportedStatus::LastStamp{Stamp::leaving, "20240115180000", *GetParam().lastOutcome};
  }
  for (std::size_t index = 0; index < GetParam().unsent; ++index) {
    status.unsent.push_back({"終了時の打刻_2024011418000" + std::to_string(index), "x"});
  }
  EXPECT_EQ(everyStampConfirmed(status), GetParam().confirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EveryStampConfirmedTest,
    ::testing::Values(ConfirmedRow{"noStampNoEntry", std::nullopt, 0, true},
                      ConfirmedRow{"confirmed", "confirmed", 0, true},
                      ConfirmedRow{"confirmedWithOlderEntriesKept", "confirmed", 2, false},
                      ConfirmedRow{"noStampYetEntriesFromBefore", std::nullopt, 1, false},
                      ConfirmedRow{"waitingForTheAnswer", kSending, 1, false},
                      ConfirmedRow{"refused", "refused: HTTP 500", 1, false},
                      ConfirmedRow{"notReceived", "not received: Couldn't connect to server", 1,
                                   false},
                      // Its entry gone all the same (removed by hand): still not confirmed.
                      ConfirmedRow{"refusedEntryGone", "refused: HTTP 500", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusToolTipTest, NamesTheProductTheLastStampAndTheNumberOfUnsentEntries) {
  AgentStatus status;
  EXPECT_EQ(statusToolTip("KELVORAN Timestamp", status),
            "KELVORAN Timestamp\n前回の打刻：なし\n未送信の打刻：0件");

  status.last = AgentStatus::LastStamp{
      Stamp::arrival, "20240115083000", {StampOutcome::State::confirmed, 0, std::nullopt}};
  status.unsent = {{"終了時の打刻_20240114180000", "20240114180000"}, {"開始時の打刻_x", "x"}};
  EXPECT_EQ(statusToolTip("KELVORAN Timestamp", status),
            "KELVORAN Timestamp\n前回の打刻：開始時の打刻 2024-01-15 08:30:00 送信済み\n"
            "未送信の打刻：2件");

  status.last->outcome = {StampOutcome::State::refused, 503, std::nullopt};
  EXPECT_NE(statusToolTip("P", status).find("失敗（HTTP 503）"), std::string::npos);
  status.last->outcome = {StampOutcome::State::notReceived, 0, "Couldn't connect to server"};
  EXPECT_NE(statusToolTip("P", status).find("未送信（サーバに接続できませんでした）"),
            std::string::npos);
  status.last->outcome = {StampOutcome::State::sending, 0, std::nullopt};
  EXPECT_NE(statusToolTip("P", status).find("送信中"), std::string::npos);
}

TEST(UnsentListingsTest, ListsOnlyKeysThatNameAStampSortedWithTheirTexts) {
  InMemoryDefaultsStore store;
  store.setString("終了時の打刻_20240114180000", "20240114180000");
  store.setString("AppleLanguages", "ja");
  store.setString("開始時の打刻_20240115083000", "20240115083000");
  store.setNonText("開始時の打刻_20240101000000");
  const std::vector<UnsentListing> listings = unsentListings(store);
  ASSERT_EQ(listings.size(), 3U);
  EXPECT_EQ(listings[0].key, "終了時の打刻_20240114180000");
  EXPECT_EQ(listings[1].key, "開始時の打刻_20240101000000");
  EXPECT_EQ(listings[1].storedTime, "");
  EXPECT_EQ(listings[2].key, "開始時の打刻_20240115083000");
  EXPECT_EQ(listings[2].storedTime, "20240115083000");
}

TEST(UnsentListingsTest, AThousandEntriesAreAllListed) {
  InMemoryDefaultsStore store;
  for (int index = 0; index < 1000; ++index) {
    const std::string time = "2024011508" + std::to_string(1000 + index);
    store.setString("終了時の打刻_" + time, time);
  }
  ReportedStatus status;
  status.unsent = unsentListings(store);
  EXPECT_EQ(status.unsent.size(), 1000U);
  EXPECT_NE(statusReport(status).find("Unsent entries: 1000\n"), std::string::npos);
}

class StampObserverTest : public ::testing::Test {
 protected:
  InMemoryDefaultsStore store;
  FakeUrlSession session;
  std::atomic<int> changes{0};
  StampObserver observer{session, store, [this] { ++changes; }};
  std::uint64_t made = 0;

  // What arrive() and leave() do: record the entry, then send it; a confirmation removes it. A new
  // stamp comes with its place among this run's new stamps, a resend with none.
  void send(const char* kindPath, const char* raw, const std::string& time, bool isNew = true) {
    const std::string key = std::string(raw) + "_" + time;
    store.setString(key, time);
    observer.dataTask(stampRequest(kindPath, time, isNew ? ++made : 0),
                      [this, key](std::optional<std::string>, std::optional<UrlResponse> response,
                                  std::optional<UrlError>) {
                        if (response && response->statusCode == 200) {
                          store.removeObject(key);
                        }
                      });
  }
};

TEST_F(StampObserverTest, ForwardsEveryRequestUnchanged) {
  send("stamp/arrival?tim=", "開始時の打刻", "20240115083000");
  UrlRequest other;
  other.url = "https://elsewhere.example/";
  observer.dataTask(other, [](auto, auto, auto) {});
  ASSERT_EQ(session.requestCount(), 2U);
  EXPECT_EQ(session.request(0).url, std::string(kBase) + "stamp/arrival?tim=20240115083000");
  EXPECT_EQ(session.request(0).httpMethod, "POST");
  EXPECT_EQ(session.request(1).url, "https://elsewhere.example/");
}

TEST_F(StampObserverTest, AConfirmedStampIsShownAfterItsEntryIsGone) {
  EXPECT_FALSE(observer.status().last.has_value());
  send("stamp/arrival?tim=", "開始時の打刻", "20240115083000");
  AgentStatus status = observer.status();
  ASSERT_TRUE(status.last.has_value());
  EXPECT_EQ(status.last->stamp, Stamp::arrival);
  EXPECT_EQ(status.last->stampTime, "20240115083000");
  EXPECT_EQ(outcomeText(status.last->outcome), kSending);
  EXPECT_EQ(status.unsent.size(), 1U);

  session.answerStatus(200, "{}");
  status = observer.status();
  EXPECT_EQ(outcomeText(status.last->outcome), "confirmed");
  EXPECT_TRUE(status.unsent.empty());
}

TEST_F(StampObserverTest, ARefusedStampAndALostOneKeepTheirEntries) {
  send("stamp/leaving?tim=", "終了時の打刻", "20240115180000");
  session.answerStatus(500, "busy");
  AgentStatus status = observer.status();
  EXPECT_EQ(status.last->stamp, Stamp::leaving);
  EXPECT_EQ(outcomeText(status.last->outcome), "refused: HTTP 500");
  EXPECT_EQ(status.unsent.size(), 1U);

  send("stamp/arrival?tim=", "開始時の打刻", "20240115190000");
  session.answerTransportError();
  status = observer.status();
  EXPECT_EQ(status.last->stamp, Stamp::arrival);
  EXPECT_EQ(outcomeText(status.last->outcome), "not received: Couldn't connect to server");
  EXPECT_EQ(status.unsent.size(), 2U);
}

TEST_F(StampObserverTest, AResendOfAnOlderEntryLeavesTheLastStampAlone) {
  send("stamp/arrival?tim=", "開始時の打刻", "20240115083000");
  send("stamp/leaving?tim=", "終了時の打刻", "20240114180000", false);  // yesterday's, resent
  session.answerStatus(200);
  session.answerStatus(500);
  const AgentStatus status = observer.status();
  EXPECT_EQ(status.last->stamp, Stamp::arrival);
  EXPECT_EQ(status.last->stampTime, "20240115083000");
  EXPECT_EQ(outcomeText(status.last->outcome), "confirmed");
  ASSERT_EQ(status.unsent.size(), 1U);
  EXPECT_EQ(status.unsent[0].key, "終了時の打刻_20240114180000");
}

TEST_F(StampObserverTest, AResendOfTheLastStampUpdatesItsOutcome) {
  send("stamp/leaving?tim=", "終了時の打刻", "20240115180000");
  session.answerStatus(500);
  send("stamp/leaving?tim=", "終了時の打刻", "20240115180000", false);
  EXPECT_EQ(outcomeText(observer.status().last->outcome), kSending);
  session.answerStatus(200);
  EXPECT_EQ(outcomeText(observer.status().last->outcome), "confirmed");
}

// The clock goes back between two stamps (daylight saving time ends, the zone changes): the stamp
// made later is the last one, though its time reads earlier, and neither an older stamp's next
// attempt nor a resend of an entry with a later time takes its place.
TEST_F(StampObserverTest, TheLastStampIsTheOneMadeLastWhateverTheClockSaid) {
  send("stamp/arrival?tim=", "開始時の打刻", "20241103014500");
  session.answerTransportError();
  send("stamp/leaving?tim=", "終了時の打刻", "20241103011000");  // an hour back, 25 minutes on
  AgentStatus status = observer.status();
  ASSERT_TRUE(status.last.has_value());
  EXPECT_EQ(status.last->stamp, Stamp::leaving);
  EXPECT_EQ(status.last->stampTime, "20241103011000");

  observer.dataTask(stampRequest("stamp/arrival?tim=", "20241103014500", 1),
                    [](auto, auto, auto) {});  // the first stamp's next attempt
  send("stamp/arrival?tim=", "開始時の打刻", "20241103014500", false);  // and a resend of it
  session.answerStatusAt(1, 200);
  status = observer.status();
  EXPECT_EQ(status.last->stamp, Stamp::leaving);
  EXPECT_EQ(status.last->stampTime, "20241103011000");
  EXPECT_EQ(outcomeText(status.last->outcome), "confirmed");
}

TEST_F(StampObserverTest, TellsOfChangesOnceUntilTheStatusIsRead) {
  send("stamp/arrival?tim=", "開始時の打刻", "20240115083000");
  EXPECT_EQ(changes, 1);
  send("stamp/leaving?tim=", "終了時の打刻", "20240115090000");
  EXPECT_EQ(changes, 1);  // the first is still to be read
  observer.status();
  session.answerStatus(200);
  EXPECT_EQ(changes, 2);
  observer.status();
  session.answerStatus(200);
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
