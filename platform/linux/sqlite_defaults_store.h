#pragma once

#include <atomic>
#include <filesystem>

#include "platform/defaults_store.h"

struct sqlite3;

namespace KELVORAN_Timestamp {

// The user's defaults in one SQLite file, table defaults(key TEXT PRIMARY KEY NOT NULL, value).
// Text is stored as TEXT and only TEXT counts as text. One connection in serialized mode serves
// every thread; WAL with synchronous=FULL (a rollback journal where WAL cannot work) makes every
// write durable before the call returns. A file that is not a sound database is renamed aside with
// its -wal and -shm files and a new one is made; where no file can be made at all the store keeps
// its entries in memory for this run. A write that the file refuses later (a full disk, an I/O
// error) moves the entries into memory for the rest of the run, so that no stamp loses its entry;
// each later write is still tried on the file as well, so that the file catches up with what is
// written once it takes writes again. Each of these is logged.
class SqliteDefaultsStore final : public DefaultsStore {
 public:
  explicit SqliteDefaultsStore(const std::filesystem::path& file);
  ~SqliteDefaultsStore() override;

  void setString(const std::string& key, const std::string& value) override;
  std::optional<std::string> string(const std::string& key) override;
  void removeObject(const std::string& key) override;
  std::vector<DefaultsEntry> dictionaryRepresentation() override;

  // False when the entries live in memory only, because no file could be used or the file
  // refused a write. Safe to call from any thread.
  bool isPersistent() const { return persistent.load(); }

 private:
  // Runs one write as `onEntries`, on whichever table holds the entries, and once they have moved
  // into memory also as `onFile` on the file, which may fail. `value` is null for a removal.
  void write(const char* onEntries, const char* onFile, const std::string& key,
             const std::string* value);
  // Copies the file's entries into a table in memory that serves every later call. Runs with the
  // connection's turn held; false when not even the table in memory can be made.
  bool keepEntriesInMemory(int failure);

  std::filesystem::path file;
  sqlite3* database = nullptr;
  bool hasFile = false;                  // set once, by the constructor
  std::atomic<bool> persistent = false;  // cleared only with the connection's turn held
};

}  // namespace KELVORAN_Timestamp
