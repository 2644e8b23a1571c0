/*
 * Builds the keys of unsent entries and reads the stamp kind back out of them by substring search.
 */
#include "rules/unsent_key.h"

namespace KELVORAN_Timestamp {

std::string unsentKey(Stamp stamp, std::string_view stampTime) {
  std::string key(rawValue(stamp));
  key += '_';
  key += stampTime;
  return key;
}

bool keyHoldsStamp(std::string_view key, Stamp stamp) {
  return key.find(rawValue(stamp)) != std::string_view::npos;
}

std::optional<Stamp> unsentKindOfKey(std::string_view key) {
  // Arrival is tested first, so a key containing both raw values counts as arrival and
  // isLeavableUnsentKey() rejects it.
  if (keyHoldsStamp(key, Stamp::arrival)) {
    return Stamp::arrival;
  }
  if (keyHoldsStamp(key, Stamp::leaving)) {
    return Stamp::leaving;
  }
  return std::nullopt;
}

bool isLeavableUnsentKey(std::string_view key, DefaultsStore& store) {
  if (key.empty()) {
    return true;
  }
  // A key of neither kind yields nullopt, which compares unequal to leaving.
  return unsentKindOfKey(key) == Stamp::leaving && store.string(std::string(key)).has_value();
}

bool storeHoldsKey(DefaultsStore& store, std::string_view key) {
  for (const DefaultsEntry& entry : store.dictionaryRepresentation()) {
    if (entry.key == key) {
      return true;
    }
  }
  return false;
}

}  // namespace KELVORAN_Timestamp
