#include "common/host_time_zone.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>

#include <unicode/simpletz.h>
#include <unicode/unistr.h>

#include "common/icu_time_zone.h"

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

// ICU's zone for `zoneId`, or none when ICU does not know the identifier.
std::unique_ptr<icu::TimeZone> knownZone(const std::string& zoneId) {
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zoneId)));
  if (*zone == icu::TimeZone::getUnknown()) {
    return nullptr;
  }
  return zone;
}

}  // namespace

std::string hostTimeZoneId() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view value(tz);
    if (value.empty()) {
      return "UTC";  // the C library reads an empty TZ as UTC
    }
    if (value.front() == ':') {
      value.remove_prefix(1);
    }
    return value.front() == '/' ? zoneIdFromPath(value) : std::string(value);
  }
  if (std::string id = zoneIdFromLocaltimeLink(); !id.empty()) {
    return id;
  }
  if (std::string id = zoneIdFromTimezoneFile(); !id.empty()) {
    return id;
  }
  return "UTC";
}

std::unique_ptr<icu::TimeZone> createTimeZone(const std::string& zoneId) {
  // Once per conversion of every log line: the zone is looked up once, not once to ask and again
  // to make it.
  if (std::unique_ptr<icu::TimeZone> zone = knownZone(zoneId)) {
    return zone;
  }
  // A POSIX rule such as "JST-9": only the C library understands it.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return std::make_unique<icu::SimpleTimeZone>(static_cast<int32_t>(local.tm_gmtoff * 1000),
                                               icu::UnicodeString::fromUTF8(zoneId));
}

bool isDaylightSavingTime(const std::string& zoneId, Date date) {
  const std::unique_ptr<icu::TimeZone> zone = knownZone(zoneId);
  if (zone == nullptr) {
    const std::time_t when = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    ::localtime_r(&when, &local);
    return local.tm_isdst > 0;
  }
  UErrorCode status = U_ZERO_ERROR;
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
  const bool inDaylight = zone->inDaylightTime(static_cast<UDate>(millis.count()), status);
  return U_SUCCESS(status) && inDaylight;
}

}  // namespace KELVORAN_Timestamp
