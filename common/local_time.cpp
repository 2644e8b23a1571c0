#include "common/local_time.h"

#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace KELVORAN_Timestamp {

namespace {

std::optional<std::tm> localTm(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    return std::nullopt;
  }
  return local;
}

CivilTime civilTimeOf(const std::tm& local) {
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

// `wall` read as if it were UTC, in seconds since the epoch.
std::int64_t secondsAsIfUtc(const CivilTime& wall) {
  using namespace std::chrono;
  const sys_days day = year(wall.year) / month(static_cast<unsigned>(wall.month)) /
                       std::chrono::day(static_cast<unsigned>(wall.day));
  return static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400 + wall.hour * 3600 +
         wall.minute * 60 + wall.second;
}

// FNV-1a of TZ's text, 0 when TZ is unset: enough to tell that it changed.
std::uint64_t hashOfTz() {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr) {
    return 0;
  }
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : std::string_view(tz)) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return hash | 1;
}

std::int64_t coarseMonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Brings the C library's zone rules up to date when they may have changed. localtime_r() alone
// reads TZ and /etc/localtime only once per process; tzset() compares TZ with what it read last
// and stats /etc/localtime (its device, inode and times, through the link) to reload the rules
// when they moved. That stat is most of what a date costs, so it is made at most once a second,
// and at once when TZ's text changed: a replaced /etc/localtime or a tzdata update reaches the
// dates within a second. Any thread: tzset() and localtime_r() take the C library's own lock, and
// the worst a race here does is one tzset() too many.
void refreshZoneRules() {
  static std::atomic<std::int64_t> lastReading{0};
  static std::atomic<std::uint64_t> lastTz{0};
  static std::atomic<bool> everRead{false};
  constexpr std::int64_t kSecond = 1000000000;
  const std::uint64_t tz = hashOfTz();
  const std::int64_t now = coarseMonotonicNanoseconds();
  if (everRead.load(std::memory_order_acquire) && tz == lastTz.load(std::memory_order_relaxed) &&
      now - lastReading.load(std::memory_order_relaxed) < kSecond) {
    return;
  }
  ::tzset();
  lastTz.store(tz, std::memory_order_relaxed);
  lastReading.store(now, std::memory_order_relaxed);
  everRead.store(true, std::memory_order_release);
}

}  // namespace

bool isCivilDay(int year, int month, int day) {
  // std::chrono::year keeps its value in 16 bits.
  if (year < -32767 || year > 32767 || month < 1 || month > 12 || day < 1 || day > 31) {
    return false;
  }
  return std::chrono::year_month_day(std::chrono::year(year),
                                     std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day)))
      .ok();
}

std::optional<LocalTime> localTimeAt(std::time_t when) {
  refreshZoneRules();
  const std::optional<std::tm> local = localTm(when);
  if (!local) {
    return std::nullopt;
  }
  return LocalTime{civilTimeOf(*local), local->tm_isdst > 0};
}

std::optional<std::time_t> instantOfLocalTime(const CivilTime& wall) {
  // Not mktime(): what it makes of a skipped or repeated reading depends on tm_isdst, which says
  // nothing for a zone that moves its standard offset (Almaty in 2024). Every instant that shows
  // `wall` is `wall` as UTC less the offset in force then, and a zone's offset stays within a day
  // of UTC, so the offsets in force within a day on either side are all the candidates there are.
  refreshZoneRules();
  const std::int64_t asIfUtc = secondsAsIfUtc(wall);
  std::optional<std::time_t> latest;
  constexpr std::array<std::int64_t, 5> kProbes = {-86400, -43200, 0, 43200, 86400};
  for (const std::int64_t probe : kProbes) {
    const std::optional<std::tm> around = localTm(static_cast<std::time_t>(asIfUtc + probe));
    if (!around) {
      continue;
    }
    const auto candidate = static_cast<std::time_t>(asIfUtc - around->tm_gmtoff);
    const std::optional<std::tm> shown = localTm(candidate);
    if (shown && civilTimeOf(*shown) == wall && (!latest || candidate > *latest)) {
      latest = candidate;
    }
  }
  return latest;
}

}  // namespace KELVORAN_Timestamp
