#pragma once

#include <string>

#include "common/date.h"

namespace KELVORAN_Timestamp {

// The identifier of the machine's time zone, read afresh on every call: the TZ variable when it
// names a zone (":Asia/Tokyo", "Asia/Tokyo" or a path into the zoneinfo tree), else the target of
// /etc/localtime, else /etc/timezone, else "UTC". Safe to call from any thread as long as nobody
// changes the environment meanwhile.
std::string hostTimeZoneId();

// Whether the zone `zoneId` observes daylight saving time at `date`. For an identifier ICU does
// not know (a POSIX rule in TZ), the C library answers for the process's own TZ.
bool isDaylightSavingTime(const std::string& zoneId, Date date);

}  // namespace KELVORAN_Timestamp
