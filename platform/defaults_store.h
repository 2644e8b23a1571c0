#pragma once

#include <optional>
#include <string>
#include <vector>

namespace KELVORAN_Timestamp {

// One entry of a snapshot of the user's defaults.
struct DefaultsEntry {
  std::string key;
  std::optional<std::string> text;  // none when the value is not text
};

// The user's persistent defaults. Every operation is one call on the store, safe from several
// threads at once; a write has reached durable storage when the call returns, unless the storage
// refused it. Failures are not reported to the caller: a write the storage refuses is kept in
// memory, seen by every later read, and written again once the storage takes writes (a store may
// lose what it still holds only in memory when the process ends); a read that fails finds nothing.
class DefaultsStore {
 public:
  DefaultsStore() = default;
  DefaultsStore(const DefaultsStore&) = delete;
  DefaultsStore& operator=(const DefaultsStore&) = delete;
  virtual ~DefaultsStore() = default;

  // Stores `value` as text under `key`, replacing what was there.
  virtual void setString(const std::string& key, const std::string& value) = 0;
  // The text under `key`; none when the key is missing or holds a value of another kind.
  virtual std::optional<std::string> string(const std::string& key) = 0;
  // Removes `key`; a missing key changes nothing.
  virtual void removeObject(const std::string& key) = 0;
  // Every entry the store shows, in no particular order.
  virtual std::vector<DefaultsEntry> dictionaryRepresentation() = 0;
};

}  // namespace KELVORAN_Timestamp
