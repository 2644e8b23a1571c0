#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/date.h"

namespace KELVORAN_Timestamp {

// Every call sets itself up afresh from its pattern (DatePattern: the UTS #35 symbols the agent's
// texts use) and from the machine's time zone as it is at that moment, by the system's tz
// database as the C library reads it (TZ, else /etc/localtime); nothing is kept between calls, so
// any thread may call them at once. The calendar is the Gregorian one, digits are ASCII, the
// markers AM and PM, whatever the user's locale, calendar or clock preference.

// `date` rendered with `pattern`; empty text if the pattern cannot be used.
std::string formatDate(Date date, std::string_view pattern);

// The date that `text` denotes under `pattern`, or none. Parsing is strict (DatePattern::read):
// the whole text must fit, with no white space of its own; each digit field after the first of
// an adjacent run takes exactly its letter count; literals and the AM/PM marker must be present;
// out-of-range values (month 13, h 0) give none. A wall time that the zone skips (the hour lost
// when daylight saving time starts) gives none; one it shows twice, the later instant.
std::optional<Date> parseDate(std::string_view text, std::string_view pattern);

}  // namespace KELVORAN_Timestamp
