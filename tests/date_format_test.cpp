/*
 * Checks formatDate() and parseDate() against fixed instants and texts, mostly in tables whose
 * rows name their case. The expected wall times depend on the TZ variable, which the tests set
 * before they convert: kMorningInTokyo is 08:30:00 on 15 January 2024 in Tokyo, 23:30:00 UTC the
 * day before. Further tests change ICU's default locale, convert on several threads at once, and
 * check the zone name and daylight saving answers that are read from TZ.
 */
#include "common/date_format.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unicode/locid.h>

#include "common/host_time_zone.h"
#include "tests/fakes/dates.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::kMorningInTokyo;
using fakes::ScopedEnvironment;
using fakes::utc;

constexpr const char* kStampTime = "yyyyMMddHHmmss";
// The two 12-hour patterns differ by one h, and in an unbroken run of digits that decides which
// texts fit: "2024011583000" has 13 digits, "20240115113000" has 14.
constexpr const char* kOneDigitHour = "yyyyMMddhmmss a";
constexpr const char* kTwoDigitHour = "yyyyMMddhhmmss a";
constexpr const char* kLogTime = "yyyy/MM/dd HH:mm:ss";
constexpr const char* kLogDay = "yyyy-MM-dd";

// `text` parsed with `pattern`, shown as a stamp time; none when it does not parse.
std::optional<std::string> parsedAsStampTime(const std::string& text, const char* pattern) {
  const std::optional<Date> date = parseDate(text, pattern);
  if (!date) {
    return std::nullopt;
  }
  // Puts the 12-hour forms on the 24-hour clock, so "2024011583000 PM" comes back as
  // "20240115203000".
  return formatDate(*date, kStampTime);
}

// The conversion of a stored stamp time that getUnsent(forKey:) performs.
std::string stampTimeToSend(const std::string& stored) {
  // The first pattern that parses decides. A text that fits neither comes back unchanged, which is
  // how a 24-hour stamp time, and also "abc", passes through.
  for (const char* pattern : {kOneDigitHour, kTwoDigitHour}) {
    if (const std::optional<Date> date = parseDate(stored, pattern)) {
      return formatDate(*date, kStampTime);
    }
  }
  return stored;
}

class DateFormatTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so TZ is set before the body runs. The expected
  // values count on Tokyo being nine hours ahead of UTC in summer and winter.
  ScopedEnvironment zone{"TZ", "Asia/Tokyo"};
};

