/*
 * Compiles a date pattern into a list of elements, each a field or a piece of literal text, and
 * uses that list in both directions. render() walks it and appends text. read() walks it with a
 * position in the input, collects raw numbers in ReadFields and leaves ranges, defaults and the
 * century to assemble(). A compiled pattern is not changed by either, so it can be used
 * repeatedly.
 */
#include "common/date_pattern.h"

#include <cstdint>
#include <utility>

#include "common/ascii_text.h"

namespace KELVORAN_Timestamp {

namespace {

// compile() gives up on the whole pattern when this is false. The numeric fields other than M take
// any letter count, which then serves as the minimum width.
bool isSupported(char symbol, int count) {
  switch (symbol) {
    case 'y':
    case 'd':
    case 'H':
    case 'h':
    case 'm':
    case 's':
      return true;
    case 'M':
      return count <= 2;  // three letters and more name the month in words
    case 'a':
      return count <= 3;
    default:
      return false;
  }
}

// Literals and the AM/PM marker are not numeric, so either one ends a run of adjacent digit fields
// in read().
bool isNumeric(const DatePattern::Element& element) {
  return element.field && element.field->symbol != 'a';
}

// Pads but never cuts: 7 in width 2 becomes "07", while 2024 in width 1 stays "2024".
void appendPadded(std::string& text, std::int64_t value, int width) {
  const std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) {
    text.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  text += digits;
}

// A field's digits as a number; anything past any range a field has reads as that limit.
std::int64_t valueOf(std::string_view digits) {
  constexpr std::int64_t kLimit = 1'000'000'000'000;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping here keeps the product from overflowing however many digits come, since `value` is
    // below the limit before each multiplication. The limit itself fails every range check in
    // assemble().
    if (value >= kLimit) {
      return kLimit;
    }
  }
  return value;
}

// The values a text gives, before they are checked and put together.
struct ReadFields {
  std::optional<std::int64_t> year;
  bool yearInCenturyWindow = false;
  std::optional<std::int64_t> month, day, hourOfDay, hourOfHalfDay, minute, second;
  std::optional<bool> pm;

  // `letters` is the width the field was read with, which in an adjacent run can be less than its
  // letter count in the pattern. A symbol that occurs twice keeps its last value.
  void take(const DatePattern::Field& field, int letters, std::string_view digits) {
    const std::int64_t value = valueOf(digits);
    switch (field.symbol) {
      case 'y':
        year = value;
        // "24" under yy needs a century, but "2024" under yy and "0024" under yyyy are taken as
        // the years they spell.
        yearInCenturyWindow = letters <= 2 && digits.size() == 2;
        break;
      case 'M':
        month = value;
        break;
      case 'd':
        day = value;
        break;
      case 'H':
        hourOfDay = value;
        break;
      case 'h':
        hourOfHalfDay = value;
        break;
      case 'm':
        minute = value;
        break;
      case 's':
        second = value;
        break;
      default:
        break;
    }
  }
};

// A field the pattern lacks passes, and assemble() gives it a default afterwards.
bool inRange(const std::optional<std::int64_t>& value, std::int64_t lowest, std::int64_t highest) {
  return !value || (*value >= lowest && *value <= highest);
}

// The checked wall time, or none.
std::optional<CivilTime> assemble(const ReadFields& fields,
                                  const DatePattern::PresentWallTime& now) {
  // The ranges are checked before the casts to int below, so no cast can lose digits.
  if (!inRange(fields.year, 0, 1'000'000) || !inRange(fields.month, 1, 12) ||
      !inRange(fields.day, 1, 31) || !inRange(fields.hourOfDay, 0, 23) ||
      !inRange(fields.hourOfHalfDay, 1, 12) || !inRange(fields.minute, 0, 59) ||
      !inRange(fields.second, 0, 59)) {
    return std::nullopt;
  }
  CivilTime wall;
  wall.year = static_cast<int>(fields.year.value_or(1970));
  wall.month = static_cast<int>(fields.month.value_or(1));
  wall.day = static_cast<int>(fields.day.value_or(1));
  // H wins over h when a pattern has both, and the marker then has no effect.
  if (fields.hourOfDay) {
    wall.hour = static_cast<int>(*fields.hourOfDay);
  } else if (fields.hourOfHalfDay) {
    // The remainder turns 12 into 0 first, so 12 AM is hour 0, 12 PM is 12 and 3 PM is 15. Without
    // a marker the hour counts as AM.
    wall.hour = static_cast<int>(*fields.hourOfHalfDay % 12) + (fields.pm.value_or(false) ? 12 : 0);
  }
  wall.minute = static_cast<int>(fields.minute.value_or(0));
  wall.second = static_cast<int>(fields.second.value_or(0));
  // The century has to be settled before the day is checked, because 29 February exists in 2000
  // but not in 1900.
  if (fields.year && fields.yearInCenturyWindow) {
    const std::optional<CivilTime> present = now();
    if (!present) {
      return std::nullopt;
    }
    // With the present at 2024-06-15 the window starts at 1944-06-15 and the first guess is 19xx.
    // "50" stays 1950, "30" falls before 1944 and becomes 2030, and "44" is 1944 or 2044 depending
    // on whether the rest of the date comes before the start.
    CivilTime start = *present;
    start.year -= 80;
    wall.year += start.year / 100 * 100;
    if (wall.year < start.year) {
      wall.year += 100;
    }
    if (wall.year == start.year && wall < start) {
      wall.year += 100;
    }
  }
  // Years past 9999 lie far beyond what a Date holds, and beyond what the calendar types take.
  if (wall.year < 1 || wall.year > 9999 || !isCivilDay(wall.year, wall.month, wall.day)) {
    return std::nullopt;
  }
  return wall;
}

}  // namespace

