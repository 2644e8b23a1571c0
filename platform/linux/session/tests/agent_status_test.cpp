#include "platform/linux/session/agent_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fakes/fake_platform.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::InMemoryDefaultsStore;
using fakes::kConfirmedOutcome;
using fakes::kNotReceivedOutcome;
using fakes::kRefused500Outcome;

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

// The key goes out as stored, Japanese text included; a tab parts it from the readable time.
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

  // Two entries are listed but the tooltip gives only their number, and the confirmed state adds
  // no HTTP code.
  status.last = AgentStatus::LastStamp{
      Stamp::arrival, "20240115083000", {StampOutcome::State::confirmed, 0, std::nullopt}};
  status.unsent = {{"終了時の打刻_20240114180000", "20240114180000"}, {"開始時の打刻_x", "x"}};
  EXPECT_EQ(statusToolTip("KELVORAN Timestamp", status),
            "KELVORAN Timestamp\n前回の打刻：開始時の打刻 2024-01-15 08:30:00 送信済み\n"
            "未送信の打刻：2件");

  // From here only the words for the outcome are looked for, so the rest of the tooltip may change
  // without failing these checks. The status code appears for a refusal, and the English transport
  // error is expected as a Japanese phrase.
  status.last->outcome = {StampOutcome::State::refused, 503, std::nullopt};
  EXPECT_NE(statusToolTip("P", status).find("失敗（HTTP 503）"), std::string::npos);
  status.last->outcome = {StampOutcome::State::notReceived, 0, "Couldn't connect to server"};
  EXPECT_NE(statusToolTip("P", status).find("未送信（サーバに接続できませんでした）"),
            std::string::npos);
  status.last->outcome = {StampOutcome::State::sending, 0, std::nullopt};
  EXPECT_NE(statusToolTip("P", status).find("送信中"), std::string::npos);
}

// Sorting is by key, not by time: the leaving key comes before both arrival keys, and those two
// then follow by their digits. "AppleLanguages" names no stamp and is left out. The entry whose
// value is not text is still listed, with an empty time, so that it is not missing from the count.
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
    // The suffix runs from 1000 to 1999, which keeps fourteen digits and makes each key distinct.
    // Some values, such as 20240115081999, are no real clock time; only the number of entries is
    // checked here.
    const std::string time = "2024011508" + std::to_string(1000 + index);
    store.setString("終了時の打刻_" + time, time);
  }
  ReportedStatus status;
  status.unsent = unsentListings(store);
  EXPECT_EQ(status.unsent.size(), 1000U);
  // The newline in the searched text ends the number, so a longer one such as 10000 would not
  // match.
  EXPECT_NE(statusReport(status).find("Unsent entries: 1000\n"), std::string::npos);
}

// The stamp operations as the observer hears them: entries recorded and removed as they do it.
class ObservedStamps {
 public:
  InMemoryDefaultsStore store;
  std::atomic<int> changes{0};
  StampObserver observer{store, [this] { ++changes; }};

  static SentStamp stamp(Stamp kind, const std::string& time, std::uint64_t made) {
    return {kind, time, made, std::string(rawValue(kind)) + "_" + time};
  }
  // A stamp made now (made > 0) or an entry sent again (made 0).
  void sent(Stamp kind, const std::string& time, std::uint64_t made) {
    const SentStamp sent = stamp(kind, time, made);
    store.setString(sent.unsentKey, time);
    if (made != 0) {
      observer.stampMade(sent);
    }
    observer.stampSent(sent);
  }
  // Its answer, handled: a confirmed entry goes before the observer hears of it.
  void answered(Stamp kind, const std::string& time, std::uint64_t made, StampOutcome outcome) {
    const SentStamp sent = stamp(kind, time, made);
    if (outcome.state == StampOutcome::State::confirmed) {
      store.removeObject(sent.unsentKey);
    }
    observer.stampAnswered(sent, outcome);
  }
};

struct ObserverRow {
  const char* name;
  std::function<void(ObservedStamps&)> script;
  std::string last;  // "<kind> <time> <outcome>", or "none"
  std::vector<std::string> unsent;
  friend void PrintTo(const ObserverRow& row, std::ostream* out) { *out << row.name; }
};

class StampObserverTest : public ::testing::TestWithParam<ObserverRow> {};

