/*
 * Checks the conversions of Stamp to and from text: rawValue and caseName on the way out,
 * stampFromRawValue on the way back. The first two tests walk tables of rows, with SCOPED_TRACE
 * putting the row's label into a failure message. The last one shows that a parsed stamp and the
 * enumerator itself are the same set key.
 */
#include "common/stamp.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace KELVORAN_Timestamp {
namespace {

TEST(StampTest, RawValuesAndCaseNames) {
  struct Row {
    Stamp stamp;
    std::string_view rawValue;
    std::string_view caseName;
  };
  const Row rows[] = {
      {Stamp::arrival, "開始時の打刻", "arrival"},
      {Stamp::leaving, "終了時の打刻", "leaving"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caseName);
    EXPECT_EQ(rawValue(row.stamp), row.rawValue);
    EXPECT_EQ(caseName(row.stamp), row.caseName);
  }
}

TEST(StampTest, MadeFromExactRawValueOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<Stamp> expected;
  };
  // In UTF-8 the arrival text is six characters of 3 bytes, 18 in all, so substr(0, 17) drops the
  // last byte of the final character. The explicit length 19 keeps the NUL, where construction
  // from a plain const char* would stop.
  const Row rows[] = {
      {"arrival raw value", "開始時の打刻", Stamp::arrival},
      {"leaving raw value", "終了時の打刻", Stamp::leaving},
      {"trailing space", "開始時の打刻 ", std::nullopt},
      {"leading space", " 終了時の打刻", std::nullopt},
      {"prefix", "開始時の", std::nullopt},
      {"raw value with a suffix", "終了時の打刻_20240115083000", std::nullopt},
      {"case name", "arrival", std::nullopt},
      {"case name of leaving", "leaving", std::nullopt},
      {"empty", "", std::nullopt},
      {"raw value cut inside a character", std::string("開始時の打刻").substr(0, 17), std::nullopt},
      {"raw value with a NUL after it", std::string("開始時の打刻\0", 19), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(stampFromRawValue(row.text), row.expected);
  }
}

TEST(StampTest, StampsFromEqualRawValuesAreOneKey) {
  std::unordered_set<Stamp> stamps;
  stamps.insert(*stampFromRawValue("開始時の打刻"));
  stamps.insert(Stamp::arrival);
  stamps.insert(*stampFromRawValue(std::string(rawValue(Stamp::leaving))));
  stamps.insert(Stamp::leaving);

  EXPECT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps.count(Stamp::arrival), 1u);
  EXPECT_EQ(stamps.count(Stamp::leaving), 1u);
  EXPECT_NE(Stamp::arrival, Stamp::leaving);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
