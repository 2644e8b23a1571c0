// Fuzzes parseDate and formatDate with the patterns the agent uses, in zones with and without
// daylight saving time: parsing must be as strict as the stamp times need, and what one function
// reads the other must write back as the same wall time.
//
// In UTC, where no zone rules are involved, ICU is the reference for what the patterns mean: the
// agent writes what ICU writes, and what the agent reads ICU reads as the same date.
//
// Input: a selector byte (zone in bits 0-2, form in bits 3-5; 5 to 7 take a pattern of their own
// from the input, up to its first NUL), then the text to parse.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_format.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/icu_reference.h"

namespace KELVORAN_Timestamp::fuzz {

namespace {

constexpr DateForm kForms[] = {DateForm::stampTime, DateForm::oneDigitHour, DateForm::twoDigitHour,
                               DateForm::logLine, DateForm::logDay};

// The instants a Date can hold (nanoseconds in 64 bits: 1677-09-21 to 2262-04-11), less a day at
// each end so that no zone offset or step taken here leaves them.
constexpr std::int64_t kEarliestSecond = -9223286036;  // 1677-09-22
constexpr std::int64_t kLatestSecond = 9223285636;     // 2262-04-10

// Whether no letter stands more than four times in a row: ICU pads a field to at most ten digits,
// the agent to its letter count, and no pattern of the agent's is near either.
bool hasShortFields(std::string_view pattern) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    run = i > 0 && pattern[i] == pattern[i - 1] ? run + 1 : 1;
    const bool letter =
        (pattern[i] >= 'A' && pattern[i] <= 'Z') || (pattern[i] >= 'a' && pattern[i] <= 'z');
    if (letter && run > 4) {
      return false;
    }
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

std::string shown(Date date) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch())
                 .count()) +
         " ms";
}

Date dateFromHash(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash = (hash ^ c) * 1099511628211ull;
  }
  const auto span = static_cast<std::uint64_t>(kLatestSecond - kEarliestSecond);
  const auto second = kEarliestSecond + static_cast<std::int64_t>(hash % span);
  return Date(std::chrono::seconds(second) + std::chrono::milliseconds(hash % 1000));
}

// The hour on the 12-hour clock of `date`, from its stamp time.
int twelveHourOf(Date date) {
  const std::optional<WallTime> time =
      readWallTime(formatDate(date, "yyyyMMddHHmmss"), DateForm::stampTime);
  if (!time.has_value()) {
    fail("formatDate writes no stamp time", {{"date", shown(date)}});
  }
  return time->hour % 12 == 0 ? 12 : time->hour % 12;
}

// What formatDate writes with `form` must read back, to a date that is written the same way.
void checkRendered(Date date, DateForm form) {
  const auto second = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch()).count();
  if (second < kEarliestSecond || second > kLatestSecond) {
    return;
  }
  const std::string_view pattern = patternOf(form);
  const std::string text = formatDate(date, pattern);
  if (inUtc() && icuFormatUtc(date, pattern) != text) {
    fail("ICU writes the date otherwise",
         {{"pattern", pattern}, {"date", shown(date)}, {"text", text}});
  }
  const std::optional<Date> back = parseDate(text, pattern);
  // A one-digit h takes one digit, so 10, 11 and 12 o'clock in that form do not read back.
  if (form == DateForm::oneDigitHour && twelveHourOf(date) >= 10) {
    if (back.has_value()) {
      fail("parseDate reads a two-digit hour for h",
           {{"pattern", pattern}, {"text", text}, {"parsed", shown(*back)}});
    }
    return;
  }
  if (!readWallTime(text, form).has_value()) {
    fail("formatDate writes a text the strict rules reject",
         {{"pattern", pattern}, {"date", shown(date)}, {"text", text}});
  }
  if (!back.has_value()) {
    // A day alone names its midnight, which a zone may skip (Tokyo on 1948-05-02).
    if (form == DateForm::logDay && !inUtc()) {
      return;
    }
    fail("parseDate cannot read what formatDate wrote",
         {{"pattern", pattern}, {"date", shown(date)}, {"text", text}});
  }
  const std::string again = formatDate(*back, pattern);
  if (again != text) {
    fail("formatDate(parseDate(text)) is not the text",
         {{"pattern", pattern}, {"date", shown(date)}, {"text", text}, {"again", again}});
  }
}

