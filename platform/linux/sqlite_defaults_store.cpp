#include "platform/linux/sqlite_defaults_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/date_format.h"
#include "common/private_files.h"
#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr std::string_view kOperation = "SqliteDefaultsStore(file:)";
constexpr int kBusyTimeoutMilliseconds = 5000;
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS defaults(key TEXT PRIMARY KEY NOT NULL, value)";
// An upsert rather than INSERT OR REPLACE keeps the row in place, so a replaced key never moves.
constexpr const char* kSetString =
    "INSERT INTO defaults(key, value) VALUES(?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kString = "SELECT value FROM defaults WHERE key = ?1";
constexpr const char* kRemoveObject = "DELETE FROM defaults WHERE key = ?1";
// The same writes on the file alone, for the time the entries live in memory: a table name
// without a schema finds the temporary table first.
constexpr const char* kSetStringInFile =
    "INSERT INTO main.defaults(key, value) VALUES(?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kRemoveObjectInFile = "DELETE FROM main.defaults WHERE key = ?1";
constexpr const char* kCreateTableInMemory =
    "CREATE TEMP TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value)";
constexpr const char* kCopyIntoMemory =
    "INSERT INTO temp.defaults(key, value) SELECT key, value FROM main.defaults";
// Only text keys: a key of another kind (written by another program) could be listed but never read
// or removed by key, so a resend walk would send it for ever.
constexpr const char* kSnapshot = "SELECT key, value FROM defaults WHERE typeof(key) = 'text'";

// The connection's own serialized-mode mutex, held for one whole operation. Without it another
// thread's statement could run between the steps of this one: a snapshot would mix states (a key
// removed and written again during the scan is listed twice), and SQLite only promises the
// automatic commit of a write once no other statement is active. The mutex is recursive, so the
// sqlite3_* calls made meanwhile take it again freely.
class ConnectionTurn {
 public:
  explicit ConnectionTurn(sqlite3* database) : mutex(sqlite3_db_mutex(database)) {
    sqlite3_mutex_enter(mutex);
  }
  ConnectionTurn(const ConnectionTurn&) = delete;
  ConnectionTurn& operator=(const ConnectionTurn&) = delete;
  ~ConnectionTurn() { sqlite3_mutex_leave(mutex); }

 private:
  sqlite3_mutex* mutex;
};

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* database, const char* sql)
      : result(sqlite3_prepare_v2(database, sql, -1, &handle, nullptr)) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(handle); }

  void bindText(int index, std::string_view text) {
    if (result == SQLITE_OK) {
      // std::string_view::data() of an empty view may be null, which SQLite would store as NULL.
      result = sqlite3_bind_text64(handle, index, text.empty() ? "" : text.data(), text.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }

  int step() { return result == SQLITE_OK ? sqlite3_step(handle) : result; }

  bool columnIsText(int column) { return sqlite3_column_type(handle, column) == SQLITE_TEXT; }

  // The column as bytes; none only when SQLite cannot produce them (a NULL, or out of memory).
  std::optional<std::string> columnBytes(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
    if (text == nullptr) {
      return std::nullopt;
    }
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(handle, column)));
  }

 private:
  sqlite3_stmt* handle = nullptr;
  int result;
};

