#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/stamp.h"
#include "platform/defaults_store.h"

namespace KELVORAN_Timestamp {

// raw value + "_" + stamp time: "開始時の打刻_20240115083000".
std::string unsentKey(Stamp stamp, std::string_view stampTime);

// The kind of unsent entry a key names: the key contains "開始時の打刻" anywhere, else
// "終了時の打刻" anywhere; none for any other key.
std::optional<Stamp> unsentKindOfKey(std::string_view key);

// Whether the key contains the raw value of `stamp` anywhere.
bool keyHoldsStamp(std::string_view key, Stamp stamp);

// Whether `key` may be sent as an end-of-work stamp from outside: the empty key (a new stamp), or
// the key of an end-of-work entry that `store` holds as text. Anything else, a start-of-work entry
// above all, would be confirmed as the wrong kind and removed.
bool isLeavableUnsentKey(std::string_view key, DefaultsStore& store);

// Whether `store` has an entry under `key`, of whatever kind of value. One snapshot of the store.
bool storeHoldsKey(DefaultsStore& store, std::string_view key);

}  // namespace KELVORAN_Timestamp
