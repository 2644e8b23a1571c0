#pragma once

#include <chrono>

#include "common/date.h"

namespace KELVORAN_Timestamp::fakes {

// The instant of a UTC calendar date and time of day.
inline Date utc(int year, unsigned month, unsigned day, int hour, int minute, int second,
                int millisecond = 0) {
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
         seconds{second} + milliseconds{millisecond};
}

// 2024-01-15 08:30:00 in Tokyo.
inline const Date kMorningInTokyo = utc(2024, 1, 14, 23, 30, 0);

}  // namespace KELVORAN_Timestamp::fakes
