// The date functions against the system's own zone rules: the C library's rendering of the same
// instant is the reference, and /etc/localtime is swapped underneath a running process in a
// private mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_format.h"
#include "common/host_time_zone.h"
#include "diagnostics/log.h"
#include "tests/fakes/dates.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::ScopedEnvironment;
using fakes::utc;

// What the C library itself shows for `date` in the process's zone.
std::string cLibraryStampTime(Date date, bool* isDst = nullptr) {
  ::tzset();
  const std::time_t when = std::chrono::system_clock::to_time_t(date);
  std::tm local{};
  ::localtime_r(&when, &local);
  if (isDst != nullptr) {
    *isDst = local.tm_isdst > 0;
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return text;
}

// Zones whose rules changed after the copy that ICU 72 carries (tz 2022e), and one that did not.
class SystemZoneRulesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SystemZoneRulesTest, StampTimeAndDaylightFlagAreTheCLibrarys) {
  ScopedEnvironment zone("TZ", GetParam());
  for (const Date date : {utc(2026, 7, 1, 12, 0, 0), utc(2026, 1, 15, 12, 0, 0),
                          utc(2026, 3, 29, 0, 59, 59), utc(2026, 10, 25, 1, 0, 0)}) {
    bool isDst = false;
    const std::string expected = cLibraryStampTime(date, &isDst);
    SCOPED_TRACE(expected);
    EXPECT_EQ(formatDate(date, "yyyyMMddHHmmss"), expected);
    EXPECT_EQ(isDaylightSavingTime(date), isDst);
    EXPECT_EQ(parseDate(expected, "yyyyMMddHHmmss"), date);
  }
}

