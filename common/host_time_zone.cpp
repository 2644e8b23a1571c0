#include "common/host_time_zone.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "common/local_time.h"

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

}  // namespace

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
