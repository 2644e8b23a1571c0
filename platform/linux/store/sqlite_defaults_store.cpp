#include "platform/linux/store/sqlite_defaults_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/date_format.h"
#include "common/private_files.h"
#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "diagnostics/log.h"

namespace KELVORAN_Timestamp {

// SQLite's unix file layer keeps a file's path in buffers of 512 bytes: it refuses a store under a
// longer path (a deep XDG_STATE_HOME, a long home folder), and some of its steps would copy such a
// path into them unchecked. So the store file is opened as /proc/self/fd/<folder>/<name>, a short
// name that the kernel resolves through the checked folder's descriptor, never through the
// folder's path again; its -wal, -shm and -journal names are made from it and resolve the same
// way. SQLite's own full-path step would resolve that link back to the long path (and refuse it as
// a link under SQLITE_OPEN_NOFOLLOW), so this layer takes such a name as it is, and hands every
// other call to the VFS that was the default when it was made (the stock unix one, or a test's
// fault-injecting one). One per connection to the store file, registered under a name of its own;
// it must outlive its connection.
class FolderVfs {
 public:
  explicit FolderVfs(UniqueFd folderFd)
      : folder(std::move(folderFd)),
        prefix("/proc/self/fd/" + std::to_string(folder.get()) + "/"),
        vfsName("kelvoran-folder-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))),
        target(sqlite3_vfs_find(nullptr)) {
    if (target == nullptr) {
      return;
    }
    vfs.iVersion = std::min(target->iVersion, 2);
    vfs.szOsFile = target->szOsFile;
    vfs.mxPathname = target->mxPathname;
    vfs.zName = vfsName.c_str();
    vfs.pAppData = this;
    vfs.xOpen = [](sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags,
                   int* outFlags) {
      return targetOf(self)->xOpen(targetOf(self), name, file, flags, outFlags);
    };
    vfs.xDelete = [](sqlite3_vfs* self, const char* name, int syncDirectory) {
      return targetOf(self)->xDelete(targetOf(self), name, syncDirectory);
    };
    vfs.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* result) {
      return targetOf(self)->xAccess(targetOf(self), name, flags, result);
    };
    vfs.xFullPathname = [](sqlite3_vfs* self, const char* name, int size, char* out) {
      const auto* owner = static_cast<const FolderVfs*>(self->pAppData);
      const std::string_view given(name);
      if (!given.starts_with(owner->prefix)) {
        return owner->target->xFullPathname(owner->target, name, size, out);
      }
      if (given.size() >= static_cast<std::size_t>(size)) {
        return SQLITE_CANTOPEN;
      }
      std::memcpy(out, name, given.size() + 1);
      return SQLITE_OK;
    };
    vfs.xDlOpen = [](sqlite3_vfs* self, const char* name) {
      return targetOf(self)->xDlOpen(targetOf(self), name);
    };
    vfs.xDlError = [](sqlite3_vfs* self, int size, char* message) {
      targetOf(self)->xDlError(targetOf(self), size, message);
    };
    vfs.xDlSym = [](sqlite3_vfs* self, void* library, const char* symbol) {
      return targetOf(self)->xDlSym(targetOf(self), library, symbol);
    };
    vfs.xDlClose = [](sqlite3_vfs* self, void* library) {
      targetOf(self)->xDlClose(targetOf(self), library);
    };
    vfs.xRandomness = [](sqlite3_vfs* self, int size, char* out) {
      return targetOf(self)->xRandomness(targetOf(self), size, out);
    };
    vfs.xSleep = [](sqlite3_vfs* self, int microseconds) {
      return targetOf(self)->xSleep(targetOf(self), microseconds);
    };
    vfs.xCurrentTime = [](sqlite3_vfs* self, double* now) {
      return targetOf(self)->xCurrentTime(targetOf(self), now);
    };
    vfs.xGetLastError = [](sqlite3_vfs* self, int size, char* out) {
      return targetOf(self)->xGetLastError(targetOf(self), size, out);
    };
    if (vfs.iVersion >= 2) {
      vfs.xCurrentTimeInt64 = [](sqlite3_vfs* self, sqlite3_int64* now) {
        return targetOf(self)->xCurrentTimeInt64(targetOf(self), now);
      };
    }
    registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }
  FolderVfs(const FolderVfs&) = delete;
  FolderVfs& operator=(const FolderVfs&) = delete;
  ~FolderVfs() {
    if (registered) {
      sqlite3_vfs_unregister(&vfs);
    }
  }

