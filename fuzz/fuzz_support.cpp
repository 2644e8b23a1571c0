/*
 * Reads date texts by strict rules of its own, chooses the process time zone, and matches log
 * bytes against expected lines. readWallTime hands a text to readRun when its fields adjoin, or to
 * readSeparated when literals split them; both walk a Scanner and give a WallTime, which
 * isSameWallTime and isPlainGregorianTime then judge. On the log side, loggedBytes joins the
 * files, and isExactly and holdsInOrder compare the result with lines built by the same helpers.
 * The calls share no state but the TZ variable: useTimeZone sets it, and inUtc and fail read it
 * back.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace KELVORAN_Timestamp::fuzz {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Digits as a number, for fields of at most a few digits.
int numberOf(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // The cap keeps a group of any length from overflowing int, since a step reaches at most
    // 1000000 * 10 + 9. It lies far above every month, day or time limit, so an overlong group
    // still fails its range check.
    if (value > 1000000) {
      return 1000000;
    }
  }
  return value;
}

// Years are compared as text, so "0024" and "24" must come out alike. A year of zeros alone
// becomes the empty string.
std::string withoutLeadingZeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

// A scanner over a date text: nothing is passed over, so a character the pattern does not name,
// white space included, leaves the text unread.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text(text) {}

  bool atEnd() const { return at == text.size(); }

  // The space of the pattern: exactly one space.
  bool takeSpace() { return take(' '); }

  bool take(char literal) {
    if (at == text.size() || text[at] != literal) {
      return false;
    }
    ++at;
    return true;
  }

  // A field of an adjacent run: exactly `width` digits. None when they are not there.
  std::optional<std::string> takeDigitsInWindow(std::size_t width) {
    // `at` never passes the end, so this unsigned subtraction cannot wrap.
    if (text.size() - at < width) {
      return std::nullopt;
    }
    std::string digits;
    for (std::size_t end = at + width; at < end; ++at) {
      // A failure here leaves `at` inside the field, so the scanner is spent; readRun starts each
      // pass with a new one.
      if (!isDigit(text[at])) {
        return std::nullopt;
      }
      digits += text[at];
    }
    return digits;
  }

  std::string takeDigits() {
    std::string digits;
    while (at < text.size() && isDigit(text[at])) {
      digits += text[at++];
    }
    return digits;
  }

  // "AM" or "PM" in any letter case: true for PM.
  std::optional<bool> takeMarker(bool* exactCase) {
    // The marker must be the last two characters, so "AM" with anything after it is refused here.
    if (text.size() - at != 2) {
      return std::nullopt;
    }
    const char first = text[at];
    const char second = text[at + 1];
    if (second != 'M' && second != 'm') {
      return std::nullopt;
    }
    std::optional<bool> pm;
    if (first == 'A' || first == 'a') {
      pm = false;
    } else if (first == 'P' || first == 'p') {
      pm = true;
    } else {
      return std::nullopt;
    }
    *exactCase = (first == 'A' || first == 'P') && second == 'M';
    at += 2;
    return pm;
  }

 private:
  std::string_view text;
  std::size_t at = 0;
};

bool inRange(const WallTime& time) {
  return time.month >= 1 && time.month <= 12 && time.day >= 1 && time.day <= 31 && time.hour >= 0 &&
         time.hour <= 23 && time.minute >= 0 && time.minute <= 59 && time.second >= 0 &&
         time.second <= 59;
}

// One adjacent run: every field takes exactly its letter count of digits, but the year, which
// takes four, or one digit less a pass down to one when a field after it finds no digits. The
// first pass that reads every field is the reading, whatever follows it; a value out of its range
// then gives none. A year read from a window of at most two letters with exactly two digits is a
// two-digit year.
std::optional<WallTime> readRun(std::string_view text, int hourDigits, bool twelveHour) {
  const std::size_t widths[] = {4, 2, 2, static_cast<std::size_t>(hourDigits), 2, 2};
  // "240115083000" shows the passes: width 4 reads 2401 15 08 30 00 and has no second left, width
  // 3 reads 240 11 50 83 00 and has one digit left, width 2 reads 24 01 15 08 30 00 and is taken.
  for (std::size_t yearWidth = 4; yearWidth >= 1; --yearWidth) {
    Scanner scanner(text);
    std::string digits[6];
    bool passed = true;
    for (std::size_t field = 0; field < 6 && passed; ++field) {
      const std::optional<std::string> taken =
          scanner.takeDigitsInWindow(field == 0 ? yearWidth : widths[field]);
      passed = taken.has_value();
      if (passed) {
        digits[field] = *taken;
      }
    }
    if (!passed) {
      continue;
    }
    int values[6] = {};
    // The year is left out of the numbers: it has no range here and stays text.
    for (std::size_t field = 1; field < 6; ++field) {
      values[field] = numberOf(digits[field]);
    }
    // Month, day, hour (1 to 12 on the 12-hour clock), minute, second.
    const int lowest[] = {0, 1, 1, twelveHour ? 1 : 0, 0, 0};
    const int highest[] = {0, 12, 31, twelveHour ? 12 : 23, 59, 59};
    for (std::size_t field = 1; field < 6; ++field) {
      if (values[field] < lowest[field] || values[field] > highest[field]) {
        return std::nullopt;
      }
    }
    WallTime time;
    time.year = withoutLeadingZeros(digits[0]);
    time.yearDigits = digits[0].size();
    time.twoDigitYear = yearWidth == 2;
    time.month = values[1];
    time.day = values[2];
    time.minute = values[4];
    time.second = values[5];
    bool exactMarker = true;
    int hour = values[3];
    if (twelveHour) {
      // With a one-digit hour, "20240115103000 AM" reads hour 1, minute 03, second 00 and meets a
      // 0 here instead of the space. It is refused without trying a narrower year.
      if (!scanner.takeSpace()) {
        return std::nullopt;
      }
      const std::optional<bool> pm = scanner.takeMarker(&exactMarker);
      if (!pm.has_value()) {
        return std::nullopt;
      }
      // 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
      hour = hour % 12 + (*pm ? 12 : 0);
    }
    if (!scanner.atEnd()) {
      return std::nullopt;
    }
    time.hour = hour;
    time.plain = exactMarker;
    return time;
  }
  return std::nullopt;
}

// Separated fields: digit groups split by the literals in `separators`, in order; each group
// takes every digit up to the next literal, the year at least four and the others at least two.
std::optional<WallTime> readSeparated(std::string_view text, std::string_view separators) {
  Scanner scanner(text);
  std::vector<std::string> groups;
  for (std::size_t i = 0;; ++i) {
    groups.push_back(scanner.takeDigits());
    if (groups.back().size() < (i == 0 ? 4u : 2u)) {
      return std::nullopt;
    }
    // There is one group more than there are separators, so the last group ends the loop before a
    // literal is asked for.
    if (i == separators.size()) {
      break;
    }
    if (!scanner.take(separators[i])) {
      return std::nullopt;
    }
  }
  if (!scanner.atEnd()) {
    return std::nullopt;
  }
  WallTime time;
  time.year = withoutLeadingZeros(groups[0]);
  time.yearDigits = groups[0].size();
  time.plain = groups[0].size() == 4;
  for (std::size_t i = 1; i < groups.size(); ++i) {
    time.plain = time.plain && groups[i].size() == 2;
  }
  // The order must follow the groups after the year. A day-only form fills the first two and
  // leaves the time at 0.
  int* fields[] = {&time.month, &time.day, &time.hour, &time.minute, &time.second};
  for (std::size_t i = 1; i < groups.size(); ++i) {
    *fields[i - 1] = numberOf(groups[i]);
  }
  // Day 31 passes in every month here; only isPlainGregorianTime looks at the month's real length.
  if (!inRange(time)) {
    return std::nullopt;
  }
  return time;
}

bool isLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

void useTimeZone(unsigned selector) {
  // setenv needs a NUL-terminated text, which a string_view does not promise, hence the copy.
  const std::string zone(kTimeZones[selector % std::size(kTimeZones)]);
  ::setenv("TZ", zone.c_str(), 1);
}

bool inUtc() {
  const char* zone = std::getenv("TZ");
  // Only the exact name counts: an unset TZ or another name for the same zone gives false.
  return zone != nullptr && std::string_view(zone) == "UTC";
}

void fail(std::string_view invariant,
          std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::fprintf(stderr, "\n==== broken invariant: %.*s\n", static_cast<int>(invariant.size()),
               invariant.data());
  if (const char* zone = std::getenv("TZ"); zone != nullptr) {
    std::fprintf(stderr, "  TZ: %s\n", zone);
  }
  for (const auto& [name, value] : values) {
    // Escaping keeps a NUL in the input from cutting the printed value short.
    const std::string shown = escaped(value);
    std::fprintf(stderr, "  %.*s: \"%s\"\n", static_cast<int>(name.size()), name.data(),
                 shown.c_str());
  }
  // abort need not flush open streams, so the report is pushed out first.
  std::fflush(stderr);
  std::abort();
}

std::string escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  // Unsigned, so that a byte such as 0xe9 shifts to the index 14 and not to a negative one.
  // Backslash and quote are escaped too, which keeps the output unambiguous.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      shown += static_cast<char>(c);
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 0xf];
    }
  }
  return shown;
}

// Each pattern must agree with the reader that readWallTime picks for the same form. The views
// point to literals and stay valid.
std::string_view patternOf(DateForm form) {
  switch (form) {
    case DateForm::stampTime:
      return "yyyyMMddHHmmss";
    case DateForm::oneDigitHour:
      return "yyyyMMddhmmss a";
    case DateForm::twoDigitHour:
      return "yyyyMMddhhmmss a";
    case DateForm::logLine:
      return "yyyy/MM/dd HH:mm:ss";
    case DateForm::logDay:
      return "yyyy-MM-dd";
  }
  return {};
}

std::string describe(const WallTime& time) {
  std::ostringstream text;
  text << "year " << (time.year.empty() ? "0" : time.year) << " month " << time.month << " day "
       << time.day << " " << time.hour << ":" << time.minute << ":" << time.second;
  return text.str();
}

std::optional<WallTime> readWallTime(std::string_view text, DateForm form) {
  switch (form) {
    case DateForm::stampTime:
      return readRun(text, 2, false);
    case DateForm::oneDigitHour:
      return readRun(text, 1, true);
    case DateForm::twoDigitHour:
      return readRun(text, 2, true);
    case DateForm::logLine:
      // Five separators in order, two slashes, a space and two colons, make six groups.
      return readSeparated(text, "// ::");
    case DateForm::logDay:
      return readSeparated(text, "--");
  }
  return std::nullopt;
}

bool isSameWallTime(const WallTime& read, const WallTime& rendered) {
  if (!read.twoDigitYear) {
    // The comparison leaves out how the year and marker were written.
    return read == rendered;
  }
  WallTime windowed = rendered;
  // Six digits stay below the cap of numberOf; a longer year becomes -1, which the window below
  // refuses.
  const int year = rendered.year.size() <= 6 ? numberOf(rendered.year) : -1;
  // Brought to the form readRun gives: 2024 becomes "24", 2005 becomes "5" and 2000 becomes empty.
  windowed.year = withoutLeadingZeros(std::to_string(year % 100));
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const int thisYear = utc.tm_year + 1900;
  // In 2024 this admits 1943 to 2045. The extra year at each end leaves room for a local date in
  // another year than UTC.
  return windowed == read && year >= thisYear - 81 && year <= thisYear + 21;
}

bool isPlainGregorianTime(const WallTime& time) {
  // Both lengths are needed: "0999" has four digits as written but only three without its zero.
  if (!time.plain || time.yearDigits != 4 || time.year.size() != 4) {
    return false;
  }
  const int year = numberOf(time.year);
  // 1677 and 2262 fit a Date only in part, so both are left out whole.
  if (year < 1678 || year > 2261) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as the readers ensure, or the index leaves the table.
  const int days = kDays[time.month - 1] + (time.month == 2 && isLeapYear(year) ? 1 : 0);
  return time.day <= days;
}

std::string loggedBytes(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  // With the error code, a folder that cannot be opened yields no files and an empty text instead
  // of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the joined text repeatable.
  std::sort(files.begin(), files.end());
  std::string bytes;
  for (const auto& file : files) {
    std::ifstream stream(file, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  }
  return bytes;
}

namespace {

// The line's time "yyyy/MM/dd HH:mm:ss" at `at`.
bool isLogTime(std::string_view bytes, std::size_t at) {
  // Only the shape is checked, so "9999/99/99 99:99:99" passes too.
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
  if (bytes.size() - at < kShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = bytes[at + i];
    if (kShape[i] == 'd' ? !isDigit(c) : c != kShape[i]) {
      return false;
    }
  }
  return true;
}

// "(<digits>)\n" at `at`: the position after it, or none.
std::optional<std::size_t> afterLineNumber(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size() || bytes[at] != '(') {
    return std::nullopt;
  }
  std::size_t end = at + 1;
  while (end < bytes.size() && isDigit(bytes[end])) {
    ++end;
  }
  // At least one digit is required. Near the end substr gives fewer than two bytes, which compare
  // unequal.
  if (end == at + 1 || bytes.substr(end, 2) != ")\n") {
    return std::nullopt;
  }
  return end + 2;
}

// The line number is not part of the expectation; afterLineNumber accepts any digits.
std::string body(const ExpectedLine& line) {
  return " - " + line.message + "  at " + std::string(line.function);
}

}  // namespace

bool isExactly(std::string_view bytes, const std::vector<ExpectedLine>& lines) {
  // Must equal the length of kShape in isLogTime: 10 for the day, 1 for the space, 8 for the time.
  constexpr std::size_t kTimeLength = 19;
  std::size_t at = 0;
  for (const ExpectedLine& line : lines) {
    if (!isLogTime(bytes, at)) {
      return false;
    }
    at += kTimeLength;
    const std::string expected = body(line);
    if (bytes.substr(at, expected.size()) != expected) {
      return false;
    }
    const std::optional<std::size_t> next = afterLineNumber(bytes, at + expected.size());
    if (!next.has_value()) {
      return false;
    }
    at = *next;
  }
  // Bytes left over fail the match, and an empty list matches only an empty log.
  return at == bytes.size();
}

bool holdsInOrder(std::string_view bytes, const std::vector<ExpectedLine>& lines) {
  std::size_t at = 0;
  for (const ExpectedLine& line : lines) {
    const std::string expected = body(line);
    for (;;) {
      const std::size_t found = bytes.find(expected, at);
      if (found == std::string_view::npos) {
        return false;
      }
      const std::optional<std::size_t> next = afterLineNumber(bytes, found + expected.size());
      if (next.has_value()) {
        // Searching on from behind the match makes two equal expected lines need two lines in the
        // log.
        at = *next;
        break;
      }
      // The text stood here without "(<digits>)" and a line end after it, so the search resumes
      // one byte later.
      at = found + 1;
    }
  }
  return true;
}

// Overlapping finds count: "aa" occurs three times in "aaaa". An empty needle gives the size plus
// one.
std::size_t occurrences(std::string_view bytes, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = bytes.find(needle); at != std::string_view::npos;
       at = bytes.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace KELVORAN_Timestamp::fuzz
