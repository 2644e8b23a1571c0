/*
 * Formats and parses dates through ICU in a fixed UTC zone, independent of TZ. Both functions
 * build a fresh strict formatter with makeFormatter, so no parse or format state passes from one
 * call to the next, and both convert between Date and ICU's count of milliseconds since 1970.
 */
#include "fuzz/icu_reference.h"

#include <memory>

#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace KELVORAN_Timestamp::fuzz {

namespace {

std::unique_ptr<icu::SimpleDateFormat> makeFormatter(std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto formatter = std::make_unique<icu::SimpleDateFormat>(
      icu::UnicodeString::fromUTF8(
          icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
      icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) {
    return nullptr;
  }
  // The formatter takes ownership of the zone, as it does of the number format below.
  formatter->adoptTimeZone(new icu::SimpleTimeZone(0, "UTC"));
  formatter->setLenient(false);
  if (const auto* numbers = dynamic_cast<const icu::DecimalFormat*>(formatter->getNumberFormat())) {
    // The formatter's own number format is only reachable as const, so a copy is changed and
    // handed back.
    icu::DecimalFormat* strict = numbers->clone();
    strict->setParseNoExponent(true);
    formatter->adoptNumberFormat(strict);
  }
  for (auto attribute :
       {UDAT_PARSE_PARTIAL_LITERAL_MATCH, UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH}) {
    formatter->setBooleanAttribute(attribute, false, status);
  }
  // ICU calls do nothing once the status holds a failure, so one check after the loop covers both
  // attributes.
  if (U_FAILURE(status)) {
    return nullptr;
  }
  return formatter;
}

}  // namespace

std::optional<std::string> icuFormatUtc(Date date, std::string_view pattern) {
  const std::unique_ptr<icu::SimpleDateFormat> formatter = makeFormatter(pattern);
  if (formatter == nullptr) {
    return std::nullopt;
  }
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch());
  icu::UnicodeString rendered;
  formatter->format(static_cast<UDate>(millis.count()), rendered);
  std::string text;
  rendered.toUTF8String(text);
  return text;
}

std::optional<Date> icuParseUtc(std::string_view text, std::string_view pattern) {
  const std::unique_ptr<icu::SimpleDateFormat> formatter = makeFormatter(pattern);
  if (formatter == nullptr) {
    return std::nullopt;
  }
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::ParsePosition position(0);
  const UDate parsed = formatter->parse(input, position);
  // The error index is -1 when nothing failed. Index 0 means nothing was read, which also refuses
  // an empty text, and the last test refuses trailing characters. It uses input.length() because
  // ICU counts UTF-16 units, not bytes.
  if (position.getErrorIndex() >= 0 || position.getIndex() == 0 ||
      position.getIndex() != input.length()) {
    return std::nullopt;
  }
  constexpr double kLimit = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Date::duration::max()).count());
  // Checked before the casts, which could overflow outside this range. Written as a negation so
  // that NaN is refused as well.
  if (!(parsed > -kLimit && parsed < kLimit)) {
    return std::nullopt;
  }
  return Date(std::chrono::duration_cast<Date::duration>(
      std::chrono::milliseconds(static_cast<long long>(parsed))));
}

}  // namespace KELVORAN_Timestamp::fuzz