INSTANTIATE_TEST_SUITE_P(ZonesThatMoved, SystemZoneRulesTest,
                         ::testing::Values("America/Mexico_City", "Africa/Cairo", "Asia/Almaty",
                                           "America/Asuncion", "America/Nuuk", "Europe/Berlin"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// Wall times that a change of offset skips or shows twice.
TEST(LocalWallTimeTest, SkippedTimesAreNoDateAndRepeatedOnesTheLaterInstant) {
  struct Row {
    const char* name;
    const char* tz;
    const char* text;
    std::optional<Date> date;
  };
  const Row rows[] = {
      {"New York, lost hour", "America/New_York", "20240310023000", std::nullopt},
      {"New York, just before the lost hour", "America/New_York", "20240310015959",
       utc(2024, 3, 10, 6, 59, 59)},
      {"New York, just after it", "America/New_York", "20240310030000", utc(2024, 3, 10, 7, 0, 0)},
      {"New York, repeated hour: standard time", "America/New_York", "20241103013000",
       utc(2024, 11, 3, 6, 30, 0)},
      {"Almaty, +06 to +05 at midnight: the later 23:30", "Asia/Almaty", "20240229233000",
       utc(2024, 2, 29, 18, 30, 0)},
      {"Apia skipped 30 December 2011", "Pacific/Apia", "20111230120000", std::nullopt},
      {"Berlin, lost hour", "Europe/Berlin", "20260329023000", std::nullopt},
      {"Berlin, repeated hour", "Europe/Berlin", "20261025023000", utc(2026, 10, 25, 1, 30, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment zone("TZ", row.tz);
    EXPECT_EQ(parseDate(row.text, "yyyyMMddHHmmss"), row.date);
  }
}

// Runs `body` in a child process with a private mount namespace and an empty tmpfs over /etc,
// TZ unset, and returns the "key=value" lines it printed; none when the namespace cannot be had
// (no privilege for it here).
std::optional<std::map<std::string, std::string>> inPrivateEtc(void (*body)(std::FILE*)) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
      ::_exit(77);
    }
    ::unsetenv("TZ");
    std::FILE* out = ::fdopen(fds[1], "w");
    body(out);
    std::fclose(out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return values;
}

const Date kJuly2026 = utc(2026, 7, 1, 12, 0, 0);

// Puts `target` in place of /etc/localtime in one step, as package managers and timedatectl do.
void replaceLocaltime(bool asLink, const char* zone) {
  const std::filesystem::path source = std::filesystem::path("/usr/share/zoneinfo") / zone;
  std::error_code ignored;
  std::filesystem::remove("/etc/localtime.new", ignored);
  if (asLink) {
    std::filesystem::create_symlink(source, "/etc/localtime.new", ignored);
  } else {
    std::filesystem::copy_file(source, "/etc/localtime.new", ignored);
  }
  std::filesystem::rename("/etc/localtime.new", "/etc/localtime", ignored);
}

// The date of kJuly2026 once it is no longer `before`: the rules are read again within a second
// of a change. Gives up after ten seconds, returning the unchanged date.
std::string julyDateOnceChangedFrom(const std::string& before) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string date = formatDate(kJuly2026, "yyyyMMddHHmmss");
  while (date == before && std::chrono::steady_clock::now() < deadline) {
    ::usleep(10000);
    date = formatDate(kJuly2026, "yyyyMMddHHmmss");
  }
  return date;
}

void swapLocaltimeUnderneath(std::FILE* out) {
  std::string date = formatDate(kJuly2026, "yyyyMMddHHmmss");
  replaceLocaltime(true, "Asia/Tokyo");
  date = julyDateOnceChangedFrom(date);
  std::fprintf(out, "link tokyo=%s %s\n", date.c_str(), hostTimeZoneId().c_str());
  replaceLocaltime(true, "America/New_York");
  date = julyDateOnceChangedFrom(date);
  std::fprintf(out, "link new york=%s %s %d\n", date.c_str(), hostTimeZoneId().c_str(),
               isDaylightSavingTime(kJuly2026) ? 1 : 0);
  replaceLocaltime(false, "Asia/Almaty");
  date = julyDateOnceChangedFrom(date);
  std::fprintf(out, "copy almaty=%s %s\n", date.c_str(), hostTimeZoneId().c_str());
  replaceLocaltime(false, "Europe/Berlin");
  date = julyDateOnceChangedFrom(date);
  std::fprintf(out, "copy berlin=%s %d\n", date.c_str(), isDaylightSavingTime(kJuly2026) ? 1 : 0);
  // A plain copy and /etc/timezone naming the zone.
  std::ofstream("/etc/timezone") << "Europe/Berlin\n";
  std::fprintf(out, "copy berlin named=%s\n", hostTimeZoneId().c_str());
}

TEST(LocaltimeFileTest, AReplacedLocaltimeReachesTheCallsWithinASecond) {
  const auto values = inPrivateEtc(swapLocaltimeUnderneath);
  if (!values) {
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
  // 12:00 UTC on 1 July 2026: Tokyo +09; New York -04 (daylight saving); Almaty +05 all year
  // since 2024; Berlin +02 (daylight saving). A plain copy names no zone: the C library's
  // abbreviation of the present moment stands in (Almaty's is the same all year).
  EXPECT_EQ(values->at("link tokyo"), "20260701210000 Asia/Tokyo");
  EXPECT_EQ(values->at("link new york"), "20260701080000 America/New_York 1");
  EXPECT_EQ(values->at("copy almaty"), "20260701170000 +05");
  EXPECT_EQ(values->at("copy berlin"), "20260701140000 1");
  EXPECT_EQ(values->at("copy berlin named"), "Europe/Berlin");
}

// The log's file kept open across the change: its lines from within a second on have the new
// zone's time (12:00 UTC is 21:00 in Tokyo and 08:00 in New York, the same day in both).
void logAcrossALocaltimeChange(std::FILE* out) {
  fakes::TemporaryFolder temporary;
  const std::filesystem::path folder = temporary.path() / "Logs";
  const std::filesystem::path day = folder / "kelvoran-timestamp-2026-07-01.log";
  replaceLocaltime(true, "Asia/Tokyo");
  LogFile file;
  file.write(folder, kJuly2026, "before", "f()", 1);
  replaceLocaltime(true, "America/New_York");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string content;
  do {
    file.write(folder, kJuly2026, "after", "f()", 2);
    content = fakes::readFile(day);
  } while (content.find("08:00:00 - after") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && ::usleep(10000) == 0);
  const auto lastLine = content.rfind('\n', content.size() - 2);
  std::fprintf(out, "first=%s\n", content.substr(0, content.find('\n')).c_str());
  std::fprintf(out, "last=%s", content.substr(lastLine + 1).c_str());
}

TEST(LocaltimeFileTest, TheLogsKeptFileSeesAReplacedLocaltimeWithinASecond) {
  const auto values = inPrivateEtc(logAcrossALocaltimeChange);
  if (!values) {
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  }
  EXPECT_EQ(values->at("first"), "2026/07/01 21:00:00 - before  at f()(1)");
  EXPECT_EQ(values->at("last"), "2026/07/01 08:00:00 - after  at f()(2)");
}

// TZ values and whether the agent reports that they name no zone. The C library takes each
// reported one as UTC (":/nonexistent", "Foo"), or a day off ("UTC+25" as 24 hours), silently.
struct TzRow {
  const char* name;
  const char* tz;  // null: unset; kNotTzif: a file of the test's that is not a TZif file
  bool reported;
};
constexpr const char* kNotTzif = "not a TZif file";

void PrintTo(const TzRow& row, std::ostream* out) {
  *out << row.name;
}

class UnusableTimeZoneTest : public ::testing::TestWithParam<TzRow> {};

TEST_P(UnusableTimeZoneTest, ReportsOnlyAValueThatNamesNoZone) {
  const TzRow& row = GetParam();
  fakes::TemporaryFolder folder;
  const std::filesystem::path notTzif = folder.path() / "zone";
  std::ofstream(notTzif) << "Europe/Berlin\n";
  const bool isFile = row.tz != nullptr && std::string_view(row.tz) == kNotTzif;
  ScopedEnvironment zone("TZ", isFile ? notTzif.c_str() : row.tz);
  UnusableTimeZoneReport report;

  const auto first = report.firstReport();

  ASSERT_EQ(first.has_value(), row.reported);
  if (row.reported) {
    EXPECT_EQ(first->first, std::getenv("TZ"));
    EXPECT_NE(first->second.find("nor a POSIX rule"), std::string::npos) << first->second;
  }
  EXPECT_FALSE(report.firstReport().has_value()) << "reported twice";
}

INSTANTIATE_TEST_SUITE_P(
    Values, UnusableTimeZoneTest,
    ::testing::Values(
        TzRow{"unset", nullptr, false}, TzRow{"empty", "", false}, TzRow{"colonAlone", ":", false},
        TzRow{"zoneName", "Asia/Tokyo", false}, TzRow{"colonZoneName", ":Asia/Tokyo", false},
        TzRow{"zonePath", "/usr/share/zoneinfo/Europe/Berlin", false},
        TzRow{"missingPath", ":/nonexistent", true}, TzRow{"missingName", "Asia/Atlantis", true},
        TzRow{"notTzifFile", kNotTzif, true}, TzRow{"offsetBeyondADay", "UTC+25", true},
        TzRow{"offsetOfADay", "UTC+24", false}, TzRow{"minutesBeyondADay", "UTC+24:30", true},
        TzRow{"posixRule", "JST-9", false}, TzRow{"colonPosixRule", ":JST-9", false},
        TzRow{"quotedName", "<+0530>-5:30", false}, TzRow{"nameWithoutOffset", "Foo", true},
        TzRow{"rulesWithDates", "EST5EDT,M3.2.0,M11.1.0", false},
        TzRow{"rulesWithTimes", "CET-1CEST,M3.5.0/2,M10.5.0/3", false},
        TzRow{"julianRules", "AAA3BBB,J60/2,300/-1:30", false},
        TzRow{"monthOutOfRange", "AAA3BBB,M13.1.0,M11.1.0", true},
        TzRow{"oneRuleOnly", "AAA3BBB,M3.2.0", true}, TzRow{"shortName", "AB-9", true}),
    [](const ::testing::TestParamInfo<TzRow>& info) { return info.param.name; });

TEST(UnusableTimeZoneReportTest, ReportsEachValueOnce) {
  UnusableTimeZoneReport report;
  std::vector<std::string> reported;
  for (const char* tz : {"UTC+25", "UTC+25", ":/nonexistent", "Asia/Tokyo", "UTC+25"}) {
    ScopedEnvironment zone("TZ", tz);
    if (const auto first = report.firstReport()) {
      reported.push_back(first->first + " " + first->second);
    }
  }
  EXPECT_EQ(reported,
            (std::vector<std::string>{
                "UTC+25 neither a zone file (/usr/share/zoneinfo/UTC+25: No such file or "
                "directory) nor a POSIX rule",
                ":/nonexistent neither a zone file (/nonexistent: No such file or directory) nor "
                "a POSIX rule",
            }));
}

}  // namespace
}  // namespace KELVORAN_Timestamp