  // The VFS's name for sqlite3_open_v2(), or null when it could not be registered.
  const char* name() const { return registered ? vfs.zName : nullptr; }
  // The name by which SQLite opens the file `fileName` of the folder.
  std::string pathOf(const std::string& fileName) const { return prefix + fileName; }

 private:
  static sqlite3_vfs* targetOf(sqlite3_vfs* self) {
    return static_cast<FolderVfs*>(self->pAppData)->target;
  }

  UniqueFd folder;
  std::string prefix;
  std::string vfsName;
  sqlite3_vfs* target;
  sqlite3_vfs vfs{};
  bool registered = false;
};

namespace {

constexpr std::string_view kOperation = "SqliteDefaultsStore(file:)";
// Opening runs once, before anyone waits on the agent; a lock still held after it leaves the store
// in memory until a later try opens the file, so it is waited for long. Every later call, and every
// later try, waits only briefly: a write the file does not take by then is kept in memory and
// written back later.
constexpr int kOpenBusyTimeoutMilliseconds = 5000;
constexpr int kBusyTimeoutMilliseconds = 250;
constexpr auto kWriteBackInterval = std::chrono::seconds(1);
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
constexpr const char* kSetValueInFile =
    "INSERT INTO main.defaults(key, value) VALUES(?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kRemoveObjectInFile = "DELETE FROM main.defaults WHERE key = ?1";
constexpr const char* kValueInMemory = "SELECT value FROM temp.defaults WHERE key = ?1";
constexpr const char* kDropTableInMemory = "DROP TABLE temp.defaults";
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
// The connection that serves changes only with its turn held (the file that opens after a launch
// without it takes over from the one in memory), so a turn taken on a connection that has been
// replaced meanwhile is given back and taken on the new one.
class ConnectionTurn {
 public:
  explicit ConnectionTurn(const std::atomic<sqlite3*>& database) {
    for (;;) {
      sqlite3* serving = database.load();
      mutex = sqlite3_db_mutex(serving);
      sqlite3_mutex_enter(mutex);
      if (database.load() == serving) {
        return;
      }
      sqlite3_mutex_leave(mutex);
    }
  }
  ConnectionTurn(const ConnectionTurn&) = delete;
  ConnectionTurn& operator=(const ConnectionTurn&) = delete;
  ~ConnectionTurn() { sqlite3_mutex_leave(mutex); }

 private:
  sqlite3_mutex* mutex = nullptr;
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

  void bindValue(int index, const sqlite3_value* value) {
    if (result == SQLITE_OK) {
      result = sqlite3_bind_value(handle, index, value);
    }
  }

  void bindInt64(int index, sqlite3_int64 number) {
    if (result == SQLITE_OK) {
      result = sqlite3_bind_int64(handle, index, number);
    }
  }

  // Makes the statement ready to run again, with its bindings cleared.
  void reset() {
    if (handle != nullptr) {
      sqlite3_reset(handle);
      sqlite3_clear_bindings(handle);
      result = SQLITE_OK;
    }
  }

  bool prepared() const { return handle != nullptr; }

  int step() { return result == SQLITE_OK ? sqlite3_step(handle) : result; }

  sqlite3_int64 columnInt64(int column) { return sqlite3_column_int64(handle, column); }

