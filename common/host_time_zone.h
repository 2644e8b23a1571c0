#pragma once

#include <string>

#include "common/date.h"

namespace KELVORAN_Timestamp {

// The name of the machine's time zone, read afresh on every call: the TZ variable when it is set
// (":Asia/Tokyo", "Asia/Tokyo", a path into the zoneinfo tree, a POSIX rule; empty or ":" is
// "UTC", as the C library reads it), else the target of the /etc/localtime link, else
// /etc/timezone. When none of these names the zone (a plain copy in /etc/localtime and no
// /etc/timezone), the C library's abbreviation for the present moment ("CET"), or "localtime".
// Safe to call from any thread as long as nobody changes the environment meanwhile.
std::string hostTimeZoneId();

// Whether the machine's clock is on daylight saving time at `date`, by the system's rules as
// the C library reads them at the moment of the call.
bool isDaylightSavingTime(Date date);

}  // namespace KELVORAN_Timestamp
