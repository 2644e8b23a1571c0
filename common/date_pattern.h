#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.h"

namespace KELVORAN_Timestamp {

// A date pattern in the field symbols of UTS #35, limited to what the agent's texts use: y (year;
// yy is its last two digits), M and MM (numeric month), d, H, h (1 to 12), m, s, each as many
// letters as digits at least, and a (AM or PM). Any other character is literal text, and so is
// text between single quotes ('' is one quote). Another ASCII letter makes the pattern unusable.
class DatePattern {
 public:
  struct Field {
    char symbol;
    int count;
  };
  struct Element {
    std::optional<Field> field;  // none: `literal`
    std::string literal;
  };

  // None when the pattern holds a symbol outside the list above or an unterminated quote.
  static std::optional<DatePattern> compile(std::string_view pattern);

  // `wall` written in the pattern.
  std::string render(const CivilTime& wall) const;

  // The wall time `text` names, read strictly: the whole text fits the pattern; ASCII digits
  // only, no sign and no white space of their own; in a run of adjacent digit fields every field
  // after the first takes exactly as many digits as it has letters and the first its letter count
  // or, when that leaves the rest unread, one digit less at a time; a field with a literal or the
  // end after it takes all its digits, at least its letter count; literals exactly as written;
  // the marker AM or PM in either letter case; every value in its range (h 1 to 12, the day in
  // its month, year 1 on). Fields the pattern lacks read as 1970-01-01 00:00:00. A year of two
  // digits read by one or two letters lies in the century from 80 years before `now()` (the
  // present local wall time, asked for only then; none gives no date) to 20 years after it.
  using PresentWallTime = std::function<std::optional<CivilTime>()>;
  std::optional<CivilTime> read(std::string_view text, const PresentWallTime& now) const;

 private:
  explicit DatePattern(std::vector<Element> elements) : elements(std::move(elements)) {}

  std::vector<Element> elements;
};

}  // namespace KELVORAN_Timestamp