std::optional<DatePattern> DatePattern::compile(std::string_view pattern) {
  std::vector<Element> elements;
  const auto addLiteral = [&elements](std::string_view text) {
    // Neighbouring literal pieces, quoted or not, are merged into one element; a new one starts
    // only at the beginning or after a field.
    if (elements.empty() || elements.back().field) {
      elements.push_back({});
    }
    elements.back().literal += text;
  };
  for (std::size_t at = 0; at < pattern.size();) {
    const char c = pattern[at];
    if (isAsciiLetter(c)) {
      const std::size_t start = at;
      // A run of one letter is one field, so "yyyyMMdd" gives y with 4, M with 2 and d with 2.
      while (at < pattern.size() && pattern[at] == c) {
        ++at;
      }
      const int count = static_cast<int>(at - start);
      if (!isSupported(c, count)) {
        return std::nullopt;
      }
      elements.push_back({Field{c, count}, {}});
    } else if (c == '\'') {
      // Tested before a quotation is opened, since two quotes outside quoted text stand for one
      // quote and not for an empty quotation.
      if (at + 1 < pattern.size() && pattern[at + 1] == '\'') {
        addLiteral("'");
        at += 2;
        continue;
      }
      // Quoted text up to the next lone quote; '' inside it is one quote.
      std::string quoted;
      for (++at;; ++at) {
        if (at == pattern.size()) {
          return std::nullopt;
        }
        if (pattern[at] == '\'') {
          if (at + 1 < pattern.size() && pattern[at + 1] == '\'') {
            quoted += '\'';
            // Steps onto the second quote, and the loop's own step passes it, so 'o''clock' gives
            // o'clock.
            ++at;
            continue;
          }
          ++at;
          break;
        }
        quoted += pattern[at];
      }
      addLiteral(quoted);
    } else {
      addLiteral(std::string_view(&pattern[at], 1));
      ++at;
    }
  }
  return DatePattern(std::move(elements));
}

