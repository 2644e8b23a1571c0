#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Helpers shared by the fuzz targets: the zones they run in, an ICU-free reader of the date texts
// the agent parses, and a reader of the log files. Single-threaded use only.
namespace KELVORAN_Timestamp::fuzz {

// The zones a target can pick: none with daylight saving time, DST at night, DST at midnight (a
// wall time of 00:00 that does not exist), half-hour DST, a zone that skipped a whole day
// (2011-12-30) and one whose DST is suspended during Ramadan.
inline constexpr std::string_view kTimeZones[8] = {
    "UTC",
    "Asia/Tokyo",
    "Europe/Berlin",
    "America/New_York",
    "America/Sao_Paulo",
    "Australia/Lord_Howe",
    "Pacific/Apia",
    "Africa/Casablanca",
};

// Sets TZ to kTimeZones[selector % 8]; the agent's date functions read it at every call. Must not
// run while another thread reads the environment.
void useTimeZone(unsigned selector);
bool inUtc();

// Prints which invariant broke and the values involved (bytes shown escaped), then aborts so that
// libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view invariant,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// Printable ASCII as it is, every other byte as \xHH.
std::string escaped(std::string_view bytes);

// The date texts the agent reads or writes.
enum class DateForm {
  stampTime,     // "yyyyMMddHHmmss"
  oneDigitHour,  // "yyyyMMddhmmss a"
  twoDigitHour,  // "yyyyMMddhhmmss a"
  logLine,       // "yyyy/MM/dd HH:mm:ss"
  logDay,        // "yyyy-MM-dd"
};

std::string_view patternOf(DateForm form);

// The wall-clock fields a date text names.
struct WallTime {
  std::string year;  // decimal digits without leading zeros
  int month = 0;
  int day = 0;
  int hour = 0;  // on the 24-hour clock
  int minute = 0;
  int second = 0;
  // How it was written, not part of the wall time: the year's digits, leading zeros included, and
  // whether the text is in the pattern's own form (every field its letter count of digits, the
  // marker in capitals).
  std::size_t yearDigits = 0;
  bool twoDigitYear = false;  // read in the century window
  bool plain = true;

  bool operator==(const WallTime& other) const {
    return year == other.year && month == other.month && day == other.day && hour == other.hour &&
           minute == other.minute && second == other.second;
  }
};

std::string describe(const WallTime& time);

// Reads `text` as `form` by the strict rules, on its own: ASCII digits only; in a run of
// adjacent digit fields every field after the first takes exactly as many digits as its letters
// and the first four, or fewer when the rest would otherwise find no digits; separated fields take
// all their digits, at least as many as their letters; other literals exactly as in the pattern
// (one space, no other white space anywhere); the marker "AM" or "PM" in either letter case after
// the space; month 1-12, day 1-31, hour 0-23 (1-12 on the 12-hour clock, converted), minute and
// second 0-59. Fields of the log forms that are missing from the pattern read as 0. None when the
// text does not fit. A text with more digits than its letters in a separated field, or the marker
// in small letters, is not `plain`.
std::optional<WallTime> readWallTime(std::string_view text, DateForm form);

// Whether `rendered` (four-digit year) names the wall time `read` from a text. Like ICU, the date
// functions read a two-digit year (which the first field of an adjacent run takes when the
// text is two digits short) in the century window from 80 years back to 20 ahead.
bool isSameWallTime(const WallTime& read, const WallTime& rendered);

// Whether the time is plain, its day exists in the Gregorian calendar and its year lies well inside
// what a Date holds (1677-09-21 to 2262-04-11): every such wall time exists in UTC and must parse.
bool isPlainGregorianTime(const WallTime& time);

// Every byte of the log files in `folder`, files in name order.
std::string loggedBytes(const std::filesystem::path& folder);

// One log line as log() writes it: "yyyy/MM/dd HH:mm:ss - <message>  at <function>(<line>)\n".
struct ExpectedLine {
  std::string message;
  std::string_view function;
};

// Whether `bytes` are exactly these lines, in this order, and nothing else.
bool isExactly(std::string_view bytes, const std::vector<ExpectedLine>& lines);

// Whether these lines stand in `bytes` in this order, other lines allowed before, between and
// after them.
bool holdsInOrder(std::string_view bytes, const std::vector<ExpectedLine>& lines);

// How often `needle` occurs in `bytes`.
std::size_t occurrences(std::string_view bytes, std::string_view needle);

}  // namespace KELVORAN_Timestamp::fuzz
