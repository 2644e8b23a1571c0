#include "common/host_time_zone.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

#include "common/local_time.h"
#include "common/regular_file.h"

namespace KELVORAN_Timestamp {

namespace {

// "/usr/share/zoneinfo/posix/Asia/Tokyo" -> "Asia/Tokyo"; text without a zoneinfo part as is.
std::string zoneIdFromPath(std::string_view path) {
  constexpr std::string_view kMarker = "zoneinfo/";
  const auto at = path.rfind(kMarker);
  if (at == std::string_view::npos) {
    return std::string(path);
  }
  std::string_view id = path.substr(at + kMarker.size());
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (id.substr(0, prefix.size()) == prefix) {
      id.remove_prefix(prefix.size());
    }
  }
  return std::string(id);
}

std::string zoneIdFromLocaltimeLink() {
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink("/etc/localtime", target.data(), target.size() - 1);
  if (length <= 0) {
    return {};
  }
  return zoneIdFromPath(std::string_view(target.data(), static_cast<std::size_t>(length)));
}

std::string zoneIdFromTimezoneFile() {
  std::ifstream file("/etc/timezone");
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// The abbreviation the C library shows for the present moment, such as "CET" or "+05".
std::string zoneAbbreviationNow() {
  ::tzset();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr ||
      *local.tm_zone == '\0') {
    return "localtime";
  }
  return local.tm_zone;
}

// A reader of the POSIX TZ rule, std offset [dst [offset] [,start[/time],end[/time]]], with the
// forms the C library accepts besides: quoted names ("<+0530>") and rule times of up to 167 hours.
class PosixRuleReader {
 public:
  explicit PosixRuleReader(std::string_view text) : rest(text) {}

  // Whether the whole text is one rule.
  bool isRule() {
    if (!name() || !offset(kMaxOffsetHours)) {
      return false;
    }
    if (rest.empty()) {
      return true;
    }
    if (!name()) {
      return false;
    }
    // A zone with daylight saving time and no offset of its own for it is an hour ahead.
    if (!rest.empty() && rest.front() != ',' && !offset(kMaxOffsetHours)) {
      return false;
    }
    if (rest.empty()) {
      return true;
    }
    return take(',') && date() && take(',') && date() && rest.empty();
  }

 private:
  static constexpr int kMaxOffsetHours = 24;
  static constexpr int kMaxRuleTimeHours = 167;

  bool take(char c) {
    if (rest.empty() || rest.front() != c) {
      return false;
    }
    rest.remove_prefix(1);
    return true;
  }

  static bool isAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

  // Three letters or more, or "<" three letters, digits or signs or more ">".
  bool name() {
    std::size_t length = 0;
    if (take('<')) {
      while (length < rest.size() && (isAsciiAlpha(rest[length]) || isAsciiDigit(rest[length]) ||
                                      rest[length] == '+' || rest[length] == '-')) {
        ++length;
      }
      if (length < 3 || length >= rest.size() || rest[length] != '>') {
        return false;
      }
      rest.remove_prefix(length + 1);
      return true;
    }
    while (length < rest.size() && isAsciiAlpha(rest[length])) {
      ++length;
    }
    if (length < 3) {
      return false;
    }
    rest.remove_prefix(length);
    return true;
  }

  // One to `digits` decimal digits, their number no greater than `max`.
  bool number(std::size_t digits, int max, int& value) {
    std::size_t length = 0;
    value = 0;
    while (length < digits && length < rest.size() && isAsciiDigit(rest[length])) {
      value = value * 10 + (rest[length] - '0');
      ++length;
    }
    rest.remove_prefix(length);
    return length > 0 && value <= max;
  }

  // [+-]hh[:mm[:ss]], `maxHours` hours at most in all.
  bool offset(int maxHours) {
    if (!take('+')) {
      take('-');
    }
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!number(maxHours > 99 ? 3 : 2, maxHours, hours)) {
      return false;
    }
    if (take(':') && (!number(2, 59, minutes) || (take(':') && !number(2, 59, seconds)))) {
      return false;
    }
    return hours * 3600 + minutes * 60 + seconds <= maxHours * 3600;
  }