std::string DatePattern::render(const CivilTime& wall) const {
  std::string text;
  for (const Element& element : elements) {
    if (!element.field) {
      text += element.literal;
      continue;
    }
    const int count = element.field->count;
    switch (element.field->symbol) {
      case 'y':
        // Only yy shortens the year: 2024 is "24" under yy but "2024" under y or yyy.
        appendPadded(text, count == 2 ? wall.year % 100 : wall.year, count);
        break;
      case 'M':
        appendPadded(text, wall.month, count);
        break;
      case 'd':
        appendPadded(text, wall.day, count);
        break;
      case 'H':
        appendPadded(text, wall.hour, count);
        break;
      case 'h':
        // Hours 0 and 12 are both written as 12, and 13 as 1.
        appendPadded(text, wall.hour % 12 == 0 ? 12 : wall.hour % 12, count);
        break;
      case 'm':
        appendPadded(text, wall.minute, count);
        break;
      case 's':
        appendPadded(text, wall.second, count);
        break;
      case 'a':
        text += wall.hour < 12 ? "AM" : "PM";
        break;
      default:
        break;
    }
  }
  return text;
}

std::optional<CivilTime> DatePattern::read(std::string_view text,
                                           const PresentWallTime& now) const {
  ReadFields fields;
  std::size_t at = 0;
  for (std::size_t i = 0; i < elements.size();) {
    const Element& element = elements[i];
    if (!element.field) {
      // `at` moves only over text that has matched, so it never passes the end and substr() cannot
      // throw. Input that ends early gives a shorter piece, which differs from the literal.
      if (text.substr(at, element.literal.size()) != element.literal) {
        return std::nullopt;
      }
      at += element.literal.size();
      ++i;
      continue;
    }
    if (element.field->symbol == 'a') {
      const std::string_view marker = text.substr(at, 2);
      if (marker.size() != 2 || (marker[1] != 'M' && marker[1] != 'm')) {
        return std::nullopt;
      }
      if (marker[0] == 'A' || marker[0] == 'a') {
        fields.pm = false;
      } else if (marker[0] == 'P' || marker[0] == 'p') {
        fields.pm = true;
      } else {
        return std::nullopt;
      }
      at += 2;
      ++i;
      continue;
    }

    std::size_t runEnd = i + 1;
    while (runEnd < elements.size() && isNumeric(elements[runEnd])) {
      ++runEnd;
    }
    if (runEnd == i + 1) {
      // A field on its own takes every digit up to the next literal.
      std::size_t end = at;
      while (end < text.size() && isAsciiDigit(text[end])) {
        ++end;
      }
      if (end - at < static_cast<std::size_t>(element.field->count)) {
        return std::nullopt;
      }
      fields.take(*element.field, element.field->count, text.substr(at, end - at));
      at = end;
      ++i;
      continue;
    }

    // An adjacent run: the first field gives up one digit per pass until every field has its
    // digits. What follows the run never sends it back for another pass.
    bool read = false;
    // "yyyyMMdd" on "240315" fails with a first width of 4 and of 3, as too few digits remain for
    // the day, and fits with 2 as 24, 03, 15.
    for (int firstWidth = element.field->count; firstWidth > 0 && !read; --firstWidth) {
      // Each pass works on a copy, so values from a failed pass never reach `fields`.
      ReadFields attempt = fields;
      std::size_t position = at;
      read = true;
      for (std::size_t k = i; k < runEnd; ++k) {
        const Field& field = *elements[k].field;
        const auto width = static_cast<std::size_t>(k == i ? firstWidth : field.count);
        const std::string_view digits = text.substr(position, width);
        bool allDigits = digits.size() == width;
        for (char c : digits) {
          allDigits = allDigits && isAsciiDigit(c);
        }
        if (!allDigits) {
          read = false;
          break;
        }
        // Passing the width tried, not the letter count, is what puts a yyyy narrowed to two
        // digits into the century window.
        attempt.take(field, static_cast<int>(width), digits);
        position += width;
      }
      if (read) {
        fields = attempt;
        at = position;
      }
    }
    if (!read) {
      return std::nullopt;
    }
    i = runEnd;
  }
  // Leftover text is refused: "2024031599" under "yyyyMMdd" reads a full date but leaves "99".
  if (at != text.size()) {
    return std::nullopt;
  }
  return assemble(fields, now);
}

}  // namespace KELVORAN_Timestamp