TEST_F(DateFormatTest, ConvertsStoredStampTimesLikeTheUnsentStore) {
  struct Row {
    const char* name;
    std::string stored;
    std::optional<std::string> byOneDigitHour;
    std::optional<std::string> byTwoDigitHour;
    std::string sent;
  };
  // No row fits both patterns. "20240115113000 AM" has one digit more than the one-digit form has
  // places for, and "2024011583000 PM" one fewer than the two-digit form. 12 AM must become hour
  // 00 and 12 PM stay 12.
  const Row rows[] = {
      {"24-hour stamp time fits neither", "20240115083000", std::nullopt, std::nullopt,
       "20240115083000"},
      {"8 PM with a one-digit hour", "2024011583000 PM", "20240115203000", std::nullopt,
       "20240115203000"},
      {"9 AM with a one-digit hour", "2024011593000 AM", "20240115093000", std::nullopt,
       "20240115093000"},
      {"11 AM is one digit too long for h", "20240115113000 AM", std::nullopt, "20240115113000",
       "20240115113000"},
      {"12 AM is hour 00", "20240115123000 AM", std::nullopt, "20240115003000", "20240115003000"},
      {"12 PM is hour 12", "20240115123000 PM", std::nullopt, "20240115123000", "20240115123000"},
      {"not a date", "abc", std::nullopt, std::nullopt, "abc"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each pattern is checked alone first, so a failure shows whether a parse or the order in
    // stampTimeToSend() is at fault.
    EXPECT_EQ(parsedAsStampTime(row.stored, kOneDigitHour), row.byOneDigitHour);
    EXPECT_EQ(parsedAsStampTime(row.stored, kTwoDigitHour), row.byTwoDigitHour);
    EXPECT_EQ(stampTimeToSend(row.stored), row.sent);
  }
}

TEST_F(DateFormatTest, ParsesWellFormedTexts) {
  EXPECT_EQ(parseDate("20240115083000", kStampTime), kMorningInTokyo);
  EXPECT_EQ(parseDate("2024/01/15 08:30:00", kLogTime), kMorningInTokyo);
  // Fields the pattern lacks count as zero: midnight in Tokyo is 15:00 UTC on the day before.
  EXPECT_EQ(parseDate("2024-01-15", kLogDay), utc(2024, 1, 14, 15, 0, 0));
  // 8:30 PM is 20:30 in Tokyo, less nine hours 11:30 UTC.
  EXPECT_EQ(parseDate("2024011583000 PM", kOneDigitHour), utc(2024, 1, 15, 11, 30, 0));
}

// A lenient parser would roll some of these over, 30 February 2024 into 1 March or minute 83 into
// the next hour. Here the answer has to be no date, and the whole text has to be used up.
TEST_F(DateFormatTest, TextsThatDoNotFitGiveNoDate) {
  struct Row {
    const char* name;
    std::string text;
    const char* pattern;
  };
  // "One digit too few" is refused although the first field of a run may be short: a three-digit
  // year 202 would leave 40 as the month. The 12-hour clock runs from 1 to 12, so both 0 and 13
  // are out of range.
  const Row rows[] = {
      {"month 13", "20241315083000", kStampTime},
      {"month 00", "20240015083000", kStampTime},
      {"day 32", "20240132083000", kStampTime},
      {"30 February", "20240230083000", kStampTime},
      {"hour 24", "20240115243000", kStampTime},
      {"minute 83", "20240115088300", kStampTime},
      {"second 61", "20240115083061", kStampTime},
      {"hour 13 on the 12-hour clock", "20240115133000 PM", kTwoDigitHour},
      {"leading character", "x20240115083000", kStampTime},
      {"trailing character", "20240115083000x", kStampTime},
      {"trailing space", "20240115083000 ", kStampTime},
      {"one digit too many", "202401150830000", kStampTime},
      {"one digit too few", "2024011508300", kStampTime},
      {"signed number", "+20240115083000", kStampTime},
      {"missing AM/PM marker", "2024011583000", kOneDigitHour},
      {"missing space before the marker", "2024011583000PM", kOneDigitHour},
      {"marker of another locale", "2024011583000 午後", kOneDigitHour},
      {"text after the marker", "2024011583000 PMx", kOneDigitHour},
      {"trailing space after the marker", "2024011583000 PM ", kOneDigitHour},
      {"missing literal", "2024-01-15 08:30:00", kLogTime},
      {"letters", "abc", kStampTime},
      {"empty text, stamp time", "", kStampTime},
      {"empty text, one-digit hour", "", kOneDigitHour},
      {"empty text, two-digit hour", "", kTwoDigitHour},
      {"empty text, log time", "", kLogTime},
      {"empty text, log day", "", kLogDay},
      {"leading space", " 20240115083000", kStampTime},
      {"leading tab", "\t20240115083000", kStampTime},
      {"trailing tab", "20240115083000\t", kStampTime},
      {"space inside the digits", "20240115 083000", kStampTime},
      {"leading space, 12-hour form", " 2024011583000 PM", kOneDigitHour},
      {"leading space, two-digit hour", " 20240115083000 PM", kTwoDigitHour},
      {"two spaces before the marker", "2024011583000  PM", kOneDigitHour},
      {"tab for the space before the marker", "2024011583000\tPM", kOneDigitHour},
      {"space before the marker's letters", "2024011583000 P M", kOneDigitHour},
      {"hour 0 with a one-digit hour", "2024011503000 AM", kOneDigitHour},
      {"hour 00 with a two-digit hour", "20240115003000 AM", kTwoDigitHour},
      {"hour 13 with a one-digit hour", "20240115133000 PM", kOneDigitHour},
      {"hour 13 with a two-digit hour, AM", "20240115133000 AM", kTwoDigitHour},
      {"space before a separated field", "2024/01/15  08:30:00", kLogTime},
      {"a separated field one digit short", "2024/1/15 08:30:00", kLogTime},
      {"a separated hour one digit short", "2024/01/15 8:30:00", kLogTime},
      {"sign before a separated field", "2024/01/15 +8:30:00", kLogTime},
      {"year 0", "00000115083000", kStampTime},
      {"29 February of a common year", "20230229083000", kStampTime},
      {"a year of five digits in a separated field", "67560/01/15 08:30:00", kLogTime},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parsedAsStampTime(row.text, row.pattern), std::nullopt);
  }
}

