#pragma once

#include <filesystem>

#include "platform/defaults_store.h"

struct sqlite3;

namespace KELVORAN_Timestamp {

// The user's defaults in one SQLite file, table defaults(key TEXT PRIMARY KEY NOT NULL, value).
// Text is stored as TEXT and only TEXT counts as text. One connection in serialized mode serves
// every thread; WAL with synchronous=FULL (a rollback journal where WAL cannot work) makes every
// write durable before the call returns. A file that is not a sound database is renamed aside with
// its -wal and -shm files and a new one is made; where no file can be made at all the store keeps
// its entries in memory for this run. Each of these is logged.
class SqliteDefaultsStore final : public DefaultsStore {
 public:
  explicit SqliteDefaultsStore(const std::filesystem::path& file);
  ~SqliteDefaultsStore() override;

  void setString(const std::string& key, const std::string& value) override;
  std::optional<std::string> string(const std::string& key) override;
  void removeObject(const std::string& key) override;
  std::vector<DefaultsEntry> dictionaryRepresentation() override;

  // False when the entries live in memory only, because no file could be used.
  bool isPersistent() const { return persistent; }

 private:
  sqlite3* database = nullptr;
  bool persistent = false;
};

}  // namespace KELVORAN_Timestamp