  // The column's value, valid until the next step; for binding to another statement.
  sqlite3_value* columnValue(int column) { return sqlite3_column_value(handle, column); }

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

std::string errnoText(int error) {
  return std::generic_category().message(error);
}

constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// Checks the file `name` in the folder `folder` as found, never following a symbolic link nor
// blocking on a FIFO: it must be a regular file of this user's, and loses group and other access
// if it had any. Made 0600 when missing and `create` is set. Why it cannot serve, or "".
std::string claimFile(int folder, const std::string& name, bool create) {
  const int flags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0);
  const UniqueFd fd(::openat(folder, name.c_str(), flags, kPrivateFileMode));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT && !create) {
      return {};
    }
    struct stat status {};
    if (error == ELOOP && ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      return name + " is a symbolic link";
    }
    return name + ": " + errnoText(error);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return name + ": " + errnoText(errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return name + " is not a regular file";
  }
  if (status.st_uid != ::geteuid()) {
    return name + " is owned by another user (uid " + std::to_string(status.st_uid) + ")";
  }
  if ((status.st_mode & 077) != 0 &&
      ::fchmod(fd.get(), status.st_mode & static_cast<mode_t>(07700)) != 0) {
    return name + ": " + errnoText(errno);
  }
  return {};
}

// Claims the store file and the journal files beside it (see claimFile), from the folder opened
// once without following a link. The folder is the user's own and private, so nobody else can
// swap a file between this check and SQLite's own open. Closing a descriptor of a file drops
// every POSIX lock this process holds on it, so this runs only while the process has no
// connection to the file open. Sets `folderFd` to the folder's descriptor, through which SQLite
// opens the files (see FolderVfs). Why the files cannot serve, or "".
std::string claimFiles(const std::filesystem::path& file, UniqueFd* folderFd) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  folderFd->reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folderFd->get() < 0) {
    return folder.string() + ": " + errnoText(errno);
  }
  const std::string name = file.filename().string();
  if (std::string reason = claimFile(folderFd->get(), name, /*create=*/true); !reason.empty()) {
    return reason;
  }
  for (std::string_view companion : kCompanions) {
    if (std::string reason = claimFile(folderFd->get(), name + std::string(companion), false);
        !reason.empty()) {
      return reason;
    }
  }
  return {};
}

// A row as read from a damaged file, its key and value of whatever type they have.
struct CarriedRow {
  struct Free {
    void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
  };
  std::unique_ptr<sqlite3_value, Free> key;
  std::unique_ptr<sqlite3_value, Free> value;
};

// Whether a scan of the table from `rowid` on reads its first row, or its end, without an error.
bool scanStartsAt(Statement& scan, sqlite3_int64 rowid) {
  scan.reset();
  scan.bindInt64(1, rowid);
  const int result = scan.step();
  return result == SQLITE_ROW || result == SQLITE_DONE;
}

// The lowest rowid above `failing` from which a scan starts again, or none. Rowids are kept in
// order along the table's pages, so past a damaged page every start succeeds: the search widens
// its step until one does and then halves back to the first. Distances from `failing` are
// unsigned, so that the whole range of rowids fits.
std::optional<sqlite3_int64> firstSoundStartAfter(Statement& scan, sqlite3_int64 failing) {
  const std::uint64_t room = static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max()) -
                             static_cast<std::uint64_t>(failing);
  const auto at = [&](std::uint64_t distance) {
    return static_cast<sqlite3_int64>(static_cast<std::uint64_t>(failing) + distance);
  };
  std::uint64_t low = 0;   // a start here fails
  std::uint64_t high = 0;  // a start here succeeds, once found
  for (std::uint64_t step = 1; high == 0; step = step > room / 2 ? room : step * 2) {
    const std::uint64_t distance = std::min(step, room);
    if (distance <= low) {
      return std::nullopt;  // the last rowid reached
    }
    if (scanStartsAt(scan, at(distance))) {
      high = distance;
    } else {
      low = distance;
    }
  }
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (scanStartsAt(scan, at(middle))) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return at(high);
}

// Every row of the defaults table that can still be read from a damaged file, row by row in
// rowid order, stepping over the pages that cannot be read.
std::vector<CarriedRow> readableRows(sqlite3* database) {
  std::vector<CarriedRow> rows;
  // A file cut short (its later blocks lost) holds fewer pages than its header says, and SQLite
  // refuses to read any of it unless the schema is writable; the pages that are left then read as
  // ever, and those that are gone fail. Nothing is written through this connection.
  sqlite3_exec(database, "PRAGMA writable_schema=ON", nullptr, nullptr, nullptr);
  Statement scan(database,
                 "SELECT rowid, key, value FROM main.defaults NOT INDEXED WHERE rowid >= ?1 "
                 "ORDER BY rowid");
  if (!scan.prepared()) {
    return rows;
  }
  std::optional<sqlite3_int64> next = std::numeric_limits<sqlite3_int64>::min();
  while (next) {
    scan.reset();
    scan.bindInt64(1, *next);
    int result;
    bool readAny = false;
    while ((result = scan.step()) == SQLITE_ROW) {
      readAny = true;
      const sqlite3_int64 rowid = scan.columnInt64(0);
      CarriedRow row{
          std::unique_ptr<sqlite3_value, CarriedRow::Free>(sqlite3_value_dup(scan.columnValue(1))),
          std::unique_ptr<sqlite3_value, CarriedRow::Free>(sqlite3_value_dup(scan.columnValue(2)))};
      if (row.key && row.value && sqlite3_value_type(row.key.get()) != SQLITE_NULL) {
        rows.push_back(std::move(row));
      }
      if (rowid == std::numeric_limits<sqlite3_int64>::max()) {
        return rows;
      }
      next = rowid + 1;
    }
    if (result == SQLITE_DONE) {
      break;
    }
    // Stepping on from a sound row may fail where a fresh start from the next rowid does not;
    // only a start that fails at once is stepped over.
    if (!readAny) {
      next = firstSoundStartAfter(scan, *next);
    }
  }
  return rows;
}