void checkParsed(std::string_view text, DateForm form) {
  const std::string_view pattern = patternOf(form);
  const std::optional<Date> parsed = parseDate(text, pattern);
  const std::optional<WallTime> read =
      isAscii(text) ? readWallTime(text, form) : std::optional<WallTime>();

  if (!parsed.has_value()) {
    // Every wall time exists in UTC: a text that fits must parse there.
    if (read.has_value() && inUtc() && isPlainGregorianTime(*read)) {
      fail("parseDate rejects a text that fits",
           {{"pattern", pattern}, {"text", text}, {"fields", describe(*read)}});
    }
    checkRendered(dateFromHash(text), form);
    return;
  }

  // ICU reads more leniently than the agent (white space before fields, hour 0 of the 12-hour
  // clock), never less: what the agent reads, ICU reads as the same date.
  if (inUtc() && icuParseUtc(text, pattern) != parsed) {
    fail("ICU reads the text as another date, or not at all",
         {{"pattern", pattern}, {"text", text}, {"parsed", shown(*parsed)}});
  }
  if (parsed->time_since_epoch() % std::chrono::seconds(1) != Date::duration::zero()) {
    fail("a parsed date has a fraction of a second",
         {{"pattern", pattern}, {"text", text}, {"parsed", shown(*parsed)}});
  }
  const std::string stampTime = formatDate(*parsed, "yyyyMMddHHmmss");
  const std::optional<WallTime> rendered = readWallTime(stampTime, DateForm::stampTime);
  if (!rendered.has_value()) {
    fail("formatDate writes no stamp time for a parsed date",
         {{"pattern", pattern}, {"text", text}, {"stamp time", stampTime}});
  }
  {
    if (!read.has_value()) {
      fail("parseDate accepts a text the strict rules reject",
           {{"pattern", pattern}, {"text", text}, {"stamp time", stampTime}});
    }
    if (!isSameWallTime(*read, *rendered)) {
      fail("the parsed date is not the wall time written", {{"pattern", pattern},
                                                            {"text", text},
                                                            {"fields", describe(*read)},
                                                            {"stamp time", stampTime}});
    }
  }
  // With a one-digit h, 10 to 12 o'clock (hour 0 reads as 12) are written with two digits.
  const std::string canonical = formatDate(*parsed, pattern);
  const bool readsBack = form != DateForm::oneDigitHour || twelveHourOf(*parsed) <= 9;
  if (readsBack && parseDate(canonical, pattern) != parsed) {
    fail("parseDate(formatDate(parsed)) is another date",
         {{"pattern", pattern}, {"text", text}, {"written", canonical}});
  }

  // Around a date the input names, where the fuzzer can reach the zones' transitions.
  const auto second = std::chrono::floor<std::chrono::seconds>(parsed->time_since_epoch()).count();
  for (const std::int64_t delta : {0, 1800, 3600}) {
    if (second >= kEarliestSecond && second <= kLatestSecond - delta) {
      checkRendered(Date(std::chrono::seconds(second + delta)), form);
    }
  }
}

void runWithOwnPattern(std::string_view input) {
  const std::size_t end = input.find('\0');
  const std::string_view pattern = input.substr(0, std::min<std::size_t>(end, 64));
  const std::string_view text =
      end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  if (const std::optional<Date> parsed = parseDate(text, pattern)) {
    formatDate(*parsed, pattern);
  }
  // A pattern the agent can use means in UTC what it means to ICU (which reads ill-formed UTF-8
  // in a pattern as U+FFFD, where the agent copies the bytes, and pads to ten digits at most).
  const Date date = dateFromHash(input);
  const std::string written = formatDate(date, pattern);
  if (inUtc() && isAscii(pattern) && hasShortFields(pattern) && !written.empty() &&
      icuFormatUtc(date, pattern) != written) {
    fail("ICU writes the date otherwise in a pattern of the input's own",
         {{"pattern", pattern}, {"date", shown(date)}, {"text", written}});
  }
}

}  // namespace

}  // namespace KELVORAN_Timestamp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KELVORAN_Timestamp::fuzz;
  if (size == 0) {
    return 0;
  }
  const unsigned selector = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  useTimeZone(selector & 7u);
  const unsigned form = (selector >> 3) & 7u;
  if (form < std::size(kForms)) {
    checkParsed(rest, kForms[form]);
  } else {
    runWithOwnPattern(rest);
  }
  return 0;
}
