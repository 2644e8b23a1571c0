#pragma once

#include <memory>
#include <string>

#include <unicode/timezone.h>

namespace KELVORAN_Timestamp {

// A new ICU zone for `zoneId` (an identifier from hostTimeZoneId()). An identifier that ICU does
// not know, such as a POSIX rule in TZ, becomes a fixed zone with the C library's present offset.
std::unique_ptr<icu::TimeZone> createTimeZone(const std::string& zoneId);

}  // namespace KELVORAN_Timestamp