bool isDamage(int result) {
  const int primary = result & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

std::string resultText(int result) {
  return sqlite3_errstr(result);
}

// Runs a statement that answers with at most one text row; none when it fails.
std::optional<std::string> singleText(sqlite3* database, const char* sql, int* failure) {
  Statement statement(database, sql);
  const int result = statement.step();
  if (result == SQLITE_ROW) {
    return statement.columnBytes(0).value_or(std::string());
  }
  if (result == SQLITE_DONE) {
    return std::string();
  }
  *failure = result;
  return std::nullopt;
}

enum class OpenOutcome { ready, damaged, unusable };

struct OpenAttempt {
  OpenOutcome outcome = OpenOutcome::unusable;
  sqlite3* database = nullptr;  // set only when ready
  std::string reason;
};

void closeLeavingFilesAsTheyAre(sqlite3* database) {
  // Closing the last connection would otherwise checkpoint the -wal into the damaged file and
  // delete it, destroying what is about to be set aside.
  sqlite3_db_config(database, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  sqlite3_close(database);
}

// Opens `file`, proves it a sound database and sets it up for durable writes. Only the
// constructor's thread runs this, before the connection is shared.
OpenAttempt openChecked(const std::filesystem::path& file) {
  OpenAttempt attempt;
  std::string name = file.string();
  if (name.starts_with("file:")) {
    name.insert(0, "./");  // SQLite reads names beginning "file:" as URIs.
  }

  // SQLite would make the file 0644 less the umask, and its -wal and -shm files take the main
  // file's mode: made here first, all three stay private.
  if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
      fd >= 0) {
    ::close(fd);
  }

  sqlite3* database = nullptr;
  const int opened = sqlite3_open_v2(name.c_str(), &database, kOpenFlags, nullptr);
  if (opened != SQLITE_OK) {
    sqlite3_close(database);
    attempt.reason = resultText(opened);
    return attempt;
  }
  sqlite3_busy_timeout(database, kBusyTimeoutMilliseconds);

  int failure = SQLITE_OK;
  const std::optional<std::string> integrity =
      singleText(database, "PRAGMA integrity_check", &failure);
  if (!integrity || *integrity != "ok") {
    attempt.outcome = integrity || isDamage(failure) ? OpenOutcome::damaged : OpenOutcome::unusable;
    attempt.reason = integrity ? "integrity_check: " + *integrity : resultText(failure);
    // The check's report runs over several lines; the log takes one line per message.
    std::replace(attempt.reason.begin(), attempt.reason.end(), '\n', ' ');
    closeLeavingFilesAsTheyAre(database);
    return attempt;
  }
  // SQLite falls back to a read-only file without saying so; every write would then be lost.
  if (sqlite3_db_readonly(database, "main") != 0) {
    attempt.reason = resultText(SQLITE_READONLY);
    sqlite3_close(database);
    return attempt;
  }

  const std::optional<std::string> journal =
      singleText(database, "PRAGMA journal_mode=WAL", &failure);
  if (journal != "wal") {
    // WAL needs shared memory beside the file, which network file systems do not offer.
    log("Defaults store cannot use WAL, using a rollback journal: [" + file.string() + "] " +
            (journal ? "journal_mode " + *journal : resultText(failure)),
        kOperation);
    singleText(database, "PRAGMA journal_mode=DELETE", &failure);
  }

  // temp_store keeps the table that takes over after a refused write off the disk.
  for (const char* setup : {"PRAGMA synchronous=FULL", "PRAGMA temp_store=MEMORY", kCreateTable}) {
    if (const int result = sqlite3_exec(database, setup, nullptr, nullptr, nullptr);
        result != SQLITE_OK) {
      attempt.outcome = isDamage(result) ? OpenOutcome::damaged : OpenOutcome::unusable;
      attempt.reason = resultText(result);
      closeLeavingFilesAsTheyAre(database);
      return attempt;
    }
  }

  attempt.outcome = OpenOutcome::ready;
  attempt.database = database;
  return attempt;
}

// rename(2) that never replaces an existing file; 0 or an errno value.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  // A file system without RENAME_NOREPLACE: the check and the rename are then two steps.
  std::error_code ignored;
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ignored))) {
    return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::filesystem::path withSuffix(const std::filesystem::path& file, std::string_view suffix) {
  std::filesystem::path result = file;
  result += suffix;
  return result;
}

constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// Moves `file` and its journal files to one new "<file>.corrupt-<yyyyMMddHHmmss>[-n]" name
// that no earlier damaged store holds. Left over journals would otherwise be replayed into the
// new store that takes the file's place.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file,
                                               std::string* reason) {
  const std::string stamp =
      ".corrupt-" + formatDate(std::chrono::system_clock::now(), "yyyyMMddHHmmss");
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path aside =
        withSuffix(file, attempt == 0 ? stamp : stamp + "-" + std::to_string(attempt));
    bool taken = false;
    for (std::string_view companion : kCompanions) {
      std::error_code ignored;
      taken = taken || std::filesystem::exists(
                           std::filesystem::symlink_status(withSuffix(aside, companion), ignored));
    }
    if (taken) {
      continue;
    }
    if (const int error = renameWithoutReplacing(file, aside); error != 0) {
      if (error == EEXIST) {
        continue;
      }
      *reason = std::generic_category().message(error);
      return std::nullopt;
    }
    for (std::string_view companion : kCompanions) {
      renameWithoutReplacing(withSuffix(file, companion), withSuffix(aside, companion));
    }
    return aside;
  }
  *reason = std::generic_category().message(EEXIST);
  return std::nullopt;
}

// Opens the store file, setting a damaged one aside once; null when no file can serve, after
// logging why.
sqlite3* openPersistent(const std::filesystem::path& file) {
  const auto unavailable = [&](const std::string& reason) -> sqlite3* {
    log("Defaults store unavailable, entries kept in memory for this run: [" + file.string() +
            "] " + reason,
        kOperation);
    return nullptr;
  };

  if (file.has_parent_path()) {
    std::error_code error;
    createPrivateFolders(file.parent_path(), error);
    if (error) {
      return unavailable(error.message());
    }
  }

  OpenAttempt attempt = openChecked(file);
  if (attempt.outcome == OpenOutcome::damaged) {
    std::string renameFailure;
    const std::optional<std::filesystem::path> aside = moveAside(file, &renameFailure);
    if (!aside) {
      return unavailable(attempt.reason + ", cannot rename it aside: " + renameFailure);
    }
    log("Defaults store damaged, renamed aside: [" + file.string() + "] to [" + aside->string() +
            "] " + attempt.reason,
        kOperation);
    attempt = openChecked(file);
  }
  if (attempt.outcome != OpenOutcome::ready) {
    return unavailable(attempt.reason);
  }
  return attempt.database;
}

