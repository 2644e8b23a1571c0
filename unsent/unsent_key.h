#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/stamp.h"

namespace KELVORAN_Timestamp {

// raw value + "_" + stamp time: "開始時の打刻_20240115083000".
std::string unsentKey(Stamp stamp, std::string_view stampTime);

// The kind of unsent entry a key names: the key contains "開始時の打刻" anywhere, else
// "終了時の打刻" anywhere; none for any other key.
std::optional<Stamp> unsentKindOfKey(std::string_view key);

// Whether the key contains the raw value of `stamp` anywhere.
bool keyHoldsStamp(std::string_view key, Stamp stamp);

}  // namespace KELVORAN_Timestamp
