#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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

// Why the zone that a TZ value names cannot be used, or none when it can. The C library falls
// back to UTC without a word when TZ names neither a TZif file (a path, or a name under TZDIR,
// else /usr/share/zoneinfo, with or without a leading ':') nor parses as a POSIX rule such as
// "JST-9" or "EST5EDT,M3.2.0,M11.1.0", and it takes an offset beyond 24 hours ("UTC+25") as 24.
// An empty value and ":" alone are UTC on purpose and count as usable. Reads the file system;
// any thread.
std::optional<std::string> unusableTimeZoneReason(std::string_view tz);

// Each TZ value that names no usable zone, once: the stamps are then written in the C library's
// fallback, and the log should say so without saying it at every stamp. Any thread.
class UnusableTimeZoneReport {
 public:
  // The present TZ value and why it names no zone, the first time this sees that value; none
  // when TZ is unset, usable, or was seen before.
  std::optional<std::pair<std::string, std::string>> firstReport();

 private:
  std::mutex mutex;
  std::set<std::string> seen;  // guarded by mutex
};

}  // namespace KELVORAN_Timestamp
