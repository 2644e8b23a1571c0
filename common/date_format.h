#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/date.h"

namespace KELVORAN_Timestamp {

// Both functions build a fresh formatter for every call, so they may run on any thread at once.
// The formatter is set up with the pattern (date field symbols of UTS #35), the Gregorian
// calendar, the neutral root locale (ASCII digits, AM/PM) and the machine's time zone as it is
// at the moment of the call, whatever the user's locale, calendar or clock preference.

// `date` rendered with `pattern`; empty text if the pattern cannot be used.
std::string formatDate(Date date, std::string_view pattern);

// `date` rendered with each of `patterns` in turn, every text as formatDate() writes it, from one
// reading of the zone's rules: the texts agree with one another even when the zone changes during
// the call, and the zone is looked up once instead of once a pattern.
std::vector<std::string> formatDates(Date date, std::initializer_list<std::string_view> patterns);

// The date that `text` denotes under `pattern`, or none. Parsing is strict: the whole text must
// fit, each digit field after the first of an adjacent run takes exactly its letter count,
// literals and the AM/PM marker must be present, and out-of-range values give none.
std::optional<Date> parseDate(std::string_view text, std::string_view pattern);

}  // namespace KELVORAN_Timestamp
