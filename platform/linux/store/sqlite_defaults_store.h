#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults_store.h"

struct sqlite3;

namespace KELVORAN_Timestamp {

class FolderVfs;

// The user's defaults in one SQLite file, table defaults(key TEXT PRIMARY KEY NOT NULL, value).
// Text is stored as TEXT and only TEXT counts as text. One connection in serialized mode serves
// every thread; WAL with synchronous=FULL (a rollback journal where WAL cannot work) makes every
// write durable before the call returns. The file must be a regular file of this user's, reached
// without following a symbolic link, and it and its -wal, -shm and -journal files are kept 0600.
// A file that is not a sound database is renamed aside with its -wal and -shm files and a new one
// is made, holding every row that could still be read from the old one. Where no file can be
// used at all the store keeps its entries in memory and tries the file again about once a second,
// from the store's own thread; once it opens, every entry written meanwhile is written to it, all
// in one transaction, and the file serves from then on. The file is reached through its checked
// folder's descriptor, so any path the system can open will do, however long.
//
// A write that the file refuses (another process holding its write lock past a short wait, a full
// disk, an I/O error) moves the entries into memory, where every call takes effect at once; the
// entries the file has not taken yet are written back to it, all in one transaction, at each
// later write and by a thread of the store's own about once a second, and once the file has
// taken them all it serves again. A lock held elsewhere thus costs a call at most a short wait.
// Each of these is logged. Make the store before this process opens the file in any other way:
// its checks of the files would drop the process's POSIX locks on them.
class SqliteDefaultsStore final : public DefaultsStore {
 public:
  explicit SqliteDefaultsStore(const std::filesystem::path& file);
  // Made without touching the file: open() does that, and so does the first call, whichever
  // comes first. For a process that hands the store out before it may open the file: the agent's
  // delegate and bus commands hold it before the launch's late start opens it, after the tray
  // item, and a bus call that comes first opens it from its own thread.
  struct OpenLater {};
  SqliteDefaultsStore(const std::filesystem::path& file, OpenLater later);
  // Opens the file as the first constructor does (its checks, a damaged file set aside, the
  // memory fallback). Once; any thread; every other call waits until it is done.
  void open();
  ~SqliteDefaultsStore() override;

  void setString(const std::string& key, const std::string& value) override;
  std::optional<std::string> string(const std::string& key) override;
  void removeObject(const std::string& key) override;
  std::vector<DefaultsEntry> dictionaryRepresentation() override;

  // False while the entries live in memory only: no file could be used, or the file has not
  // taken every write yet. Safe to call from any thread.
  bool isPersistent() const { return persistent.load(); }

 private:
  // Runs one write as `onEntries` on whichever table holds the entries and then brings the file
  // up to date. `value` is null for a removal.
  void write(const char* onEntries, const std::string& key, const std::string* value);
  // Copies the file's entries into a table in memory that serves every later call, and notes
  // `key` as not yet on the file. Runs with the connection's turn held; false when not even the
  // table in memory can be made.
  bool keepEntriesInMemory(int failure, const std::string& key);
  // Writes every pending entry to the file in one transaction and, when that commits, lets the
  // file serve again. Runs with the connection's turn held; true when nothing is pending after.
  bool writeBack();
  // The store's own thread: while entries are pending, calls writeBack() about once a second, and
  // while no file serves, openFileLater().
  void retryWhilePending();
  void signalPending(bool value);
  void openFile();
  // Tries the file once more and, when it opens, writes every entry the connection in memory took
  // meanwhile to it and lets it serve. The store's own thread only; true once the file serves.
  bool openFileLater();

  std::filesystem::path file;
  std::once_flag opening;
  // The connection that serves, changed only with its turn held (see ConnectionTurn).
  std::atomic<sqlite3*> database = nullptr;
  std::atomic<bool> hasFile = false;   // set by open(), or by openFileLater() once it serves
  std::unique_ptr<FolderVfs> fileVfs;  // the file's layer while hasFile, set with it
  sqlite3* memoryDatabase = nullptr;   // what served before the file opened, closed at the end
  std::string unavailableReason;       // the last reason logged for no file, the opening thread's
  // The rest of the state below `persistent` changes only with the connection's turn held.
  std::atomic<bool> persistent = false;
  bool inMemory = false;             // the temporary table serves, the file lags behind
  std::vector<std::string> pending;  // keys the file has not taken yet, in the order written

  std::mutex retryMutex;  // taken after the connection's turn, never before it
  std::condition_variable retryWake;
  bool retryPending = false;  // guarded by retryMutex
  bool retryStop = false;     // guarded by retryMutex
  std::thread retryThread;
};

}  // namespace KELVORAN_Timestamp
