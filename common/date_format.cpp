#include "common/date_format.h"

#include <ctime>

#include "common/date_pattern.h"
#include "common/local_time.h"

namespace KELVORAN_Timestamp {

// Every call compiles its pattern and asks the C library for the zone's rules as they are at that
// moment: nothing is cached between calls. The rules are the system's tz database, never a
// private copy such as ICU's, whose rules lag the system's by years and would put stamps an hour
// off in zones that changed since.

namespace {

std::optional<LocalTime> localTimeOf(Date date) {
  const auto second = std::chrono::floor<std::chrono::seconds>(date.time_since_epoch());
  return localTimeAt(static_cast<std::time_t>(second.count()));
}

std::string render(std::string_view pattern, const std::optional<LocalTime>& local) {
  const std::optional<DatePattern> compiled = DatePattern::compile(pattern);
  if (!compiled || !local) {
    return {};
  }
  return compiled->render(local->wall);
}

}  // namespace

std::string formatDate(Date date, std::string_view pattern) {
  return render(pattern, localTimeOf(date));
}

std::optional<Date> parseDate(std::string_view text, std::string_view pattern) {
  const std::optional<DatePattern> compiled = DatePattern::compile(pattern);
  if (!compiled) {
    return std::nullopt;
  }
  // The present is read (one more zone reading) only for a two-digit year's century window.
  const std::optional<CivilTime> wall = compiled->read(text, [] {
    const std::optional<LocalTime> now =
        localTimeAt(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    return now ? std::optional<CivilTime>(now->wall) : std::nullopt;
  });
  if (!wall) {
    return std::nullopt;
  }
  const std::optional<std::time_t> instant = instantOfLocalTime(*wall);
  // A date the clock's type cannot hold (before 1677 or after 2262) is no date here.
  constexpr auto kLimit = std::chrono::floor<std::chrono::seconds>(Date::duration::max()).count();
  if (!instant || *instant <= -kLimit || *instant >= kLimit) {
    return std::nullopt;
  }
  return Date(std::chrono::seconds(*instant));
}

}  // namespace KELVORAN_Timestamp
