#include "common/date_format.h"

#include <cstring>
#include <memory>

#include <unicode/decimfmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "common/host_time_zone.h"
#include "common/icu_time_zone.h"

namespace KELVORAN_Timestamp {

namespace {

// A formatter of its own for one conversion: pattern, Gregorian calendar, root locale and the
// host zone as it is now. ICU's default zone is never used: ICU fixes it at first use, and a
// laptop that travels must see the new zone at its next stamp.
//
// Every log line builds two of these, so the set-up is kept to what ICU needs. The constructor
// already makes the root locale's calendar, which is Gregorian, as a clone of ICU's cached one; a
// GregorianCalendar built here would read the week data again, and adopting it would load the date
// symbols a second time. Only the zone is replaced.
std::unique_ptr<icu::SimpleDateFormat> makeFormatter(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale& root = icu::Locale::getRoot();
  auto formatter = std::make_unique<icu::SimpleDateFormat>(
      icu::UnicodeString::fromUTF8(
          icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
      root, status);
  if (U_FAILURE(status)) {
    return nullptr;
  }
  std::unique_ptr<icu::TimeZone> zone = createTimeZone(hostTimeZoneId());
  if (std::strcmp(formatter->getCalendar()->getType(), "gregorian") != 0) {
    // Not expected: ICU's data names the Gregorian calendar for the root locale. Should it ever
    // name another, the conversion stays Gregorian.
    auto calendar = std::make_unique<icu::GregorianCalendar>(*zone, root, status);
    if (U_FAILURE(status)) {
      return nullptr;
    }
    formatter->adoptCalendar(calendar.release());
  }
  formatter->adoptTimeZone(zone.release());
  // Also switches off the whitespace and numeric tolerances of parsing.
  formatter->setLenient(false);
  // Digit fields are digits: ICU's number parser would otherwise read "2E3" as 2000.
  if (const auto* numbers = dynamic_cast<const icu::DecimalFormat*>(formatter->getNumberFormat())) {
    icu::DecimalFormat* strict = numbers->clone();
    strict->setParseNoExponent(true);
    formatter->adoptNumberFormat(strict);
  }
  for (auto attribute :
       {UDAT_PARSE_PARTIAL_LITERAL_MATCH, UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH}) {
    formatter->setBooleanAttribute(attribute, false, status);
  }
  if (U_FAILURE(status)) {
    return nullptr;
  }
  return formatter;
}

}  // namespace

std::string formatDate(Date date, std::string_view pattern) {
  const std::unique_ptr<icu::SimpleDateFormat> formatter = makeFormatter(pattern);
  if (formatter == nullptr) {
    return {};
  }
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
  icu::UnicodeString rendered;
  formatter->format(static_cast<UDate>(millis.count()), rendered);
  std::string text;
  rendered.toUTF8String(text);
  return text;
}

std::optional<Date> parseDate(std::string_view text, std::string_view pattern) {
  const std::unique_ptr<icu::SimpleDateFormat> formatter = makeFormatter(pattern);
  if (formatter == nullptr) {
    return std::nullopt;
  }
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::ParsePosition position(0);
  const UDate parsed = formatter->parse(input, position);
  // ICU reports success for an empty text without reading anything; that fits no pattern here.
  if (position.getErrorIndex() >= 0 || position.getIndex() == 0 ||
      position.getIndex() != input.length()) {
    return std::nullopt;
  }
  // A date the clock's type cannot hold (before 1677 or after 2262) is no date here.
  constexpr double kLimit = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    Date::duration::max())
                                                    .count());
  if (!(parsed > -kLimit && parsed < kLimit)) {
    return std::nullopt;
  }
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::milliseconds(static_cast<long long>(parsed))));
}

}  // namespace KELVORAN_Timestamp
