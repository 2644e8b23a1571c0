/*
 * Turns stamps into text and raw text back into stamps; both directions share two constants, so
 * what rawValue() gives reads back as the same stamp.
 */
#include "common/stamp.h"

namespace KELVORAN_Timestamp {

namespace {
constexpr std::string_view kArrivalRawValue = "開始時の打刻";
constexpr std::string_view kLeavingRawValue = "終了時の打刻";
}  // namespace

std::string_view rawValue(Stamp stamp) {
  return stamp == Stamp::arrival ? kArrivalRawValue : kLeavingRawValue;
}

std::string_view caseName(Stamp stamp) {
  return stamp == Stamp::arrival ? "arrival" : "leaving";
}

// Compared byte for byte; the case name "arrival" gives none.
std::optional<Stamp> stampFromRawValue(std::string_view text) {
  if (text == kArrivalRawValue) {
    return Stamp::arrival;
  }
  if (text == kLeavingRawValue) {
    return Stamp::leaving;
  }
  return std::nullopt;
}

}  // namespace KELVORAN_Timestamp