enum class OpenOutcome { ready, damaged, unusable };

struct OpenAttempt {
  OpenOutcome outcome = OpenOutcome::unusable;
  sqlite3* database = nullptr;     // set only when ready
  std::unique_ptr<FolderVfs> vfs;  // set only when ready, the database's file layer
  std::string reason;
  std::vector<CarriedRow> readable;  // when damaged, what could still be read
};

void closeLeavingFilesAsTheyAre(sqlite3* database) {
  // Closing the last connection would otherwise checkpoint the -wal into the damaged file and
  // delete it, destroying what is about to be set aside.
  sqlite3_db_config(database, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  sqlite3_close(database);
}

// Opens `file`, proves it a sound database and sets it up for durable writes, waiting up to
// `busyTimeoutMilliseconds` for a lock held elsewhere. Runs before the connection it makes is
// shared: at the first open, or on the store's own thread while no file serves.
OpenAttempt openChecked(const std::filesystem::path& file, int busyTimeoutMilliseconds) {
  OpenAttempt attempt;
  // SQLite would make the file 0644 less the umask; its -wal, -shm and -journal files take the
  // main file's mode and owner, so with the file made or tightened here all of them stay private.
  UniqueFd folder;
  if (std::string refused = claimFiles(file, &folder); !refused.empty()) {
    attempt.reason = refused;
    return attempt;
  }
  auto vfs = std::make_unique<FolderVfs>(std::move(folder));
  if (vfs->name() == nullptr) {
    attempt.reason = "cannot register its file layer";
    return attempt;
  }

  sqlite3* database = nullptr;
  const int opened = sqlite3_open_v2(vfs->pathOf(file.filename().string()).c_str(), &database,
                                     kOpenFlags | SQLITE_OPEN_NOFOLLOW, vfs->name());
  if (opened != SQLITE_OK) {
    sqlite3_close(database);
    attempt.reason = resultText(opened);
    return attempt;
  }
  sqlite3_busy_timeout(database, busyTimeoutMilliseconds);

  const auto damaged = [&](std::string reason) {
    attempt.outcome = OpenOutcome::damaged;
    attempt.reason = std::move(reason);
    attempt.readable = readableRows(database);
    closeLeavingFilesAsTheyAre(database);
    return std::move(attempt);
  };

  int failure = SQLITE_OK;
  const std::optional<std::string> integrity =
      singleText(database, "PRAGMA integrity_check", &failure);
  if (!integrity || *integrity != "ok") {
    std::string reason = integrity ? "integrity_check: " + *integrity : resultText(failure);
    // The check's report runs over several lines; the log takes one line per message.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    if (integrity || isDamage(failure)) {
      return damaged(std::move(reason));
    }
    attempt.reason = std::move(reason);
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
      if (isDamage(result)) {
        return damaged(resultText(result));
      }
      attempt.reason = resultText(result);
      closeLeavingFilesAsTheyAre(database);
      return attempt;
    }
  }
  sqlite3_busy_timeout(database, kBusyTimeoutMilliseconds);

  attempt.outcome = OpenOutcome::ready;
  attempt.database = database;
  attempt.vfs = std::move(vfs);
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

struct PersistentOpen {
  sqlite3* database = nullptr;  // null when no file can serve
  std::unique_ptr<FolderVfs> vfs;
  std::vector<CarriedRow> carried;
  bool setAside = false;
};

