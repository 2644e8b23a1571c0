/*
 * Runs the delegate's set, get, print and remove operations for unsent stamps against fake
 * defaults and a fake clock, and checks both the stored entries and the exact log text. The tests
 * share the fixture's state: a call writes to fakes.defaults and appends log lines, which logged()
 * then returns for comparison. Where a test needs an entry first, it clears the logs after storing
 * it, so the expected lines belong to one call only. A separate table at the end checks
 * isLeavableUnsentKey() against a store of its own.
 */
#include <gtest/gtest.h>

#include "rules/unsent_key.h"
#include "tests/fakes/delegate_fixture.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

using UnsentStoreTest = DelegateTest;

TEST_F(UnsentStoreTest, SetUnsentRecordsTheStampTimeUnderKindAndTime) {
  EXPECT_EQ(delegate.setUnsent(Stamp::arrival), kArrivalKey);

  EXPECT_EQ(fakes.defaults.contents(),
            (std::map<std::string, std::optional<std::string>>{{kArrivalKey, "20240115083000"}}));
  // The comparison is exact, so an additional line, such as one from the time zone report that
  // setUnsent() makes, would fail it.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Call setUnsent： [arrival]  at setUnsent(stamp:)",
                          "setUnset: [開始時の打刻_20240115083000]  at setUnsent(stamp:)",
                          "setUnset return [開始時の打刻_20240115083000]  at setUnsent(stamp:)",
                      }));
}

TEST_F(UnsentStoreTest, SameKindInTheSameSecondSharesOneEntryOtherKindGetsItsOwn) {
  delegate.setUnsent(Stamp::leaving);
  // The clock has not moved, so this call builds the same key as the one before and overwrites its
  // entry. The two logged calls counted below show that both ran although only one entry remains.
  delegate.setUnsent(Stamp::leaving);
  delegate.setUnsent(Stamp::arrival);

  EXPECT_EQ(fakes.defaults.contents(),
            (std::map<std::string, std::optional<std::string>>{{kArrivalKey, "20240115083000"},
                                                               {kLeavingKey, "20240115083000"}}));
  EXPECT_EQ(count(logged(), "Call setUnsent： [leaving]  at setUnsent(stamp:)"), 2);
}

TEST_F(UnsentStoreTest, StampTimeFollowsTheClockInLocalTwentyFourHourTime) {
  fakes.clock.set(Date(std::chrono::seconds(1705327199)));  // 2024-01-15 22:59:59 in Tokyo
  EXPECT_EQ(delegate.setUnsent(Stamp::leaving), "終了時の打刻_20240115225959");
}

TEST_F(UnsentStoreTest, GetUnsentReturnsAStoredStampTimeUnchanged) {
  const std::string key = delegate.setUnsent(Stamp::arrival);
  // Drops the lines setUnsent() wrote, since the list below must hold getUnsent()'s lines alone.
  logs.clear();

  EXPECT_EQ(delegate.getUnsent(key), "20240115083000");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Call getUnsent： [" + key + "]  at getUnsent(forKey:)",
                          "getUnsent： [20240115083000]  at getUnsent(forKey:)",
                          "getUnsent return [" + key + "]  at getUnsent(forKey:)",
                      }));
}

TEST_F(UnsentStoreTest, GetUnsentWithoutTextUnderTheKeyReturnsEmptyText) {
  fakes.defaults.setNonText("終了時の打刻_20240101000000");
  // The first key was never stored and the second holds a value that is not text. Both must take
  // the same early return, which logs the failure and skips the closing "getUnsent return" line.
  for (const std::string key : {"開始時の打刻_20990101000000", "終了時の打刻_20240101000000"}) {
    SCOPED_TRACE(key);
    logs.clear();
    EXPECT_EQ(delegate.getUnsent(key), "");
    EXPECT_EQ(logged(),
              (std::vector<std::string>{
                  "Call getUnsent： [" + key + "]  at getUnsent(forKey:)",
                  "未送信の打刻を取得できませんでした: [" + key + "]  at getUnsent(forKey:)",
              }));
  }
}