TEST_P(StampObserverTest, ShowsTheStampMadeLastWithItsLatestOutcomeAndTheEntriesKept) {
  ObservedStamps stamps;
  GetParam().script(stamps);
  const AgentStatus status = stamps.observer.status();
  const std::string last = status.last ? std::string(caseName(status.last->stamp)) + " " +
                                             status.last->stampTime + " " +
                                             outcomeText(status.last->outcome)
                                       : "none";
  EXPECT_EQ(last, GetParam().last);
  std::vector<std::string> unsent;
  for (const UnsentListing& entry : status.unsent) {
    unsent.push_back(entry.key);
  }
  EXPECT_EQ(unsent, GetParam().unsent);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StampObserverTest,
    ::testing::Values(
        ObserverRow{"before any stamp", [](ObservedStamps&) {}, "none", {}},
        ObserverRow{"a stamp sent waits for its answer",
                    [](ObservedStamps& s) { s.sent(Stamp::arrival, "20240115083000", 1); },
                    "arrival 20240115083000 waiting for the answer",
                    {"開始時の打刻_20240115083000"}},
        ObserverRow{"a confirmed stamp is shown after its entry is gone",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::arrival, "20240115083000", 1);
                      s.answered(Stamp::arrival, "20240115083000", 1, kConfirmedOutcome);
                    },
                    "arrival 20240115083000 confirmed",
                    {}},
        ObserverRow{"a refused stamp and a lost one keep their entries",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::leaving, "20240115180000", 1);
                      s.answered(Stamp::leaving, "20240115180000", 1, kRefused500Outcome);
                      s.sent(Stamp::arrival, "20240115190000", 2);
                      s.answered(Stamp::arrival, "20240115190000", 2, kNotReceivedOutcome);
                    },
                    "arrival 20240115190000 not received: Couldn't connect to server",
                    {"終了時の打刻_20240115180000", "開始時の打刻_20240115190000"}},
        ObserverRow{"the refusal of the last stamp",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::leaving, "20240115180000", 1);
                      s.answered(Stamp::leaving, "20240115180000", 1, kRefused500Outcome);
                    },
                    "leaving 20240115180000 refused: HTTP 500",
                    {"終了時の打刻_20240115180000"}},
        ObserverRow{"a resend of an older entry leaves the last stamp alone",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::arrival, "20240115083000", 1);
                      s.sent(Stamp::leaving, "20240114180000", 0);  // yesterday's, resent
                      s.answered(Stamp::arrival, "20240115083000", 1, kConfirmedOutcome);
                      s.answered(Stamp::leaving, "20240114180000", 0, kRefused500Outcome);
                    },
                    "arrival 20240115083000 confirmed",
                    {"終了時の打刻_20240114180000"}},
        ObserverRow{"a resend of the last stamp waits again, then takes its answer",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::leaving, "20240115180000", 1);
                      s.answered(Stamp::leaving, "20240115180000", 1, kRefused500Outcome);
                      s.sent(Stamp::leaving, "20240115180000", 0);
                    },
                    "leaving 20240115180000 waiting for the answer",
                    {"終了時の打刻_20240115180000"}},
        ObserverRow{"a confirmed resend of the last stamp",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::leaving, "20240115180000", 1);
                      s.answered(Stamp::leaving, "20240115180000", 1, kRefused500Outcome);
                      s.sent(Stamp::leaving, "20240115180000", 0);
                      s.answered(Stamp::leaving, "20240115180000", 0, kConfirmedOutcome);
                    },
                    "leaving 20240115180000 confirmed",
                    {}},
        // The clock goes back between two stamps (daylight saving time ends, the zone changes):
        // the stamp made later is the last one, though its time reads earlier, and neither a
        // resend of the earlier one nor its answer takes its place.
        ObserverRow{"the stamp made last, whatever the clock said",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::arrival, "20241103014500", 1);
                      s.answered(Stamp::arrival, "20241103014500", 1, kNotReceivedOutcome);
                      s.sent(Stamp::leaving, "20241103011000", 2);  // an hour back
                      s.sent(Stamp::arrival, "20241103014500", 0);
                      s.answered(Stamp::arrival, "20241103014500", 0, kConfirmedOutcome);
                      s.answered(Stamp::leaving, "20241103011000", 2, kConfirmedOutcome);
                    },
                    "leaving 20241103011000 confirmed",
                    {}},
        ObserverRow{"before any new stamp, the newest of the entries sent again",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::leaving, "20240114180000", 0);
                      s.sent(Stamp::arrival, "20240113090000", 0);
                      s.answered(Stamp::arrival, "20240113090000", 0, kConfirmedOutcome);
                    },
                    "leaving 20240114180000 waiting for the answer",
                    {"終了時の打刻_20240114180000"}},
        ObserverRow{"a new stamp takes the place of an entry sent again",
                    [](ObservedStamps& s) {
                      s.sent(Stamp::leaving, "20240114180000", 0);
                      s.sent(Stamp::arrival, "20240101090000", 1);
                    },
                    "arrival 20240101090000 waiting for the answer",
                    {"終了時の打刻_20240114180000", "開始時の打刻_20240101090000"}}),
    [](const auto& info) {
      std::string name;
      for (const char c : std::string(info.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(StampObserverChangesTest, TellsOfChangesOnceUntilTheStatusIsRead) {
  ObservedStamps stamps;
  stamps.sent(Stamp::arrival, "20240115083000", 1);  // made and sent: one change to read
  EXPECT_EQ(stamps.changes, 1);
  stamps.sent(Stamp::leaving, "20240115090000", 2);
  EXPECT_EQ(stamps.changes, 1);  // the first is still to be read
  stamps.observer.status();
  stamps.answered(Stamp::arrival, "20240115083000", 1, kConfirmedOutcome);
  EXPECT_EQ(stamps.changes, 2);
  stamps.observer.status();
  // A stamp made without being sent (no serial number) is one more entry to show.
  stamps.observer.stampMade(ObservedStamps::stamp(Stamp::leaving, "20240115100000", 3));
  EXPECT_EQ(stamps.changes, 3);
  stamps.observer.status();
  stamps.observer.walkStarted(WalkCause::networkReturn);
  EXPECT_EQ(stamps.changes, 3) << "a walk by itself changes nothing shown";
}

}  // namespace
}  // namespace KELVORAN_Timestamp
