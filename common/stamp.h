#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace KELVORAN_Timestamp {

// The two kinds of stamp, in this order. The raw value is the stamp name of log messages and the
// first part of an unsent key; the case name is how a stamp reads when written as a value.
enum class Stamp {
  arrival,  // start of work
  leaving,  // end of work
};

// "開始時の打刻" or "終了時の打刻".
std::string_view rawValue(Stamp stamp);

// "arrival" or "leaving".
std::string_view caseName(Stamp stamp);

// The stamp whose raw value equals `text` exactly, or none.
std::optional<Stamp> stampFromRawValue(std::string_view text);

}  // namespace KELVORAN_Timestamp

// A stamp hashes as its raw value, so that equal raw values mean equal hashes.
template <>
struct std::hash<KELVORAN_Timestamp::Stamp> {
  std::size_t operator()(KELVORAN_Timestamp::Stamp stamp) const noexcept {
    return std::hash<std::string_view>{}(KELVORAN_Timestamp::rawValue(stamp));
  }
};