TEST_F(DateFormatTest, FormatsGregorianDigitsOnThe24HourClock) {
  struct Row {
    const char* name;
    Date date;
    const char* pattern;
    const char* expected;
  };
  // The afternoon row is 06:05:09 UTC plus nine hours. Rounding 23:59:59.999 would move the text
  // to the next day. By ISO weeks 30 December 2024 belongs to 2025 and 1 January 2021 to 2020, so
  // a week-year pattern would show the wrong year in those rows.
  const Row rows[] = {
      {"stamp time", kMorningInTokyo, kStampTime, "20240115083000"},
      {"log time", kMorningInTokyo, kLogTime, "2024/01/15 08:30:00"},
      {"log day", kMorningInTokyo, kLogDay, "2024-01-15"},
      {"afternoon", utc(2024, 1, 15, 6, 5, 9), kStampTime, "20240115150509"},
      {"midnight is hour 00", utc(2024, 1, 15, 15, 0, 0), kLogTime, "2024/01/16 00:00:00"},
      {"milliseconds are cut, not rounded", utc(2024, 1, 15, 14, 59, 59, 999), kLogTime,
       "2024/01/15 23:59:59"},
      {"calendar year, not week year, in late December", utc(2024, 12, 30, 3, 0, 0), kLogDay,
       "2024-12-30"},
      {"calendar year, not week year, in early January", utc(2021, 1, 1, 3, 0, 0), kLogDay,
       "2021-01-01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatDate(row.date, row.pattern), row.expected);
  }
}

TEST(DateFormatZoneTest, ReadsTheHostZoneAfreshOnEveryCall) {
  {
    ScopedEnvironment zone("TZ", "Asia/Tokyo");
    EXPECT_EQ(formatDate(kMorningInTokyo, kStampTime), "20240115083000");
    EXPECT_EQ(parseDate("20240115083000", kStampTime), kMorningInTokyo);
  }
  {
    // New York is five hours behind UTC in January: 23:30 UTC reads 18:30 on the 14th, and 08:30
    // there is 13:30 UTC.
    ScopedEnvironment zone("TZ", "America/New_York");
    EXPECT_EQ(formatDate(kMorningInTokyo, kStampTime), "20240114183000");
    EXPECT_EQ(parseDate("20240115083000", kStampTime), utc(2024, 1, 15, 13, 30, 0));
  }
  {
    // Going back to the first zone also catches a cache that is refreshed once and then kept.
    ScopedEnvironment zone("TZ", "Asia/Tokyo");
    EXPECT_EQ(formatDate(kMorningInTokyo, kStampTime), "20240115083000");
  }
}

TEST(DateFormatZoneTest, ParseOfFormatGivesTheDateToTheSecond) {
  // The last date is one second past the end of a signed 32-bit time. A date added here must stay
  // out of the hour that New York repeats in autumn, because its text would name two instants.
  const Date dates[] = {
      kMorningInTokyo,
      utc(2024, 7, 4, 16, 45, 12, 345),
      utc(2024, 2, 29, 0, 0, 0),
      utc(1999, 12, 31, 23, 59, 59, 999),
      utc(2038, 1, 19, 3, 14, 8),
  };
  for (const char* zoneId : {"Asia/Tokyo", "America/New_York"}) {
    ScopedEnvironment zone("TZ", zoneId);
    for (const Date date : dates) {
      for (const char* pattern : {kStampTime, kLogTime}) {
        const std::string text = formatDate(date, pattern);
        SCOPED_TRACE(std::string(zoneId) + " " + text);
        // The patterns hold nothing below the second, so 16:45:12.345 comes back as 16:45:12.
        EXPECT_EQ(parseDate(text, pattern), std::chrono::floor<std::chrono::seconds>(date));
      }
    }
  }
}

TEST_F(DateFormatTest, PatternsBeyondTheAgentsOwn) {
  struct Row {
    const char* name;
    const char* pattern;
    const char* formatted;
  };
  // An empty expected text marks a pattern that cannot be used: formatDate() then gives "" and
  // parseDate() no date. In "yyyyy-ddd" the d is the day of the month, padded to three digits.
  const Row rows[] = {
      {"single letters do not pad", "y/M/d H:m:s", "2024/1/15 8:30:0"},
      {"two-letter year is its last two digits", "yyMMdd", "240115"},
      {"more letters pad more", "yyyyy-ddd", "02024-015"},
      {"12-hour clock with marker", "h:mm a", "8:30 AM"},
      {"quoted letters are literal", "yyyy'年'MM'月'dd'日 at' HH", "2024年01月15日 at 08"},
      {"two quotes are one quote", "HH''mm", "08'30"},
      {"month in words is not offered", "MMM yyyy", ""},
      {"an unknown letter makes the pattern unusable", "yyyy EEE", ""},
      {"an unterminated quote makes the pattern unusable", "yyyy 'at", ""},
      {"empty pattern", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(formatDate(kMorningInTokyo, row.pattern), row.formatted);
    if (*row.formatted != '\0') {
      // What a pattern writes, it reads back to a date that it writes the same way.
      const std::optional<Date> back = parseDate(row.formatted, row.pattern);
      EXPECT_TRUE(back.has_value());
      if (back) {
        // Compares texts, not dates, because a pattern such as "h:mm a" drops the day and cannot
        // lead back to kMorningInTokyo.
        EXPECT_EQ(formatDate(*back, row.pattern), row.formatted);
      }
    } else {
      EXPECT_EQ(parseDate("2024", row.pattern), std::nullopt);
    }
  }
}

TEST_F(DateFormatTest, AShortFirstFieldOfARunTakesFewerDigits) {
  // Two digits short: the year takes two digits and lies in the century around today.
  const std::optional<Date> windowed = parseDate("240115083000", kStampTime);
  ASSERT_TRUE(windowed.has_value());
  EXPECT_EQ(formatDate(*windowed, kStampTime), "20240115083000");
  // Whatever follows the run never sends it back: a one-digit h does not give up a digit of the
  // year to let "11" be the hour.
  EXPECT_EQ(parseDate("20240115113000 AM", kOneDigitHour), std::nullopt);
}

// Sets ICU's default locale for the lifetime of the object, then puts the earlier one back.
class DefaultLocale {
 public:
  // The earlier default is copied before it is replaced. ICU's default locale belongs to the whole
  // process, so no other thread should depend on it while this object lives.
  explicit DefaultLocale(const char* id) : previous(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(id), status);
    // EXPECT rather than ASSERT, since a fatal assertion returns from its function and does not
    // compile in a constructor.
    EXPECT_TRUE(U_SUCCESS(status)) << id;
  }
  ~DefaultLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(previous, status);
  }
  // A copy would put the earlier locale back a second time, at the end of its own life.
  DefaultLocale(const DefaultLocale&) = delete;
  DefaultLocale& operator=(const DefaultLocale&) = delete;

 private:
  icu::Locale previous;
};

