#pragma once

#include <ctime>
#include <optional>

namespace KELVORAN_Timestamp {

// A wall-clock reading on the Gregorian calendar, without a zone.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to the month's length
  int hour = 0;   // 0 to 23
  int minute = 0;
  int second = 0;

  bool operator==(const CivilTime&) const = default;
  auto operator<=>(const CivilTime&) const = default;
};

// What the machine's clock shows at `when`: the zone's rules are the system's tz database, read
// the way the C library reads them (TZ when set, else /etc/localtime, a link or a plain copy): a
// changed TZ reaches the next call, a replaced /etc/localtime or an updated tz database the calls
// from at most a second later. Any thread may call these at once, as long as nobody changes the
// environment meanwhile.
struct LocalTime {
  CivilTime wall;
  bool isDaylightSaving = false;
};
std::optional<LocalTime> localTimeAt(std::time_t when);

// The instant at which the machine's clock shows `wall`. A reading that a zone change skips (the
// hour lost when daylight saving time starts) is no instant; one that the clock shows twice (the
// hour repeated when it ends) is the later of the two, on the offset that follows the change.
std::optional<std::time_t> instantOfLocalTime(const CivilTime& wall);

// Whether `year`-`month`-`day` is a day of the Gregorian calendar.
bool isCivilDay(int year, int month, int day);

}  // namespace KELVORAN_Timestamp