TEST_F(UnsentStoreTest, GetUnsentConvertsTheTwelveHourForms) {
  struct Row {
    const char* stored;
    const char* expected;
    // True when one of the 12-hour patterns parses the stored text, so that getUnsent() returns
    // the reformatted time before it reaches its last log line.
    bool converted;
  };
  // The rows cover one-digit and two-digit hours and both sides of twelve: "2024011583000 PM"
  // reads as 8:30 PM and becomes 203000, 12:30 AM becomes 003000, and 12:30 PM stays 123000. Text
  // without an AM or PM marker comes back as stored, and so does stored empty text.
  const Row rows[] = {
      {"20240115083000", "20240115083000", false},
      {"2024011583000 PM", "20240115203000", true},
      {"20240115113000 AM", "20240115113000", true},
      {"20240115123000 AM", "20240115003000", true},
      {"20240115123000 PM", "20240115123000", true},
      {"2024011513000 AM", "20240115013000", true},
      {"abc", "abc", false},
      {"", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    const std::string key = "開始時の打刻_x";
    fakes.defaults.setString(key, row.stored);
    logs.clear();
    EXPECT_EQ(delegate.getUnsent(key), row.expected);
    // The returned text alone cannot tell which path ran, but this log line can: it is written
    // once for text returned as stored and not at all after a conversion.
    EXPECT_EQ(count(logged(), "getUnsent return [" + key + "]  at getUnsent(forKey:)"),
              row.converted ? 0 : 1);
  }
}

TEST_F(UnsentStoreTest, PrintUnsentListsTextEntriesWhoseKeyHoldsARawValue) {
  fakes.defaults.setString("開始時の打刻_20240115083000", "20240115083000");
  // A raw value counts anywhere in the key, so text around it does not exclude the entry, and the
  // value need not be a full stamp time. The shorter "開始時" below is not a whole raw value and
  // stays unlisted.
  fakes.defaults.setString("x終了時の打刻y", "20240116");
  fakes.defaults.setString("AppleLanguages", "ja");
  fakes.defaults.setNonText("終了時の打刻_20240101000000");
  fakes.defaults.setString("開始時", "partial raw value");

  delegate.printUnsent();

  std::vector<std::string> entries = logged();
  // Sorting makes the check independent of the order in which the store hands out its entries.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{
                "printUnsent： x終了時の打刻y / 20240116  at printUnsent()",
                "printUnsent： 開始時の打刻_20240115083000 / 20240115083000  at printUnsent()",
            }));
}

// A backlog of kept entries, in the snapshot's order (the fake's is the keys' order), among
// entries that are never listed.
struct BacklogRow {
  // Also serves as the test name's suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  int entries;
  int listed;
  // The closing line without its "at printUnsent()" suffix, or no value when everything is listed
  // and no such line may appear.
  std::optional<std::string> notListedLine;
};

void PrintTo(const BacklogRow& row, std::ostream* out) {
  *out << row.name;
}

class PrintUnsentBacklogTest : public DelegateTest,
                               public ::testing::WithParamInterface<BacklogRow> {};

TEST_P(PrintUnsentBacklogTest, ListsTheFirstHundredAndHowManyMore) {
  const BacklogRow& row = GetParam();
  std::vector<std::string> keys;
  for (int index = 0; index < row.entries; ++index) {
    // Adding the index to a ten-digit base keeps each time at 14 characters, so the text order
    // equals the numeric order. The result need not be a real date, because printUnsent() does not
    // parse it.
    const std::string time = "2024" + std::to_string(1000000000 + index);
    keys.push_back("終了時の打刻_" + time);
    fakes.defaults.setString(keys.back(), time);
  }
  std::sort(keys.begin(), keys.end());
  // Neither counts: no raw value in the key, a value that is not text.
  fakes.defaults.setString("AppleLanguages", "ja");
  // If this entry were counted, the row with exactly 100 entries would log one as not listed and
  // fail.
  fakes.defaults.setNonText("開始時の打刻_20240101000000");

  delegate.printUnsent();

  std::vector<std::string> expected;
  for (int index = 0; index < row.listed; ++index) {
    // The last 14 bytes of the key are the stamp time, which is also the value stored under it.
    const std::string time = keys[index].substr(keys[index].size() - 14);
    expected.push_back("printUnsent： " + keys[index] + " / " + time + "  at printUnsent()");
  }
  if (row.notListedLine) {
    expected.push_back(*row.notListedLine + "  at printUnsent()");
  }
  EXPECT_EQ(logged(), expected);
}