// Formatting by the user's locale would show here: 2024 is year 6 in the current Japanese era and
// 2567 in the Buddhist calendar, and Arabic and Persian have digits of their own. The AM and PM
// markers must also be read in English under a Japanese locale.
TEST_F(DateFormatTest, UserLocaleCalendarAndClockChangeNothing) {
  ScopedEnvironment lang("LANG", "ja_JP.UTF-8");
  ScopedEnvironment all("LC_ALL", "ja_JP.UTF-8");
  ScopedEnvironment timeLocale("LC_TIME", "ja_JP@calendar=japanese");
  for (const char* locale :
       {"ja_JP@calendar=japanese", "ar_EG", "en_US", "th_TH@calendar=buddhist", "fa_IR"}) {
    SCOPED_TRACE(locale);
    DefaultLocale userLocale(locale);
    EXPECT_EQ(formatDate(kMorningInTokyo, kStampTime), "20240115083000");
    EXPECT_EQ(formatDate(utc(2024, 1, 15, 6, 5, 9), kLogTime), "2024/01/15 15:05:09");
    EXPECT_EQ(formatDate(utc(2024, 12, 30, 3, 0, 0), kLogDay), "2024-12-30");
    EXPECT_EQ(parseDate("20240115083000", kStampTime), kMorningInTokyo);
    EXPECT_EQ(stampTimeToSend("2024011583000 PM"), "20240115203000");
    EXPECT_EQ(stampTimeToSend("20240115123000 AM"), "20240115003000");
    EXPECT_EQ(stampTimeToSend("20240115083000"), "20240115083000");
  }
}

// Tokyo wall time worked out by the C library, to check the formatter against.
std::string tokyoStampTime(Date date) {
  // Adding nine hours and then reading the result as UTC gives Tokyo's wall time without
  // consulting TZ, so a mistake in zone handling cannot hide in the expected value. This holds for
  // dates on which Tokyo has no daylight saving time.
  const std::time_t shifted = std::chrono::system_clock::to_time_t(date) + 9 * 3600;
  std::tm wall{};
  ::gmtime_r(&shifted, &wall);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &wall);
  return text;
}