  // Jn (1 to 365, no leap day), n (0 to 365) or Mm.w.d, then an optional /time.
  bool date() {
    int value = 0;
    bool valid = false;
    if (take('J')) {
      valid = number(3, 365, value) && value >= 1;
    } else if (take('M')) {
      int week = 0;
      int weekday = 0;
      valid = number(2, 12, value) && value >= 1 && take('.') && number(1, 5, week) && week >= 1 &&
              take('.') && number(1, 6, weekday);
    } else {
      valid = number(3, 365, value);
    }
    return valid && (!take('/') || offset(kMaxRuleTimeHours));
  }

  std::string_view rest;
};

// Why `path` is not a TZif file the C library could read, or "" when it is one; a FIFO in the
// zone's place never holds the caller (openRegularFile()).
std::string whyNotTzifFile(const std::string& path) {
  const RegularFile file = openRegularFile(path);
  switch (file.problem) {
    case FileProblem::none:
    case FileProblem::tooLarge:
      break;
    case FileProblem::unreadable:
      return file.systemError;
    case FileProblem::notRegular:
      return "not a regular file";
  }
  std::array<char, 4> magic{};
  if (::read(file.fd.get(), magic.data(), magic.size()) != static_cast<ssize_t>(magic.size()) ||
      std::string_view(magic.data(), magic.size()) != "TZif") {
    return "not a TZif file";
  }
  return {};
}

}  // namespace

std::optional<std::string> unusableTimeZoneReason(std::string_view tz) {
  // As the C library reads it: one leading ':' is dropped, a file is tried first and the text is
  // read as a rule only when none serves.
  if (!tz.empty() && tz.front() == ':') {
    tz.remove_prefix(1);
  }
  if (tz.empty()) {
    return std::nullopt;
  }
  std::string path(tz);
  if (tz.front() != '/') {
    const char* folder = std::getenv("TZDIR");
    path = std::string(folder != nullptr && *folder != '\0' ? folder : "/usr/share/zoneinfo") +
           "/" + path;
  }
  const std::string notAZone = whyNotTzifFile(path);
  if (notAZone.empty() || PosixRuleReader(tz).isRule()) {
    return std::nullopt;
  }
  return "neither a zone file (" + path + ": " + notAZone + ") nor a POSIX rule";
}

std::optional<std::pair<std::string, std::string>> UnusableTimeZoneReport::firstReport() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    return std::nullopt;
  }
  std::string value(tz);
  {
    std::lock_guard guard(mutex);
    if (!seen.insert(value).second) {
      return std::nullopt;
    }
  }
  std::optional<std::string> reason = unusableTimeZoneReason(value);
  if (!reason) {
    return std::nullopt;
  }
  return std::pair(std::move(value), std::move(*reason));
}

// Read as the C library reads it, not through ICU's detectHostTimeZone(): the dates are formatted
// through the C library, and the name must be that of the zone they are written in.
std::string hostTimeZoneId() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view value(tz);
    if (!value.empty() && value.front() == ':') {
      value.remove_prefix(1);
    }
    if (value.empty()) {
      return "UTC";  // the C library reads an empty TZ, and ":" alone, as UTC
    }
    return value.front() == '/' ? zoneIdFromPath(value) : std::string(value);
  }
  if (std::string id = zoneIdFromLocaltimeLink(); !id.empty()) {
    return id;
  }
  if (std::string id = zoneIdFromTimezoneFile(); !id.empty()) {
    return id;
  }
  return zoneAbbreviationNow();
}

bool isDaylightSavingTime(Date date) {
  const auto second = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch());
  const std::optional<LocalTime> local = localTimeAt(static_cast<std::time_t>(second.count()));
  return local && local->isDaylightSaving;
}

}  // namespace KELVORAN_Timestamp
