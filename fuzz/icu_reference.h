#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/date.h"

// ICU's SimpleDateFormat, set up as strictly as it goes (non-lenient, no partial literals, no
// exponents), in UTC: the reference for what the date patterns mean. The agent's own date
// functions follow the system's zone rules, which ICU's private copy does not, so the two are
// compared in UTC only, where no rules are involved.
namespace KELVORAN_Timestamp::fuzz {

// `date` in `pattern`, or none when ICU cannot use the pattern.
std::optional<std::string> icuFormatUtc(Date date, std::string_view pattern);

// The date ICU reads from all of `text`, or none.
std::optional<Date> icuParseUtc(std::string_view text, std::string_view pattern);

}  // namespace KELVORAN_Timestamp::fuzz