TEST_F(DateFormatTest, ThreadsConvertAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // One element per thread, sized before the threads start, so they write without a lock and no
  // element moves.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::string> firstMismatch(kThreads);
  {
    // The jthreads join when this block ends, so the checks below read the results after the last
    // write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &mismatches, &firstMismatch] {
        for (int round = 0; round < kRounds; ++round) {
          // t * kRounds + round runs from 0 to 1599 without repeats, so no two conversions share a
          // date. Steps of 997 minutes, 16 hours 37 minutes, keep changing the time of day and
          // reach about three years ahead.
          const Date date = kMorningInTokyo + std::chrono::minutes(997 * (t * kRounds + round));
          const std::string expected = tokyoStampTime(date);
          const std::string text = formatDate(date, kStampTime);
          const std::optional<Date> parsed = parseDate(text, kStampTime);
          // The dates fall on whole seconds, so the parsed one must match exactly, with no
          // rounding down.
          if (text != expected || parsed != date) {
            // The count goes up for each mismatch, but the text is kept for the first one.
            if (mismatches[t]++ == 0) {
              firstMismatch[t] = "expected " + expected + ", got " + text;
            }
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t << ": " << firstMismatch[t];
  }
}

TEST(HostTimeZoneTest, UnderstandsTheFormsOfTz) {
  struct Row {
    const char* name;
    const char* tz;
    const char* zoneId;
    const char* wallTime;
  };
  // In a POSIX rule the offset is what must be added to local time to reach UTC, so "JST-9" lies
  // nine hours ahead. For a path, the id is what follows the zoneinfo folder, without "posix/".
  const Row rows[] = {
      {"zone name", "Asia/Tokyo", "Asia/Tokyo", "2024/01/15 08:30:00"},
      {"zone name after a colon", ":Asia/Tokyo", "Asia/Tokyo", "2024/01/15 08:30:00"},
      {"zoneinfo path", "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", "2024/01/15 08:30:00"},
      {"posix zoneinfo path after a colon", ":/usr/share/zoneinfo/posix/America/New_York",
       "America/New_York", "2024/01/14 18:30:00"},
      {"POSIX rule", "JST-9", "JST-9", "2024/01/15 08:30:00"},
      {"empty is UTC", "", "UTC", "2024/01/14 23:30:00"},
      {"a colon alone is UTC", ":", "UTC", "2024/01/14 23:30:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment zone("TZ", row.tz);
    EXPECT_EQ(hostTimeZoneId(), row.zoneId);
    EXPECT_EQ(formatDate(kMorningInTokyo, kLogTime), row.wallTime);
  }
}

TEST(HostTimeZoneTest, KnowsDaylightSavingTime) {
  const Date july = utc(2024, 7, 15, 12, 0, 0);
  const Date january = utc(2024, 1, 15, 12, 0, 0);
  struct Row {
    const char* tz;
    bool inJuly;
    bool inJanuary;
  };
  // Sydney has its summer in January, which catches an answer tied to the northern months. The
  // last row's rule runs from the second Sunday in March to the first Sunday in November.
  const Row rows[] = {
      {"America/New_York", true, false},
      {"Asia/Tokyo", false, false},
      {"Australia/Sydney", false, true},
      {"EST5EDT,M3.2.0,M11.1.0", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tz);
    ScopedEnvironment zone("TZ", row.tz);
    EXPECT_EQ(isDaylightSavingTime(july), row.inJuly);
    EXPECT_EQ(isDaylightSavingTime(january), row.inJanuary);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp

namespace KELVORAN_Timestamp {
namespace {

// Inputs the fuzzers found.
TEST(ParseDateRegressionTest, RejectsWhatNoStampTimeCanBe) {
  fakes::ScopedEnvironment zone("TZ", "Asia/Tokyo");
  struct Row {
    const char* name;
    const char* text;
    const char* pattern;
  };
  // A 64-bit count of nanoseconds since 1970 ends in the year 2262, so 2300 would overflow such a
  // clock. The E rows guard against reading a field as a floating-point number: "0E8" would be 0,
  // a valid hour, and the text would pass as midnight.
  const Row rows[] = {
      {"a year the clock cannot hold", "23000115083000", "yyyyMMddHHmmss"},
      {"the same as a 12-hour form", "2300011583000 PM", "yyyyMMddhmmss a"},
      {"exponent in the year", "2E30115083000", "yyyyMMddHHmmss"},
      {"exponent in a 12-hour form", "2E3011583000 PM", "yyyyMMddhmmss a"},
      {"exponent in the hour", "2024/01/15 0E8:30:00", "yyyy/MM/dd HH:mm:ss"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parseDate(row.text, row.pattern).has_value());
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