sqlite3* openInMemory() {
  sqlite3* database = nullptr;
  if (sqlite3_open_v2(":memory:", &database, kOpenFlags, nullptr) != SQLITE_OK ||
      sqlite3_exec(database, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(database);
    return nullptr;
  }
  return database;
}

// Runs one write statement; SQLite's result, SQLITE_DONE when it succeeded.
int runWrite(sqlite3* database, const char* sql, const std::string& key, const std::string* value) {
  Statement statement(database, sql);
  statement.bindText(1, key);
  if (value != nullptr) {
    statement.bindText(2, *value);
  }
  return statement.step();
}

}  // namespace

SqliteDefaultsStore::SqliteDefaultsStore(const std::filesystem::path& file) : file(file) {
  try {
    database = openPersistent(file);
  } catch (...) {
    database = nullptr;
  }
  hasFile = database != nullptr;
  persistent = hasFile;
  if (!hasFile) {
    database = openInMemory();
  }
}

SqliteDefaultsStore::~SqliteDefaultsStore() {
  sqlite3_close(database);
}

void SqliteDefaultsStore::setString(const std::string& key, const std::string& value) {
  write(kSetString, kSetStringInFile, key, &value);
}

std::optional<std::string> SqliteDefaultsStore::string(const std::string& key) {
  if (database == nullptr) {
    return std::nullopt;
  }
  try {
    ConnectionTurn turn(database);
    Statement statement(database, kString);
    statement.bindText(1, key);
    if (statement.step() != SQLITE_ROW || !statement.columnIsText(0)) {
      return std::nullopt;
    }
    return statement.columnBytes(0);
  } catch (...) {
    return std::nullopt;
  }
}

void SqliteDefaultsStore::removeObject(const std::string& key) {
  write(kRemoveObject, kRemoveObjectInFile, key, nullptr);
}

void SqliteDefaultsStore::write(const char* onEntries, const char* onFile, const std::string& key,
                                const std::string* value) {
  if (database == nullptr) {
    return;
  }
  try {
    ConnectionTurn turn(database);
    // `persistent` changes only with the turn held, so it cannot change under this write.
    const bool movedIntoMemory = hasFile && !persistent;
    if (!movedIntoMemory) {
      const int result = runWrite(database, onEntries, key, value);
      if (result == SQLITE_DONE || !hasFile || !keepEntriesInMemory(result)) {
        return;
      }
    }
    runWrite(database, onEntries, key, value);
    // The file may take writes again (space freed); what it takes is kept across a restart.
    runWrite(database, onFile, key, value);
  } catch (...) {
  }
}

bool SqliteDefaultsStore::keepEntriesInMemory(int failure) {
  // A failed statement may leave its transaction open, which would hold the write lock.
  if (sqlite3_get_autocommit(database) == 0) {
    sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about the chain of operator+ here.
  std::string what = "[";
  what += file.string();
  what += "] ";
  what += resultText(failure);
  if (const int result = sqlite3_exec(database, kCreateTableInMemory, nullptr, nullptr, nullptr);
      result != SQLITE_OK) {
    log("Defaults store refused a write and cannot keep entries in memory: " + what + ", " +
            resultText(result),
        kOperation);
    return false;
  }
  persistent = false;
  log("Defaults store refused a write, entries kept in memory for this run: " + what, kOperation);
  if (const int result = sqlite3_exec(database, kCopyIntoMemory, nullptr, nullptr, nullptr);
      result != SQLITE_OK) {
    log("Defaults store cannot read its file into memory: [" + file.string() + "] " +
            resultText(result),
        kOperation);
  }
  return true;
}

std::vector<DefaultsEntry> SqliteDefaultsStore::dictionaryRepresentation() {
  if (database == nullptr) {
    return {};
  }
  try {
    std::vector<DefaultsEntry> entries;
    ConnectionTurn turn(database);
    Statement statement(database, kSnapshot);
    int result;
    while ((result = statement.step()) == SQLITE_ROW) {
      std::optional<std::string> key = statement.columnBytes(0);
      if (!key) {
        continue;
      }
      std::optional<std::string> text;
      if (statement.columnIsText(1)) {
        text = statement.columnBytes(1);
      }
      entries.push_back(DefaultsEntry{std::move(*key), std::move(text)});
    }
    if (result != SQLITE_DONE) {
      return {};
    }
    return entries;
  } catch (...) {
    return {};
  }
}

}  // namespace KELVORAN_Timestamp