// Opens the store file, setting a damaged one aside once, with the rows still readable from it,
// waiting up to `busyTimeoutMilliseconds` for a lock held elsewhere; no database when no file can
// serve, after logging why unless `lastUnavailable` says that it was logged last time (the file
// is tried again about once a second).
PersistentOpen openPersistent(const std::filesystem::path& file, std::string& lastUnavailable,
                              int busyTimeoutMilliseconds) {
  PersistentOpen result;
  const auto unavailable = [&](const std::string& reason, const std::string& refusal = {}) {
    if (reason + refusal != lastUnavailable) {
      lastUnavailable = reason + refusal;
      if (!refusal.empty()) {
        log("Folder refused: " + refusal, "createPrivateFolders(_:error:)");
      }
      log("Defaults store unavailable, entries kept in memory for this run: [" + file.string() +
              "] " + reason,
          kOperation);
    }
    return std::move(result);
  };

  if (file.has_parent_path()) {
    std::error_code error;
    std::string refusal;
    createPrivateFolders(file.parent_path(), error, refusal);
    if (error) {
      return unavailable(error.message(), refusal);
    }
  }

  OpenAttempt attempt = openChecked(file, busyTimeoutMilliseconds);
  if (attempt.outcome == OpenOutcome::damaged) {
    // Whatever happens next, the rows go into the store that serves the run.
    result.carried = std::move(attempt.readable);
    result.setAside = true;
    std::string renameFailure;
    const std::optional<std::filesystem::path> aside = moveAside(file, &renameFailure);
    if (!aside) {
      return unavailable(attempt.reason + ", cannot rename it aside: " + renameFailure);
    }
    log("Defaults store damaged, renamed aside: [" + file.string() + "] to [" + aside->string() +
            "] " + attempt.reason,
        kOperation);
    attempt = openChecked(file, busyTimeoutMilliseconds);
  }
  if (attempt.outcome != OpenOutcome::ready) {
    return unavailable(attempt.reason);
  }
  lastUnavailable.clear();
  result.database = attempt.database;
  result.vfs = std::move(attempt.vfs);
  return result;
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

// Rolls back what a failed statement may have left open, which would hold the write lock.
void endFailedTransaction(sqlite3* database) {
  if (sqlite3_get_autocommit(database) == 0) {
    sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// Writes the rows carried over from a damaged file into the store's table in one transaction;
// how many it took, or SQLite's failure.
std::pair<std::size_t, int> carryRows(sqlite3* database, const std::vector<CarriedRow>& rows) {
  int result = sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  std::size_t taken = 0;
  if (result == SQLITE_OK) {
    Statement insert(database,
                     "INSERT INTO main.defaults(key, value) VALUES(?1, ?2) "
                     "ON CONFLICT(key) DO NOTHING");
    for (const CarriedRow& row : rows) {
      insert.reset();
      insert.bindValue(1, row.key.get());
      insert.bindValue(2, row.value.get());
      result = insert.step();
      if (result != SQLITE_DONE) {
        break;
      }
      taken += static_cast<std::size_t>(sqlite3_changes(database));
      result = SQLITE_OK;
    }
  }
  if (result == SQLITE_OK) {
    result = sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
  }
  if (result != SQLITE_OK) {
    endFailedTransaction(database);
    return {0, result};
  }
  return {taken, SQLITE_OK};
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

// Writes the entry under `key`, as `select` reads it on `from`, to the file's table on `to`, or
// removes it there when `select` finds none; SQLITE_DONE when it succeeded.
int copyKeyToFile(sqlite3* from, const char* select, sqlite3* to, const std::string& key) {
  Statement source(from, select);
  source.bindText(1, key);
  const int found = source.step();
  if (found == SQLITE_ROW) {
    Statement upsert(to, kSetValueInFile);
    upsert.bindText(1, key);
    upsert.bindValue(2, source.columnValue(0));
    return upsert.step();
  }
  if (found != SQLITE_DONE) {
    return found;
  }
  return runWrite(to, kRemoveObjectInFile, key, nullptr);
}

// Writes the entry under `key` as the table in memory holds it to the file, or removes it there
// when the table in memory has none; SQLITE_DONE when it succeeded.
int writeKeyBack(sqlite3* database, const std::string& key) {
  return copyKeyToFile(database, kValueInMemory, database, key);
}

// Writes the entry under `key` as the connection in memory `from` holds it to the file's
// connection `to`, or removes it there when `from` has none; SQLITE_DONE when it succeeded.
int writeKeyAcross(sqlite3* from, sqlite3* to, const std::string& key) {
  return copyKeyToFile(from, kString, to, key);
}

void logCarriedRows(const std::filesystem::path& file, std::pair<std::size_t, int> carried,
                    std::size_t readable) {
  std::string what = "[";
  what += file.string();
  what += "] ";
  if (carried.second == SQLITE_OK) {
    what += std::to_string(carried.first) + " of " + std::to_string(readable);
  } else {
    what += resultText(carried.second);
  }
  log("Defaults store damaged, readable rows carried into the new store: " + what, kOperation);
}

}  // namespace

SqliteDefaultsStore::SqliteDefaultsStore(const std::filesystem::path& file) : file(file) {
  open();
}

SqliteDefaultsStore::SqliteDefaultsStore(const std::filesystem::path& file, OpenLater /*later*/)
    : file(file) {}

void SqliteDefaultsStore::open() {
  std::call_once(opening, [this] { openFile(); });
}

void SqliteDefaultsStore::openFile() {
  PersistentOpen opened;
  try {
    opened = openPersistent(file, unavailableReason, kOpenBusyTimeoutMilliseconds);
  } catch (...) {
    opened.database = nullptr;
  }
  hasFile = opened.database != nullptr;
  persistent = hasFile.load();
  fileVfs = std::move(opened.vfs);
  database = hasFile ? opened.database : openInMemory();
  if (opened.setAside && database != nullptr) {
    logCarriedRows(file, carryRows(database, opened.carried), opened.carried.size());
    // In memory, they reach the file that opens later like every entry written meanwhile. A key
    // of another kind is never read by key, and stays behind.
    for (const CarriedRow& row : opened.carried) {
      if (!hasFile && sqlite3_value_type(row.key.get()) == SQLITE_TEXT) {
        pending.emplace_back(reinterpret_cast<const char*>(sqlite3_value_text(row.key.get())),
                             static_cast<std::size_t>(sqlite3_value_bytes(row.key.get())));
      }
    }
  }
  if (database != nullptr) {
    retryThread = std::thread([this] {
      nameThisThread("store-retry");
      retryWhilePending();
    });
  }
}

bool SqliteDefaultsStore::openFileLater() {
  // Briefly: the store's destructor waits for this thread, and a quit must not wait seconds.
  PersistentOpen opened = openPersistent(file, unavailableReason, kBusyTimeoutMilliseconds);
  if (opened.database == nullptr) {
    return false;
  }
  // Taken only now: opening may wait seconds for a lock held elsewhere, and every call meanwhile
  // goes on in memory.
  ConnectionTurn turn(database);
  if (opened.setAside) {
    logCarriedRows(file, carryRows(opened.database, opened.carried), opened.carried.size());
  }
  int result = sqlite3_exec(opened.database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (auto key = pending.begin(); result == SQLITE_OK && key != pending.end(); ++key) {
    result = writeKeyAcross(database, opened.database, *key);
    result = result == SQLITE_DONE ? SQLITE_OK : result;
  }
  if (result == SQLITE_OK) {
    result = sqlite3_exec(opened.database, "COMMIT", nullptr, nullptr, nullptr);
  }
  if (result != SQLITE_OK) {
    // Tried again with the rest, from the entries in memory, which are all still there.
    endFailedTransaction(opened.database);
    sqlite3_close(opened.database);
    const std::string reason = "cannot write the entries kept in memory: " + resultText(result);
    if (reason != unavailableReason) {
      unavailableReason = reason;
      log("Defaults store unavailable, entries kept in memory for this run: [" + file.string() +
              "] " + reason,
          kOperation);
    }
    return false;
  }
  const std::size_t written = pending.size();
  pending.clear();
  memoryDatabase = database;
  fileVfs = std::move(opened.vfs);
  hasFile = true;
  persistent = true;
  database = opened.database;
  log("Defaults store opened, entries kept in memory written: [" + file.string() + "] " +
          std::to_string(written),
      kOperation);
  return true;
}

SqliteDefaultsStore::~SqliteDefaultsStore() {
  if (retryThread.joinable()) {
    {
      std::lock_guard guard(retryMutex);
      retryStop = true;
    }
    retryWake.notify_all();
    retryThread.join();
  }
  if (database != nullptr && hasFile) {
    // A last chance for what the file has not taken yet.
    try {
      ConnectionTurn turn(database);
      writeBack();
    } catch (...) {
    }
  }
  sqlite3_close(database);
  sqlite3_close(memoryDatabase);
  // Only now: the file's connection is closed.
  fileVfs.reset();
}

void SqliteDefaultsStore::setString(const std::string& key, const std::string& value) {
  open();
  write(kSetString, key, &value);
}

std::optional<std::string> SqliteDefaultsStore::string(const std::string& key) {
  open();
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
  open();
  write(kRemoveObject, key, nullptr);
}

void SqliteDefaultsStore::write(const char* onEntries, const std::string& key,
                                const std::string* value) {
  if (database == nullptr) {
    return;
  }
  try {
    ConnectionTurn turn(database);
    if (inMemory) {
      // A write lost in memory too must not be written back as a removal.
      if (runWrite(database, onEntries, key, value) != SQLITE_DONE) {
        return;
      }
      if (std::find(pending.begin(), pending.end(), key) == pending.end()) {
        pending.push_back(key);
      }
      writeBack();
      return;
    }
    const int result = runWrite(database, onEntries, key, value);
    if (!hasFile) {
      // In memory until the file opens, which then takes every key written meanwhile.
      if (result == SQLITE_DONE &&
          std::find(pending.begin(), pending.end(), key) == pending.end()) {
        pending.push_back(key);
      }
      return;
    }
    if (result == SQLITE_DONE || !keepEntriesInMemory(result, key)) {
      return;
    }
    // Not tried on the file again at once: that would wait out another process's lock twice.
    runWrite(database, onEntries, key, value);
  } catch (...) {
  }
}

bool SqliteDefaultsStore::keepEntriesInMemory(int failure, const std::string& key) {
  endFailedTransaction(database);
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
  inMemory = true;
  persistent = false;
  pending.assign(1, key);
  // Another process holding the write lock is no fault of the file's; it is waited out.
  if ((failure & 0xff) == SQLITE_BUSY) {
    log("Defaults store busy, entries kept in memory until it takes them: " + what, kOperation);
  } else {
    log("Defaults store refused a write, entries kept in memory for this run: " + what, kOperation);
  }
  if (const int result = sqlite3_exec(database, kCopyIntoMemory, nullptr, nullptr, nullptr);
      result != SQLITE_OK) {
    log("Defaults store cannot read its file into memory: [" + file.string() + "] " +
            resultText(result),
        kOperation);
  }
  signalPending(true);
  return true;
}

bool SqliteDefaultsStore::writeBack() {
  if (!inMemory) {
    return true;
  }
  int result = SQLITE_OK;
  if (!pending.empty()) {
    result = sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (auto key = pending.begin(); result == SQLITE_OK && key != pending.end(); ++key) {
      result = writeKeyBack(database, *key);
      result = result == SQLITE_DONE ? SQLITE_OK : result;
    }
    if (result == SQLITE_OK) {
      result = sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    }
    if (result != SQLITE_OK) {
      endFailedTransaction(database);
      return false;
    }
  }
  const std::size_t written = pending.size();
  pending.clear();
  signalPending(false);
  // The file holds every entry now; it serves again, with what other processes wrote meanwhile.
  if (sqlite3_exec(database, kDropTableInMemory, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return true;
  }
  inMemory = false;
  persistent = true;
  log("Defaults store takes writes again, pending entries written: [" + file.string() + "] " +
          std::to_string(written),
      kOperation);
  return true;
}

void SqliteDefaultsStore::signalPending(bool value) {
  {
    std::lock_guard guard(retryMutex);
    retryPending = value;
  }
  retryWake.notify_all();
}

void SqliteDefaultsStore::retryWhilePending() {
  std::unique_lock guard(retryMutex);
  for (;;) {
    retryWake.wait(guard, [&] { return retryStop || retryPending || !hasFile; });
    if (retryWake.wait_for(guard, kWriteBackInterval, [&] { return retryStop; })) {
      return;
    }
    // The connection's turn is taken before this mutex everywhere else.
    guard.unlock();
    try {
      if (!hasFile) {
        openFileLater();
      } else {
        ConnectionTurn turn(database);
        writeBack();
      }
    } catch (...) {
    }
    guard.lock();
  }
}

std::vector<DefaultsEntry> SqliteDefaultsStore::dictionaryRepresentation() {
  open();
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