// The rows surround the limit of 100: with 100 entries there is no closing line, with 101 it
// reports 1, and with 1000 it reports 900.
INSTANTIATE_TEST_SUITE_P(
    Backlogs, PrintUnsentBacklogTest,
    ::testing::Values(BacklogRow{"one", 1, 1, std::nullopt},
                      BacklogRow{"ninetyNine", 99, 99, std::nullopt},
                      BacklogRow{"aHundred", 100, 100, std::nullopt},
                      BacklogRow{"aHundredAndOne", 101, 100, "Unsent entries not listed: [1]"},
                      BacklogRow{"aThousand", 1000, 100, "Unsent entries not listed: [900]"}),
    [](const ::testing::TestParamInfo<BacklogRow>& info) { return info.param.name; });

TEST_F(UnsentStoreTest, PrintUnsentOnAStoreWithoutEntriesLogsNothing) {
  fakes.defaults.setString("AppleLanguages", "ja");
  delegate.printUnsent();
  EXPECT_TRUE(logged().empty());
}

TEST_F(UnsentStoreTest, RemoveUnsentListsTheStoreBeforeAndAfter) {
  const std::string key = delegate.setUnsent(Stamp::arrival);
  logs.clear();

  delegate.removeUnsent(key);

  // With the store now empty, the second listing writes nothing, which is why only one printUnsent
  // line is expected between the opening and closing lines.
  EXPECT_TRUE(fakes.defaults.contents().empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "Call removeUnsent： [" + key + "]  at removeUnsent(forKey:)",
                          "printUnsent： " + key + " / 20240115083000  at printUnsent()",
                          "removeUnsent： [" + key + "]  at removeUnsent(forKey:)",
                      }));
}

TEST_F(UnsentStoreTest, RemovingAMissingKeyChangesNothingAndStillLogs) {
  fakes.defaults.setString(kLeavingKey, "20240115083000");
  delegate.removeUnsent(kArrivalKey);

  EXPECT_EQ(fakes.defaults.contents().size(), 1u);
  // The remaining entry appears in the listing both before and after the removal, so the same line
  // is expected twice.
  const std::string listing =
      std::string("printUnsent： ") + kLeavingKey + " / 20240115083000  at printUnsent()";
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                std::string("Call removeUnsent： [") + kArrivalKey + "]  at removeUnsent(forKey:)",
                listing,
                listing,
                std::string("removeUnsent： [") + kArrivalKey + "]  at removeUnsent(forKey:)",
            }));
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes

namespace KELVORAN_Timestamp::fakes {
namespace {

TEST(LeavableUnsentKeyTest, OnlyANewStampOrAStoredEndOfWorkEntryMayBeSentAsEndOfWork) {
  InMemoryDefaultsStore store;
  store.setString("終了時の打刻_20240110180000", "20240110180000");
  store.setString("開始時の打刻_20240110090000", "20240110090000");
  store.setNonText("終了時の打刻_20240111180000");
  struct Row {
    const char* key;
    bool leavable;
  };
  // The empty key stands for a new stamp and needs no entry, but a single space is not treated as
  // empty. Any other key passes only with the end-of-work raw value and a stored text, so each
  // refused row breaks at least one of these conditions.
  const Row rows[] = {
      {"", true},
      {"終了時の打刻_20240110180000", true},
      {"開始時の打刻_20240110090000", false},  // would be confirmed as the wrong kind and lost
      {"終了時の打刻_20990101000000", false},  // no such entry
      {"終了時の打刻_20240111180000", false},  // not text
      {"AppleLanguages", false},
      {" ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(isLeavableUnsentKey(row.key, store), row.leavable);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes
