#include "platform/linux/store/sqlite_defaults_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/app_home.h"
#include "common/date_format.h"
#include "tests/fakes/link_swapped_in_at_open.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

namespace fs = std::filesystem;
using fakes::readFile;
using fakes::writeFile;
using namespace std::string_literals;

// Appends to the file name itself, where the / operator would name a child: store.sqlite3 with
// -wal gives store.sqlite3-wal.
fs::path withSuffix(const fs::path& file, const std::string& suffix) {
  fs::path result = file;
  result += suffix;
  return result;
}

// A second connection of the test's own, through SQLite's stock VFS, to look at or prepare a
// store file behind the store's back.
class RawDatabase {
 public:
  // The stock VFS is asked for by name because a live RecordingVfs is the default one. Through
  // that, this connection's own syncs would be counted and its writes refused along with the
  // store's.
  explicit RawDatabase(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
  }
  // A copy would close the same handle twice.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;
  // sqlite3_close refuses while a statement is unfinalized and would leave the connection and its
  // locks in place. text() finalizes its statement on every path, which keeps this close
  // effective.
  ~RawDatabase() { sqlite3_close(handle); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error != nullptr ? error : "?");
    }
    // The message comes from SQLite's allocator and has to go back to it. After a success the
    // pointer is null, which sqlite3_free accepts.
    sqlite3_free(error);
  }

  // The first column of the first row as text, with `parameter` bound to ?1 if given; "<none>"
  // without a row, "<error: ...>" when the statement fails.
  std::string text(const std::string& sql, std::optional<std::string> parameter = std::nullopt) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr);
    if (result == SQLITE_OK && parameter) {
      // Passing data and size binds the whole key even with a NUL inside, and SQLITE_TRANSIENT
      // makes SQLite take its own copy. A parameter given to a statement without ?1 turns into an
      // error answer.
      result = sqlite3_bind_text64(statement, 1, parameter->data(), parameter->size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    std::string answer;
    // Each stage runs only if the one before succeeded, so result ends up holding the first
    // failure, whichever stage it came from.
    if (result == SQLITE_OK) {
      result = sqlite3_step(statement);
    }
    if (result == SQLITE_ROW) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      // The byte count is asked for after the text, since sqlite3_column_text may convert the
      // value and the count must be that of the converted form. Assigning with a length keeps
      // embedded NULs, and an SQL NULL becomes an empty string.
      answer.assign(bytes != nullptr ? bytes : "", sqlite3_column_bytes(statement, 0));
    } else if (result == SQLITE_DONE) {
      answer = "<none>";
    } else {
      // sqlite3_errstr describes the code alone, so the answer does not depend on the state of the
      // connection.
      answer = "<error: "s + sqlite3_errstr(result) + ">";
    }
    sqlite3_finalize(statement);
    return answer;
  }

  // Leaves the -wal and -shm files in place on close, as a process that dies does.
  void keepJournalFilesOnClose() {
    // The call is variadic, so the null needs a real pointer type. Null means that the resulting
    // setting is not wanted back.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  }

 private:
  sqlite3* handle = nullptr;
};

// Wraps SQLite's stock VFS as the default one while it lives, so that a store opened meanwhile
// goes through it. It counts the syncs of each kind of file and the sleeps of a busy handler,
// without shared memory it stands for a network file system, where WAL cannot work, and it can
// swap a link in for a file just as SQLite opens it.
class RecordingVfs {
 public:
  explicit RecordingVfs(bool sharedMemory) : real(sqlite3_vfs_find(nullptr)) {
    methods.iVersion = sharedMemory ? 3 : 1;
    methods.xClose = [](sqlite3_file* file) { return inner(file)->pMethods->xClose(inner(file)); };
    methods.xRead = [](sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
      return inner(file)->pMethods->xRead(inner(file), buffer, amount, offset);
    };
    methods.xWrite = [](sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
      if (reinterpret_cast<RecordedFile*>(file)->owner->refusing.load()) {
        return SQLITE_FULL;
      }
      return inner(file)->pMethods->xWrite(inner(file), buffer, amount, offset);
    };
    methods.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
      return inner(file)->pMethods->xTruncate(inner(file), size);
    };
    methods.xSync = [](sqlite3_file* file, int flags) {
      auto* recorded = reinterpret_cast<RecordedFile*>(file);
      recorded->owner->countSync(recorded->kind);
      return inner(file)->pMethods->xSync(inner(file), flags);
    };
    methods.xFileSize = [](sqlite3_file* file, sqlite3_int64* size) {
      return inner(file)->pMethods->xFileSize(inner(file), size);
    };
    methods.xLock = [](sqlite3_file* file, int lock) {
      return inner(file)->pMethods->xLock(inner(file), lock);
    };
    methods.xUnlock = [](sqlite3_file* file, int lock) {
      return inner(file)->pMethods->xUnlock(inner(file), lock);
    };
    methods.xCheckReservedLock = [](sqlite3_file* file, int* reserved) {
      return inner(file)->pMethods->xCheckReservedLock(inner(file), reserved);
    };
    methods.xFileControl = [](sqlite3_file* file, int operation, void* argument) {
      return inner(file)->pMethods->xFileControl(inner(file), operation, argument);
    };
    methods.xSectorSize = [](sqlite3_file* file) {
      return inner(file)->pMethods->xSectorSize(inner(file));
    };
    methods.xDeviceCharacteristics = [](sqlite3_file* file) {
      return inner(file)->pMethods->xDeviceCharacteristics(inner(file));
    };
    if (sharedMemory) {
      methods.xShmMap = [](sqlite3_file* file, int page, int size, int extend,
                           void volatile** memory) {
        return inner(file)->pMethods->xShmMap(inner(file), page, size, extend, memory);
      };
      methods.xShmLock = [](sqlite3_file* file, int offset, int count, int flags) {
        return inner(file)->pMethods->xShmLock(inner(file), offset, count, flags);
      };
      methods.xShmBarrier = [](sqlite3_file* file) {
        inner(file)->pMethods->xShmBarrier(inner(file));
      };
      methods.xShmUnmap = [](sqlite3_file* file, int deleteFlag) {
        return inner(file)->pMethods->xShmUnmap(inner(file), deleteFlag);
      };
      methods.xFetch = [](sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
        return inner(file)->pMethods->xFetch(inner(file), offset, amount, pointer);
      };
      methods.xUnfetch = [](sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
        return inner(file)->pMethods->xUnfetch(inner(file), offset, pointer);
      };
    }

    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(RecordedFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = "kelvoran-test-recording";
    vfs.pAppData = this;
    vfs.xOpen = [](sqlite3_vfs* self, sqlite3_filename name, sqlite3_file* file, int flags,
                   int* outFlags) {
      auto* owner = static_cast<RecordingVfs*>(self->pAppData);
      auto* recorded = reinterpret_cast<RecordedFile*>(file);
      recorded->base.pMethods = nullptr;
      recorded->owner = owner;
      recorded->kind = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL);
      if (name != nullptr) {
        owner->swapIfArmed(name);
      }
      inner(file)->pMethods = nullptr;
      const int result = owner->real->xOpen(owner->real, name, inner(file), flags, outFlags);
      if (inner(file)->pMethods != nullptr) {
        recorded->base.pMethods = &owner->methods;
      }
      return result;
    };
    vfs.xDelete = [](sqlite3_vfs* self, const char* name, int syncDirectory) {
      return realOf(self)->xDelete(realOf(self), name, syncDirectory);
    };
    vfs.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* result) {
      return realOf(self)->xAccess(realOf(self), name, flags, result);
    };
    vfs.xFullPathname = [](sqlite3_vfs* self, const char* name, int size, char* out) {
      static_cast<RecordingVfs*>(self->pAppData)->swapIfArmed(name);
      return realOf(self)->xFullPathname(realOf(self), name, size, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* self, const char* name) {
      return realOf(self)->xDlOpen(realOf(self), name);
    };
    vfs.xDlError = [](sqlite3_vfs* self, int size, char* message) {
      realOf(self)->xDlError(realOf(self), size, message);
    };
    vfs.xDlSym = [](sqlite3_vfs* self, void* library, const char* symbol) {
      return realOf(self)->xDlSym(realOf(self), library, symbol);
    };
    vfs.xDlClose = [](sqlite3_vfs* self, void* library) {
      realOf(self)->xDlClose(realOf(self), library);
    };
    vfs.xRandomness = [](sqlite3_vfs* self, int size, char* out) {
      return realOf(self)->xRandomness(realOf(self), size, out);
    };
    vfs.xSleep = [](sqlite3_vfs* self, int microseconds) {
      static_cast<RecordingVfs*>(self->pAppData)->countSleep();
      return realOf(self)->xSleep(realOf(self), microseconds);
    };
    vfs.xCurrentTime = [](sqlite3_vfs* self, double* now) {
      return realOf(self)->xCurrentTime(realOf(self), now);
    };
    vfs.xGetLastError = [](sqlite3_vfs* self, int size, char* out) {
      return realOf(self)->xGetLastError(realOf(self), size, out);
    };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* self, sqlite3_int64* now) {
      return realOf(self)->xCurrentTimeInt64(realOf(self), now);
    };
    sqlite3_vfs_register(&vfs, 1);
  }
  RecordingVfs(const RecordingVfs&) = delete;
  RecordingVfs& operator=(const RecordingVfs&) = delete;
  ~RecordingVfs() { sqlite3_vfs_unregister(&vfs); }

  // Syncs of files opened as `kind` (SQLITE_OPEN_MAIN_DB, _WAL or _MAIN_JOURNAL) so far.
  int syncs(int kind) {
    std::lock_guard guard(mutex);
    // A kind that has not been synced yet gets an entry of 0, so a count may be taken before the
    // first sync.
    return syncCounts[kind];
  }

  // Waits until a busy handler has slept or `finished` holds; true if it slept.
  bool waitForSleepUnless(const std::atomic<bool>& finished) {
    std::unique_lock guard(mutex);
    // The predicate also ends on finished, so a write that never waits ends the wait at once and
    // not after the full minute.
    changed.wait_for(guard, std::chrono::seconds(60),
                     [&] { return sleeps > 0 || finished.load(); });
    // Judged by the sleeps alone: a writer that finished without sleeping, or a timeout, gives
    // false.
    return sleeps > 0;
  }

  // The writer sets its flag without holding the mutex, so the lock is needed here. Otherwise the
  // notification could fall between the waiter's check of the flag and its going to sleep and be
  // lost, leaving it to sit out the 60 seconds.
  void wakeWaiters() {
    std::lock_guard guard(mutex);
    changed.notify_all();
  }

  // While set, every write to a file fails as on a full disk.
  void refuseWrites(bool refuse) { refusing = refuse; }

  // The next time SQLite resolves the path of `file` (its folder must exist), the first thing its
  // open does with a name, or opens it, whichever comes first, `file` is replaced by a symbolic
  // link to `target` before SQLite looks: what another process could do between the store's own
  // checks of its files and SQLite's open. The name may reach the file through another path to
  // its folder (the store's /proc/self/fd/N/ name of it).
  void swapInLinkAtOpen(const fs::path& file, const fs::path& target) {
    std::lock_guard guard(mutex);
    linkAt = fs::canonical(file.parent_path()) / file.filename();
    linkTarget = target;
    linkSwapped = false;
  }
  // Whether swapInLinkAtOpen()'s link was put in place.
  bool linkSwappedIn() {
    std::lock_guard guard(mutex);
    return linkSwapped;
  }

 private:
  // SQLite knows a file only as a pointer to sqlite3_file, and the callbacks cast that back to
  // this record, so base has to stay the first member.
  struct RecordedFile {
    sqlite3_file base;
    RecordingVfs* owner;
    int kind;
  };

  // Adding 1 to the record pointer skips exactly sizeof(RecordedFile) bytes, to the space that
  // szOsFile reserved for the real file. The two must agree, or the real VFS would write outside
  // its part.
  static sqlite3_file* inner(sqlite3_file* file) {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<RecordedFile*>(file) + 1);
  }
  static sqlite3_vfs* realOf(sqlite3_vfs* self) {
    return static_cast<RecordingVfs*>(self->pAppData)->real;
  }

  void countSync(int kind) {
    std::lock_guard guard(mutex);
    ++syncCounts[kind];
  }
  void swapIfArmed(const char* name) {
    std::lock_guard guard(mutex);
    if (linkAt.empty() || linkSwapped) {
      return;
    }
    std::error_code unresolved;
    const fs::path given(name);
    if (given != linkAt &&
        fs::canonical(given.parent_path(), unresolved) / given.filename() != linkAt) {
      return;
    }
    std::error_code ignored;
    fs::remove(linkAt, ignored);
    fs::create_symlink(linkTarget, linkAt, ignored);
    linkSwapped = !ignored;
  }
  void countSleep() {
    std::lock_guard guard(mutex);
    ++sleeps;
    changed.notify_all();
  }

  sqlite3_vfs* real;
  sqlite3_vfs vfs{};
  sqlite3_io_methods methods{};
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, int> syncCounts;
  int sleeps = 0;
  std::atomic<bool> refusing = false;
  fs::path linkAt;  // none: no swap asked for
  fs::path linkTarget;
  bool linkSwapped = false;
};

// Gives each test its own HOME and XDG_STATE_HOME in a fresh temporary folder, so the store
// file and the log land there; both variables are restored and the folder removed afterwards.
class SqliteDefaultsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::useAgentLog();
    // mkdtemp replaces the six X in place, so afterwards the string holds the name of the new
    // folder.
    std::string pattern = "/tmp/kelvoran-defaults-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is remembered as nullopt and not as an empty string, so that TearDown
      // unsets it again.
      savedEnvironment[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    // Worked out only after both variables are set, because the path depends on them. It stays the
    // same through the test, so wiping root and building it anew leaves it usable.
    storePath = defaultsStorePath();
  }

  void TearDown() override {
    for (const auto& [name, value] : savedEnvironment) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The overload with an error code keeps a folder that cannot be removed from throwing out of
    // the teardown.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  // Everything logged so far, all days' files together.
  std::string logText() const {
    std::string text;
    std::error_code missing;
    // While nothing has been logged the folder may not exist. With the error code the iterator
    // then equals the end iterator and the text stays empty, which is what the tests that expect a
    // silent run compare with.
    for (const auto& entry : fs::directory_iterator(logDirectory(), missing)) {
      text += readFile(entry.path());
    }
    return text;
  }

  // The files the store has set aside: "<store>.corrupt-..." without their -wal and -shm.
  std::vector<fs::path> asideFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(storePath.parent_path())) {
      const std::string name = entry.path().filename().string();
      // One damaged store may leave several names, such as X.corrupt-20240115083000 and the same
      // with -wal. Only the first form counts, so the size of the result is the number of stores
      // set aside.
      if (name.starts_with(storePath.filename().string() + ".corrupt-") &&
          !name.ends_with("-wal") && !name.ends_with("-shm") && !name.ends_with("-journal")) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  fs::path root;
  fs::path storePath;
  std::map<std::string, std::optional<std::string>> savedEnvironment;
};

// Polls `condition` until it holds; false if it still does not after a generous deadline.
template <typename Condition>
bool eventually(Condition condition) {
  // The condition is tried before the clock is read, so one that comes true during the last sleep
  // still counts. The store retries about once a second, so 30 seconds leave room for many
  // attempts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A map would swallow a key listed twice, so the result of emplace is checked. A value that is not
// text appears as nullopt, which differs from a key that is not there at all.
std::map<std::string, std::optional<std::string>> asMap(const std::vector<DefaultsEntry>& entries) {
  std::map<std::string, std::optional<std::string>> map;
  for (const DefaultsEntry& entry : entries) {
    EXPECT_TRUE(map.emplace(entry.key, entry.text).second) << "listed twice: " << entry.key;
  }
  return map;
}

TEST_F(SqliteDefaultsStoreTest, StoresReplacesAndRemovesText) {
  // Shows that the folder is really absent, so the lines after it prove that the store makes the
  // folder as well as the file.
  ASSERT_FALSE(fs::exists(storePath.parent_path()));
  SqliteDefaultsStore store(storePath);
  EXPECT_TRUE(store.isPersistent());
  EXPECT_TRUE(fs::is_regular_file(storePath));

  EXPECT_EQ(store.string("missing"), std::nullopt);
  EXPECT_TRUE(store.dictionaryRepresentation().empty());

  store.setString("開始時の打刻_20240115083000", "20240115083000");
  store.setString("other", "first");
  store.setString("other", "second");
  EXPECT_EQ(store.string("開始時の打刻_20240115083000"), "20240115083000");
  EXPECT_EQ(store.string("other"), "second");
  using Map = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(asMap(store.dictionaryRepresentation()),
            (Map{{"開始時の打刻_20240115083000", "20240115083000"}, {"other", "second"}}));

  store.removeObject("開始時の打刻_20240115083000");
  // Removing a key that does not exist has to pass quietly; the empty log at the end covers this
  // call too.
  store.removeObject("never there");
  EXPECT_EQ(store.string("開始時の打刻_20240115083000"), std::nullopt);
  EXPECT_EQ(asMap(store.dictionaryRepresentation()), (Map{{"other", "second"}}));

  RawDatabase raw(storePath);
  // SQLite keeps the statement as it was written, so this pins its exact text. A database made
  // elsewhere with the same columns but other spacing would read differently.
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_schema WHERE name = 'defaults'"),
            "CREATE TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value)");
  EXPECT_EQ(logText(), "") << "the ordinary path logs nothing";
}

// Each row aims at one way to mangle text. The digits would lose their leading zeros if turned
// into a number, the quotes and the SQL would break a statement pasted together from strings, and
// a NUL would cut the key short wherever it is taken as a C string.
TEST_F(SqliteDefaultsStoreTest, KeepsAnyKeyAndValueAsTextAcrossReopening) {
  const struct {
    const char* name;
    std::string key;
    std::string value;
  } rows[] = {
      {"end-of-work entry", "終了時の打刻_20240115173000", "20240115173000"},
      {"digits stay text", "digits", "0012345678901234567890"},
      {"quotes", "it's \"quoted\"", "'\"`"},
      {"SQL in the text", "x'); DROP TABLE defaults; --", "'); DELETE FROM defaults; --"},
      {"empty key", "", "value of the empty key"},
      {"empty value", "empty value", ""},
      {"NUL inside, first", "a\0b"s, "one\0"s},
      {"NUL inside, second", "a\0c"s, "two"},
      {"outside the basic plane", "絵文字🕒", "🕒🕓"},
      {"long key", std::string(10000, 'k'), std::string(100000, 'v')},
  };
  {
    SqliteDefaultsStore writer(storePath);
    for (const auto& row : rows) {
      writer.setString(row.key, row.value);
    }
  }

  // The writer is gone by now, so what this store answers comes from the file and not from
  // anything the first one held.
  SqliteDefaultsStore store(storePath);
  RawDatabase raw(storePath);
  const auto snapshot = asMap(store.dictionaryRepresentation());
  // The keys a\0b and a\0c differ only after the NUL. If both were cut to a, the second would
  // replace the first and the snapshot would be one entry short.
  EXPECT_EQ(snapshot.size(), std::size(rows));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(store.string(row.key), row.value);
    EXPECT_EQ(raw.text("SELECT typeof(value) FROM defaults WHERE key = ?1", row.key), "text");
    const auto listed = snapshot.find(row.key);
    // Noted as a failure and skipped, so that the remaining rows are still tried and the end
    // iterator is not dereferenced.
    if (listed == snapshot.end()) {
      ADD_FAILURE() << "not listed";
      continue;
    }
    EXPECT_EQ(listed->second, row.value);
  }
}

// A first store makes the table and closes, then another connection plants values the store itself
// would not write. The value column has no declared type, so SQLite keeps 42 an integer and 1.5 a
// real.
TEST_F(SqliteDefaultsStoreTest, ValuesOfOtherKindsAreNotText) {
  { SqliteDefaultsStore creator(storePath); }
  {
    RawDatabase raw(storePath);
    raw.exec(
        "INSERT INTO defaults(key, value) VALUES ('integer', 42), ('real', 1.5), "
        "('blob', x'E9968B'), ('null', NULL), ('text', 'plain')");
  }

  SqliteDefaultsStore store(storePath);
  for (const char* key : {"integer", "real", "blob", "null"}) {
    SCOPED_TRACE(key);
    // string() answers nullopt both for a value that is not text and for a key that is absent.
    // Only the snapshot below tells the two apart, by listing the key with no text.
    EXPECT_EQ(store.string(key), std::nullopt);
  }
  EXPECT_EQ(store.string("text"), "plain");
  using Map = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(asMap(store.dictionaryRepresentation()), (Map{{"integer", std::nullopt},
                                                          {"real", std::nullopt},
                                                          {"blob", std::nullopt},
                                                          {"null", std::nullopt},
                                                          {"text", "plain"}}));

  // Entries of other kinds can still be overwritten and removed by key. The new value 43 must be
  // stored as text and not fall back to the integer that was there.
  store.setString("integer", "43");
  store.removeObject("blob");
  EXPECT_EQ(store.string("integer"), "43");
  RawDatabase raw(storePath);
  EXPECT_EQ(raw.text("SELECT typeof(value) FROM defaults WHERE key = 'integer'"), "text");
  EXPECT_EQ(raw.text("SELECT count(*) FROM defaults WHERE key = 'blob'"), "0");
}

// A key stored as a BLOB by another program could be listed but never read or removed by its
// text, so every resend walk would send it again: the snapshot leaves it out.
TEST_F(SqliteDefaultsStoreTest, ASnapshotListsOnlyTextKeys) {
  { SqliteDefaultsStore creator(storePath); }
  {
    RawDatabase raw(storePath);
    // The cast makes the key a BLOB, and the TEXT affinity of the column does not convert BLOBs,
    // so it stays one although its bytes spell an ordinary key.
    raw.exec(
        "INSERT INTO defaults(key, value) VALUES (CAST('開始時の打刻_20240115083000' AS BLOB), "
        "'20240115083000'), ('終了時の打刻_20240115180000', '20240115180000')");
  }
  SqliteDefaultsStore store(storePath);
  using Map = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(asMap(store.dictionaryRepresentation()),
            (Map{{"終了時の打刻_20240115180000", "20240115180000"}}));
}

TEST_F(SqliteDefaultsStoreTest, SyncsTheWalBeforeEachWriteReturns) {
  RecordingVfs vfs(/*sharedMemory=*/true);
  SqliteDefaultsStore store(storePath);
  // Goes through the stock VFS, so its reads add nothing to the counts compared below.
  RawDatabase raw(storePath);
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");

  // synchronous=NORMAL or OFF would leave the WAL unsynced until a checkpoint.
  int before = vfs.syncs(SQLITE_OPEN_WAL);
  store.setString("key", "value");
  // The count is taken right before the write, so syncs made while opening do not help it pass.
  // More than before is enough: how many syncs a commit takes is SQLite's affair.
  EXPECT_GT(vfs.syncs(SQLITE_OPEN_WAL), before);
  EXPECT_EQ(raw.text("SELECT value FROM defaults WHERE key = 'key'"), "value");

  before = vfs.syncs(SQLITE_OPEN_WAL);
  store.removeObject("key");
  EXPECT_GT(vfs.syncs(SQLITE_OPEN_WAL), before);
  EXPECT_EQ(raw.text("SELECT count(*) FROM defaults"), "0");
  EXPECT_EQ(logText(), "");
}

// Without shared memory the switch to WAL fails, and the store has to say so in the log, go on
// with a rollback journal and still count as persistent.
TEST_F(SqliteDefaultsStoreTest, UsesARollbackJournalWhereWalCannotWork) {
  {
    RecordingVfs vfs(/*sharedMemory=*/false);
    SqliteDefaultsStore store(storePath);
    EXPECT_TRUE(store.isPersistent());
    EXPECT_NE(logText().find("Defaults store cannot use WAL, using a rollback journal: [" +
                             storePath.string() + "] journal_mode delete  at " +
                             "SqliteDefaultsStore(file:)("),
              std::string::npos)
        << logText();

    const int databaseSyncs = vfs.syncs(SQLITE_OPEN_MAIN_DB);
    const int journalSyncs = vfs.syncs(SQLITE_OPEN_MAIN_JOURNAL);
    store.setString("key", "value");
    // A commit with a rollback journal is durable only if the journal is synced before the
    // database is overwritten and the database is synced after it, so both counts must rise.
    EXPECT_GT(vfs.syncs(SQLITE_OPEN_MAIN_DB), databaseSyncs);
    EXPECT_GT(vfs.syncs(SQLITE_OPEN_MAIN_JOURNAL), journalSyncs);

    RawDatabase raw(storePath);
    // This connection uses the stock VFS, where WAL would work. The answer "delete" therefore
    // shows that the file itself was not marked for WAL.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(raw.text("SELECT value FROM defaults WHERE key = 'key'"), "value");
  }
  // The recording VFS is unregistered by now, so this store opens through the stock one and must
  // still read what was written under the other journal mode.
  SqliteDefaultsStore reopened(storePath);
  EXPECT_EQ(reopened.string("key"), "value");
}

TEST_F(SqliteDefaultsStoreTest, WaitsForAnotherConnectionsWriteToEnd) {
  RecordingVfs vfs(/*sharedMemory=*/true);
  SqliteDefaultsStore store(storePath);
  RawDatabase other(storePath);
  // BEGIN IMMEDIATE takes the write lock at once and not at the first change, so the store's write
  // is sure to meet it.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO defaults(key, value) VALUES ('other', 'written')");

  std::atomic<bool> finished = false;
  std::thread writer([&] {
    store.setString("key", "value");
    // The flag goes up before the wake, because the waiter looks at the flag again when it wakes.
    finished = true;
    vfs.wakeWaiters();
  });
  // Holds the commit back until the store's write is seen sleeping on the lock. Committing earlier
  // could let the write through without any wait, and the test would prove nothing.
  const bool waited = vfs.waitForSleepUnless(finished);
  other.exec("COMMIT");
  writer.join();

  EXPECT_TRUE(waited) << "the write did not wait for the lock";
  // On a slow machine the short wait may run out before the commit. The entry then sits in memory
  // until the store writes it back, so persistence is polled for and not demanded at once.
  EXPECT_TRUE(eventually([&] { return store.isPersistent(); }));
  EXPECT_EQ(store.string("key"), "value");
  EXPECT_EQ(store.string("other"), "written");
}

// The child writes one entry, reports through a pipe that the call has returned, and is killed
// without a chance to close anything. The kernel keeps what a dead process wrote, so this covers
// the end of a process; the sync counts above cover the disk.
TEST_F(SqliteDefaultsStoreTest, AWriteSurvivesAKillRightAfterItReturns) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(pipeEnds[0]);
    SqliteDefaultsStore store(storePath);
    store.setString("終了時の打刻_20240115173000", "20240115173000");
    // Tells the parent whether the entry went to the file, p, or only into memory, m. After an m
    // the entry could not be expected to survive.
    const char written = store.isPersistent() ? 'p' : 'm';
    [[maybe_unused]] const ssize_t sent = ::write(pipeEnds[1], &written, 1);
    // The child must not leave this scope: returning would run the store's destructor and close
    // the database properly, and would then go on running the tests a second time.
    for (;;) {
      ::pause();
    }
  }
  ::close(pipeEnds[1]);
  char written = 0;
  // The parent has closed its own copy of the write end, so a child that dies early makes this
  // read return 0 where it would otherwise block for good.
  const ssize_t received = ::read(pipeEnds[0], &written, 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeEnds[0]);
  // The checks wait until the child has been killed and reaped, so a failed assertion leaves no
  // process behind.
  ASSERT_EQ(received, 1) << "the child ended before its write returned";
  ASSERT_EQ(written, 'p');
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Closing the last connection would have removed the -wal file. Its presence shows that the next
  // store starts from what a sudden death leaves.
  ASSERT_TRUE(fs::exists(withSuffix(storePath, "-wal"))) << "the child closed its store";

  SqliteDefaultsStore store(storePath);
  EXPECT_EQ(store.string("終了時の打刻_20240115173000"), "20240115173000");
}

// A real database whose file page 1 (the schema) is sound but one of whose table pages is
// garbage: it opens, and only an integrity check finds the damage.
std::string databaseFailingIntegrityCheck(const fs::path& file) {
  {
    // The scope closes this connection before the file is read as bytes, so that the pages are
    // complete and SQLite holds no lock or cache while they are changed.
    RawDatabase raw(file);
    raw.exec("CREATE TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value)");
    raw.exec("CREATE TABLE filler(x)");
    // A hundred blobs of 800 random bytes make 80,000 bytes, which need at least 20 pages of 4096.
    // There are thus plenty of pages to damage beyond the first few, where the schema and the
    // small defaults table begin.
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
        "INSERT INTO filler SELECT randomblob(800) FROM n");
    raw.exec("INSERT INTO defaults(key, value) VALUES ('k', 'v')");
  }
  std::string content = readFile(file);
  constexpr std::size_t kPageSize = 4096;
  // Makes sure that the page overwritten next lies inside the content; filling past its end would
  // corrupt memory.
  EXPECT_GT(content.size(), 10 * kPageSize);
  // Skips eight pages, so bytes 32768 to 36863 are overwritten, which is page 9 in SQLite's count
  // from 1. The row k is expected to stay readable, as the test below demands that it is carried
  // over.
  std::fill_n(content.begin() + 8 * kPageSize, kPageSize, '\xA5');
  writeFile(file, content);

  RawDatabase raw(file);
  // The two checks together prove the kind of damage: the schema still answers, so opening
  // succeeds, while the integrity check objects.
  EXPECT_EQ(raw.text("SELECT count(*) FROM sqlite_schema WHERE name = 'defaults'"), "1");
  EXPECT_NE(raw.text("PRAGMA integrity_check"), "ok");
  return content;
}

// Long enough to hold a full database header but without SQLite's signature, so it is rejected as
// soon as it is read. The content is returned for comparing with the file that was set aside.
std::string notADatabase(const fs::path& file) {
  const std::string content = "this is a text file, not a database\n" + std::string(5000, 'x');
  writeFile(file, content);
  return content;
}

TEST_F(SqliteDefaultsStoreTest, SetsADamagedStoreAsideAndStartsAfresh) {
  using Map = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* name;
    std::string (*write)(const fs::path&);
    Map carried;
  } rows[] = {
      {"not a database", notADatabase, Map{}},
      {"fails the integrity check", databaseFailingIntegrityCheck, Map{{"k", "v"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty tree, so files set aside and log lines of the row before
    // cannot satisfy this one.
    fs::remove_all(root);
    fs::create_directories(storePath.parent_path());
    const std::string damaged = row.write(storePath);
    const std::string wal = "left over WAL " + std::string(4000, 'w');
    // The leftover journals belong to the damaged file and must move with it. One left behind
    // under the old name would sit beside the new database as if it were its own.
    writeFile(withSuffix(storePath, "-wal"), wal);
    writeFile(withSuffix(storePath, "-shm"), std::string(32768, 's'));

    {
      SqliteDefaultsStore store(storePath);
      EXPECT_TRUE(store.isPersistent());
      EXPECT_EQ(asMap(store.dictionaryRepresentation()), row.carried);
      store.setString("key", "value");
      EXPECT_EQ(store.string("key"), "value");
    }

    const std::vector<fs::path> aside = asideFiles();
    // A plain check and not an assertion, because an assertion would end the test and the
    // remaining rows would not run.
    if (aside.size() != 1u) {
      ADD_FAILURE() << aside.size() << " files set aside, not one";
      continue;
    }
    // Cuts the time out of the name: kelvoran-timestamp.sqlite3.corrupt-20240115083000 gives
    // 20240115083000. asideFiles() lets only names with the store's prefix through, so the cut
    // stays within the string.
    const std::string stamp = aside[0].filename().string().substr(
        std::string_view("kelvoran-timestamp.sqlite3.corrupt-").size());
    const std::optional<Date> renamedAt = parseDate(stamp, "yyyyMMddHHmmss");
    EXPECT_TRUE(renamedAt) << aside[0];
    if (renamedAt) {
      // The time in the name must be within a minute of now on either side, which also catches a
      // stamp written in one time zone and read in another.
      EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *renamedAt),
                std::chrono::minutes(1));
    }
    // Equal byte for byte: the damaged file was moved as it was, not repaired or written to on the
    // way.
    EXPECT_EQ(readFile(aside[0]), damaged);
    EXPECT_EQ(readFile(withSuffix(aside[0], "-wal")), wal);
    EXPECT_TRUE(fs::exists(withSuffix(aside[0], "-shm")));
    EXPECT_NE(logText().find("Defaults store damaged, renamed aside: [" + storePath.string() +
                             "] to [" + aside[0].string() + "] "),
              std::string::npos)
        << logText();

    SqliteDefaultsStore reopened(storePath);
    EXPECT_EQ(reopened.string("key"), "value");
    // Opening the new store again must not find damage in it; a second file set aside would mean
    // that the first repair did not last.
    EXPECT_EQ(asideFiles().size(), 1u) << "the fresh store was set aside too";
    EXPECT_EQ(RawDatabase(storePath).text("PRAGMA integrity_check"), "ok");
  }
}

// Made to open later, the store looks at its file first at open() or its first call, whichever
// comes first, and then as the constructor would: a damaged file is set aside only then, and a
// write is on the file when its call returns.
TEST_F(SqliteDefaultsStoreTest, AStoreMadeToOpenLaterLeavesItsFileAloneUntilItsFirstCall) {
  const struct {
    const char* name;
    // The call under test for this row. No row captures anything, so a plain function pointer is
    // enough.
    void (*first)(SqliteDefaultsStore&);
  } rows[] = {
      {"open", [](SqliteDefaultsStore& store) { store.open(); }},
      {"setString", [](SqliteDefaultsStore& store) { store.setString("first", "call"); }},
      {"string",
       [](SqliteDefaultsStore& store) { EXPECT_EQ(store.string("first"), std::nullopt); }},
      {"removeObject", [](SqliteDefaultsStore& store) { store.removeObject("first"); }},
      {"dictionaryRepresentation",
       [](SqliteDefaultsStore& store) { EXPECT_TRUE(store.dictionaryRepresentation().empty()); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    fs::create_directories(storePath.parent_path());
    // A damaged file makes opening visible from outside: as long as it stands unchanged and
    // nothing is set aside, the store has not acted on it.
    const std::string damaged = notADatabase(storePath);

    SqliteDefaultsStore store(storePath, SqliteDefaultsStore::OpenLater{});
    EXPECT_TRUE(asideFiles().empty());
    EXPECT_EQ(readFile(storePath), damaged);

    row.first(store);
    EXPECT_EQ(asideFiles().size(), 1u);
    EXPECT_TRUE(store.isPersistent());
    // Comes after the row's first call has already opened the store, or after open() itself, so it
    // must do nothing. A second opening would show in the count at the end.
    store.open();
    store.setString("開始時の打刻_20240115083000", "20240115083000");
    // Read by another connection while the store is still open, so the value was committed and not
    // merely held by the store.
    EXPECT_EQ(RawDatabase(storePath).text("SELECT value FROM defaults WHERE key = ?",
                                          "開始時の打刻_20240115083000"),
              "20240115083000");
    EXPECT_EQ(asideFiles().size(), 1u) << "opened twice";
  }
}

// The first calls may come from several threads at once: one opens, the others wait for it.
TEST_F(SqliteDefaultsStoreTest, AStoreMadeToOpenLaterOpensOnceForConcurrentFirstCalls) {
  fs::create_directories(storePath.parent_path());
  // The damage makes a double opening detectable, since only one file may be set aside however
  // many threads arrive first.
  notADatabase(storePath);
  {
    SqliteDefaultsStore store(storePath, SqliteDefaultsStore::OpenLater{});
    std::vector<std::thread> threads;
    for (int index = 0; index < 4; ++index) {
      // The index is captured by value, because the loop goes on changing it while the threads
      // run.
      threads.emplace_back([&store, index] {
        store.setString("key" + std::to_string(index), std::to_string(index));
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
  }
  // Counted once the store has been closed. The reopened store must then hold all four keys, so no
  // thread's write got lost while another was opening the file.
  EXPECT_EQ(asideFiles().size(), 1u);
  SqliteDefaultsStore reopened(storePath);
  using Map = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(asMap(reopened.dictionaryRepresentation()),
            (Map{{"key0", "0"}, {"key1", "1"}, {"key2", "2"}, {"key3", "3"}}));
}

TEST_F(SqliteDefaultsStoreTest, NeverOverwritesAStoreSetAsideEarlier) {
  fs::create_directories(storePath.parent_path());
  // Names for every second the store might open in, as if earlier runs had met damage then.
  std::vector<fs::path> earlier;
  const auto now = std::chrono::system_clock::now();
  // From one second back to 30 ahead makes 32 names. The second back covers a clock that steps,
  // the rest a slow run, so the plain name the store would choose is taken and it has to find
  // another.
  for (int second = -1; second <= 30; ++second) {
    const fs::path name = withSuffix(
        storePath, ".corrupt-" + formatDate(now + std::chrono::seconds(second), "yyyyMMddHHmmss"));
    writeFile(name, "earlier");
    writeFile(withSuffix(name, "-wal"), "earlier wal");
    earlier.push_back(name);
  }
  const std::string damaged = notADatabase(storePath);

  SqliteDefaultsStore store(storePath);
  EXPECT_TRUE(store.isPersistent());

  for (const fs::path& name : earlier) {
    SCOPED_TRACE(name.string());
    EXPECT_EQ(readFile(name), "earlier");
    EXPECT_EQ(readFile(withSuffix(name, "-wal")), "earlier wal");
  }
  const std::vector<fs::path> aside = asideFiles();
  // The 32 planted files plus the new one. The count after this requires that exactly one of them
  // holds the damaged content.
  EXPECT_EQ(aside.size(), earlier.size() + 1);
  EXPECT_EQ(std::count_if(aside.begin(), aside.end(),
                          [&](const fs::path& file) { return readFile(file) == damaged; }),
            1);
}

// A store of 200 entries over many pages, one of whose pages is then filled with garbage: the
// page that `pageQuery` names as "<page number> <rows lost with it>".
TEST_F(SqliteDefaultsStoreTest, CarriesEveryReadableRowOfADamagedStoreIntoTheNewOne) {
  using Map = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* name;
    // The answer is two numbers, so "12 7" means that page 12 is to be overwritten and 7 rows go
    // with it. For a leaf page of the entries dbstat's ncell is the number of rows on it. Damage
    // to the index or to the other table costs no entry, and without the root page none of the 200
    // can be reached.
    const char* pageQuery;
  } rows[] = {
      {"a page of the key index",
       "SELECT pageno || ' 0' FROM dbstat WHERE name = 'sqlite_autoindex_defaults_1' "
       "AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 1"},
      {"a page of another table",
       "SELECT pageno || ' 0' FROM dbstat WHERE name = 'filler' AND pagetype = 'leaf' "
       "ORDER BY pageno LIMIT 1 OFFSET 3"},
      {"a page of the entries themselves",
       "SELECT pageno || ' ' || ncell FROM dbstat WHERE name = 'defaults' AND pagetype = 'leaf' "
       "ORDER BY pageno LIMIT 1 OFFSET 2"},
      {"the root page of the entries' table, leaving none readable",
       "SELECT pageno || ' 200' FROM dbstat WHERE name = 'defaults' AND pagetype = 'internal' "
       "ORDER BY pageno LIMIT 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    fs::create_directories(storePath.parent_path());
    Map planted;
    int page = 0;
    int lost = 0;
    {
      RawDatabase raw(storePath);
      raw.exec("CREATE TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value)");
      raw.exec("CREATE TABLE filler(x)");
      raw.exec("BEGIN");
      for (int entry = 0; entry < 200; ++entry) {
        // Adding 1000 keeps the last part four digits wide, from 1000 to 1199, so the keys are
        // distinct and sort in the order they are written.
        const std::string key = "開始時の打刻_2024011508" + std::to_string(1000 + entry);
        // Each value is 14 digits and 90 dots. With a key of 33 bytes that is 137 bytes a row and
        // 27,400 for 200 rows, at least 7 pages of 4096, so the third leaf page that one query
        // asks for exists.
        const std::string value = std::to_string(20240115081000 + entry) + std::string(90, '.');
        raw.exec("INSERT INTO defaults(key, value) VALUES ('" + key + "', '" + value + "')");
        // Writing to both tables in turn mixes their pages in the file.
        raw.exec("INSERT INTO filler(x) VALUES (randomblob(300))");
        planted[key] = value;
      }
      raw.exec("COMMIT");
      // If the query gives no row or fails, the text starts with no digit, the extraction sets
      // page to 0 and the assertion below stops the test. Page 1 is ruled out as well, since it
      // holds the schema.
      std::istringstream(raw.text(row.pageQuery)) >> page >> lost;
    }
    ASSERT_GT(page, 1) << "no such page";
    std::string content = readFile(storePath);
    constexpr std::size_t kPageSize = 4096;
    // SQLite counts pages from 1, so page 5 starts at byte 4 times 4096, which is 16384.
    std::fill_n(content.begin() + (page - 1) * kPageSize, kPageSize, '\xA5');
    writeFile(storePath, content);
    ASSERT_NE(RawDatabase(storePath).text("PRAGMA integrity_check"), "ok");

    Map carried;
    {
      SqliteDefaultsStore store(storePath);
      EXPECT_TRUE(store.isPersistent());
      carried = asMap(store.dictionaryRepresentation());
      // The log gives the rows carried and the rows that could be read, and the two must agree:
      // "200 of 200" where the index was hit, "0 of 0" where the root page was.
      EXPECT_NE(
          logText().find("Defaults store damaged, readable rows carried into the new store: [" +
                         storePath.string() + "] " + std::to_string(200 - lost) + " of " +
                         std::to_string(200 - lost) + "  at "),
          std::string::npos)
          << logText();
    }
    EXPECT_EQ(carried.size(), static_cast<std::size_t>(200 - lost));
    for (const auto& [key, value] : carried) {
      // A carried key that was not planted is added here as nullopt, which does not equal the text
      // carried, so invented rows fail as well as altered ones.
      EXPECT_EQ(planted[key], value) << key;
    }
    EXPECT_EQ(asideFiles().size(), 1u);
    RawDatabase reopened(storePath);
    EXPECT_EQ(reopened.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reopened.text("SELECT count(*) FROM defaults"), std::to_string(200 - lost));
  }
}

// A store of 200 unsent entries cut short after its first `pagesKept` pages, as a file system
// that lost the file's later blocks leaves it: SQLite refuses a file shorter than its header
// says, so the rows on the pages that are left could not be read, and none were carried over.
struct TruncationRow {
  const char* name;
  int pagesKept;
  bool someRowsLeft;  // whether a page of the entries' table is among those kept
};

void PrintTo(const TruncationRow& row, std::ostream* out) {
  *out << row.name;
}

class TruncatedStoreTest : public SqliteDefaultsStoreTest,
                           public ::testing::WithParamInterface<TruncationRow> {};

TEST_P(TruncatedStoreTest, CarriesAtLeastTheRowsOnThePagesLeftAndNoOthers) {
  using Map = std::map<std::string, std::optional<std::string>>;
  constexpr std::size_t kPageSize = 4096;
  const TruncationRow& row = GetParam();
  fs::create_directories(storePath.parent_path());
  Map planted;
  int reference = 0;
  {
    RawDatabase raw(storePath);
    raw.exec("CREATE TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value)");
    raw.exec("BEGIN");
    for (int entry = 0; entry < 200; ++entry) {
      const std::string time = std::to_string(20240115080000 + entry);
      raw.exec("INSERT INTO defaults(key, value) VALUES ('終了時の打刻_" + time + "', '" + time +
               "')");
      planted["終了時の打刻_" + time] = time;
    }
    raw.exec("COMMIT");
    // The reference, read from the whole file by SQLite's own page analyser: the rows on the
    // table's leaf pages that the cut leaves in place.
    reference =
        std::stoi(raw.text("SELECT coalesce(sum(ncell), 0) FROM dbstat WHERE name = 'defaults' AND "
                           "pagetype = 'leaf' AND pageno <= " +
                           std::to_string(row.pagesKept)));
    ASSERT_GT(std::stoi(raw.text("PRAGMA page_count")), row.pagesKept);
    ASSERT_EQ(raw.text("PRAGMA page_size"), std::to_string(kPageSize));
  }
  EXPECT_EQ(reference > 0, row.someRowsLeft) << reference;
  fs::resize_file(storePath, row.pagesKept * kPageSize);

  Map carried;
  {
    SqliteDefaultsStore store(storePath);
    EXPECT_TRUE(store.isPersistent());
    carried = asMap(store.dictionaryRepresentation());
  }
  EXPECT_GE(carried.size(), static_cast<std::size_t>(reference));
  for (const auto& [key, value] : carried) {
    const auto found = planted.find(key);
    ASSERT_NE(found, planted.end()) << "a row never written: " << key;
    EXPECT_EQ(found->second, value) << key;
  }
  EXPECT_NE(logText().find("Defaults store damaged, readable rows carried into the new store: [" +
                           storePath.string() + "] " + std::to_string(carried.size()) + " of " +
                           std::to_string(carried.size()) + "  at "),
            std::string::npos)
      << logText();
  ASSERT_EQ(asideFiles().size(), 1u);
  EXPECT_EQ(fs::file_size(asideFiles().front()), row.pagesKept * kPageSize)
      << "the damaged file was not kept as it was";
}

// The table's root is page 2 and the key index's page 3; the entries fill leaf pages 4, 5 and 8
// (75, 75 and 50 rows), the index's pages 6 and 7.
INSTANTIATE_TEST_SUITE_P(PageBoundaries, TruncatedStoreTest,
                         ::testing::Values(TruncationRow{"theSchemaAlone", 1, false},
                                           TruncationRow{"theTablesRoot", 2, false},
                                           TruncationRow{"theIndexRoot", 3, false},
                                           TruncationRow{"oneLeaf", 4, true},
                                           TruncationRow{"twoLeaves", 5, true},
                                           TruncationRow{"anIndexLeafMore", 6, true},
                                           TruncationRow{"allButTheLastPage", 7, true}),
                         [](const ::testing::TestParamInfo<TruncationRow>& info) {
                           return info.param.name;
                         });

// What can be seen of a path without following it. Taken before and after the store runs, two of
// these being equal shows that the store changed neither the content nor the owner, the mode or
// the kind of file.
struct FileState {
  fs::file_type type;
  std::string target;  // of a link
  std::string content;
  uid_t owner;
  mode_t mode;
  bool operator==(const FileState&) const = default;
};

// Prints the size and not the content, which may be long. The mode is shown in octal, and the
// stream is set back to decimal so that later numbers are not printed in octal.
std::ostream& operator<<(std::ostream& out, const FileState& state) {
  return out << "type " << static_cast<int>(state.type) << " target " << state.target << " size "
             << state.content.size() << " owner " << state.owner << " mode " << std::oct
             << state.mode << std::dec;
}

FileState stateOf(const fs::path& path) {
  struct stat status {};
  // symlink_status, like lstat below, looks at the link itself. Where nothing exists, the type
  // says so and the other fields stay empty or zero.
  FileState state{fs::symlink_status(path).type(), "", "", 0, 0};
  if (::lstat(path.c_str(), &status) == 0) {
    state.owner = status.st_uid;
    state.mode = status.st_mode & 07777;
  }
  // A link is described by its target's name and only a regular file is read. Opening a FIFO here
  // would block until something opened its other end.
  if (state.type == fs::file_type::symlink) {
    state.target = fs::read_symlink(path).string();
  } else if (state.type == fs::file_type::regular) {
    state.content = readFile(path);
  }
  return state;
}

// Something other than a regular file of the user's at the store's path or a journal's: the
// store refuses it without writing through it or waiting on it, says why, and keeps its entries
// in memory.
TEST_F(SqliteDefaultsStoreTest, RefusesAFileThatIsNotTheUsersOwnRegularFile) {
  const struct {
    const char* name;
    const char* suffix;  // of the path planted on, after the store's
    const char* reason;  // after that path's file name
    // Plants at `at`, with `elsewhere` a file outside the store's folder; false to skip the case.
    bool (*plant)(const fs::path& at, const fs::path& elsewhere);
  } rows[] = {
      {"a FIFO", "", " is not a regular file",
       [](const fs::path& at, const fs::path&) { return ::mkfifo(at.c_str(), 0600) == 0; }},
      {"a symbolic link to a file elsewhere", "", " is a symbolic link",
       [](const fs::path& at, const fs::path& elsewhere) {
         // The target is an ordinary file of the test's own user, so the store can object only to
         // the link.
         fs::create_symlink(elsewhere, at);
         return true;
       }},
      {"a symbolic link to nothing", "", " is a symbolic link",
       [](const fs::path& at, const fs::path& elsewhere) {
         // Opening a dangling link with permission to create would make the target file; the last
         // check of the loop looks for exactly that.
         fs::create_symlink(withSuffix(elsewhere, ".missing"), at);
         return true;
       }},
      {"a file of another user's", "", " is owned by another user (uid 65534)",
       [](const fs::path& at, const fs::path&) {
         writeFile(at, "someone else's");
         ::chmod(at.c_str(), 0644);
         // Giving the file away needs root. Without it the row returns false and the loop reports
         // a failure, unlike the folder tests, which skip such rows.
         return ::chown(at.c_str(), 65534, 65534) == 0;
       }},
      {"a symbolic link in place of the -wal file", "-wal", " is a symbolic link",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere, at);
         return true;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    fs::create_directories(storePath.parent_path());
    const fs::path elsewhere = root / "elsewhere";
    writeFile(elsewhere, "not the store's\n");
    ::chmod(elsewhere.c_str(), 0644);
    const fs::path at = withSuffix(storePath, row.suffix);
    if (!row.plant(at, elsewhere)) {
      ADD_FAILURE() << "cannot plant the case here (chown needs root)";
      continue;
    }
    const FileState planted = stateOf(at);
    const FileState outside = stateOf(elsewhere);

    SqliteDefaultsStore store(storePath);
    EXPECT_FALSE(store.isPersistent());
    // The message must name the very file that is at fault, which for the last row is the -wal
    // file and not the store itself.
    EXPECT_NE(
        logText().find("Defaults store unavailable, entries kept in memory for this run: [" +
                       storePath.string() + "] " + at.filename().string() + row.reason + "  at "),
        std::string::npos)
        << logText();
    store.setString("key", "value");
    EXPECT_EQ(store.string("key"), "value");

    // The file in the way and the one outside are both as they were, so the store neither
    // tightened, replaced nor wrote through them, even after it took a write into memory.
    EXPECT_EQ(stateOf(at), planted);
    EXPECT_EQ(stateOf(elsewhere), outside);
    EXPECT_FALSE(fs::exists(withSuffix(elsewhere, ".missing")));
  }
}

// The race that the store's checks cannot close alone: the store file is the user's own regular
// file when the store looks at it, and a link to another file of the user's takes its place just
// before SQLite opens it. SQLite, told not to follow links, refuses it; nothing is written
// through the link, and the link is not taken for a damaged store and renamed aside.
TEST_F(SqliteDefaultsStoreTest, ALinkSwappedInBetweenTheChecksAndSqlitesOpenIsRefused) {
  fs::create_directories(storePath.parent_path());
  writeFile(storePath, "");
  const fs::path elsewhere = root / "elsewhere";
  writeFile(elsewhere, "");  // empty: SQLite would take it for a new database and write to it
  ::chmod(elsewhere.c_str(), 0644);
  const FileState outside = stateOf(elsewhere);
  RecordingVfs vfs(/*sharedMemory=*/true);
  vfs.swapInLinkAtOpen(storePath, elsewhere);

  SqliteDefaultsStore store(storePath);
  ASSERT_TRUE(vfs.linkSwappedIn()) << "SQLite never resolved or opened the store's path";
  EXPECT_FALSE(store.isPersistent());
  EXPECT_NE(logText().find("Defaults store unavailable, entries kept in memory for this run: [" +
                           storePath.string() + "] "),
            std::string::npos)
      << logText();
  store.setString("key", "value");
  EXPECT_EQ(store.string("key"), "value");

  EXPECT_EQ(stateOf(elsewhere), outside);
  EXPECT_EQ(fs::symlink_status(storePath).type(), fs::file_type::symlink);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(withSuffix(elsewhere, suffix))) << suffix;
  }
}

// The same race one level up: the store's folder passes the checks that make it private, and a
// link to another folder of the user's takes its place before the store opens it to claim its
// files. No store may be made or used in the folder behind the link.
TEST_F(SqliteDefaultsStoreTest, AFolderSwappedForALinkBeforeTheStoreOpensItIsRefused) {
  const fs::path folder = storePath.parent_path();
  fs::create_directories(folder);
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  std::optional<SqliteDefaultsStore> store;
  {
    const fakes::LinkSwappedInAtOpen swap(folder.string(), elsewhere);
    store.emplace(storePath);
    ASSERT_TRUE(swap.swapped()) << "the store never opened its folder by its path";
  }
  EXPECT_FALSE(store->isPersistent());
  EXPECT_NE(logText().find("Defaults store unavailable, entries kept in memory for this run: [" +
                           storePath.string() + "] " + folder.string() + ": "),
            std::string::npos)
      << logText();
  store->setString("key", "value");
  EXPECT_EQ(store->string("key"), "value");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// Links above the store's own folder are the user's choice (a home moved to another disk) and
// are followed: only the files themselves must not be links.
TEST_F(SqliteDefaultsStoreTest, UsesAFileInAHomeBehindASymbolicLink) {
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", root / "linked-state");
  ::setenv("XDG_STATE_HOME", (root / "linked-state").c_str(), 1);
  // Asked for again because storePath was worked out in SetUp from the earlier value of the
  // variable.
  const fs::path linked = defaultsStorePath();
  ASSERT_TRUE(linked.string().starts_with((root / "linked-state").string()));
  {
    SqliteDefaultsStore store(linked);
    EXPECT_TRUE(store.isPersistent()) << logText();
    store.setString("key", "value");
  }
  SqliteDefaultsStore reopened(linked);
  EXPECT_EQ(reopened.string("key"), "value");
  // lexically_relative works on the text of the path alone, so it gives the part below the linked
  // folder. The same part below the real folder must be a regular file, which proves that the link
  // was followed and not replaced.
  EXPECT_TRUE(fs::is_regular_file(
      fs::symlink_status(root / "elsewhere" / linked.lexically_relative(root / "linked-state"))));
}

// Restores the process's umask at the end of a scope.
class UmaskOfTheScope {
 public:
  explicit UmaskOfTheScope(mode_t mask) : saved(::umask(mask)) {}
  UmaskOfTheScope(const UmaskOfTheScope&) = delete;
  UmaskOfTheScope& operator=(const UmaskOfTheScope&) = delete;
  ~UmaskOfTheScope() { ::umask(saved); }

 private:
  mode_t saved;
};

TEST_F(SqliteDefaultsStoreTest, KeepsTheStoreAndItsJournalsPrivateUnderAnyUmask) {
  const struct {
    const char* name;
    void (*before)(const fs::path& store);
  } rows[] = {
      {"made by the store", [](const fs::path&) {}},
      {"left readable to all by another program",
       [](const fs::path& store) {
         fs::create_directories(store.parent_path());
         RawDatabase raw(store);
         raw.exec("PRAGMA journal_mode=WAL");
         raw.exec("CREATE TABLE defaults(key TEXT PRIMARY KEY NOT NULL, value)");
         raw.exec("INSERT INTO defaults(key, value) VALUES ('old', '1')");
         // Without this the -wal and -shm files would vanish on close. Kept, they are there when
         // the store opens, so it has to tighten existing files and not just create new ones with
         // the right mode.
         raw.keepJournalFilesOnClose();
         ::chmod(store.c_str(), 0666);
       }},
  };
  // With a mask of 0 the system takes no permission away, so the modes found are those that were
  // asked for. It is set before the loop so that the preparing program runs under it too.
  const UmaskOfTheScope anyone(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    row.before(storePath);
    SqliteDefaultsStore store(storePath);
    EXPECT_TRUE(store.isPersistent());
    store.setString("key", "value");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      struct stat status {};
      // Asserted while the store is open, when all three files exist in WAL mode. A file that is
      // not there would leave status at zero and make the mode check meaningless.
      ASSERT_EQ(::lstat(withSuffix(storePath, suffix).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0600u);
      EXPECT_TRUE(S_ISREG(status.st_mode));
    }
  }
}

TEST_F(SqliteDefaultsStoreTest, KeepsEntriesInMemoryWhereNoFileCanBeMade) {
  const struct {
    const char* name;
    void (*block)(const fs::path& store);
  } rows[] = {
      {"a file where the Preferences folder belongs",
       [](const fs::path& store) {
         // Makes only the folder above Preferences, so that a regular file can then take the name
         // Preferences itself.
         fs::create_directories(store.parent_path().parent_path());
         writeFile(store.parent_path(), "in the way");
       }},
      {"a folder where the store file belongs",
       [](const fs::path& store) { fs::create_directories(store); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    row.block(storePath);

    SqliteDefaultsStore store(storePath);
    EXPECT_FALSE(store.isPersistent());
    EXPECT_NE(logText().find("Defaults store unavailable, entries kept in memory for this run: [" +
                             storePath.string() + "] "),
              std::string::npos)
        << logText();

    store.setString("key", "first");
    store.setString("key", "second");
    store.setString("gone", "soon");
    store.removeObject("gone");
    EXPECT_EQ(store.string("key"), "second");
    EXPECT_EQ(store.string("gone"), std::nullopt);
    // Only the entry named key is left: its second value replaced the first, and the other entry
    // was added and removed again. The table in memory thus follows the same rules as the file.
    EXPECT_EQ(store.dictionaryRepresentation().size(), 1u);

    // In the first row the parent is still a regular file, and the second half is not evaluated.
    // In the second row the folder at the store's path must have stayed empty.
    EXPECT_TRUE(fs::is_regular_file(storePath.parent_path()) || fs::is_empty(storePath))
        << "what stood in the way was changed";
  }
}

// The first-column text of every row of the store file as "key=value,...", in key order, read
// through a connection of the test's own.
std::string fileContent(const fs::path& file) {
  // The inner query fixes the order in which group_concat receives the rows, and coalesce turns
  // the NULL of an empty table into an empty string. Two rows give "confirmed=2,kept=1".
  return RawDatabase(file).text(
      "SELECT coalesce(group_concat(key || '=' || value, ','), '') FROM "
      "(SELECT * FROM defaults ORDER BY key)");
}

// A folder below `root` whose path is at least `length` bytes long, in components of 100.
fs::path folderOfLength(const fs::path& root, std::size_t length) {
  fs::path folder = root;
  while (folder.string().size() < length) {
    folder /= std::string(100, 'd');
  }
  return folder;
}

// What fileContent() reads from a copy of `file` under a short path: SQLite's own layer cannot
// open a path of more than 512 bytes.
std::string contentOfACopy(const fs::path& file, const fs::path& copy) {
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  if (fs::exists(withSuffix(file, "-wal"))) {
    fs::copy_file(withSuffix(file, "-wal"), withSuffix(copy, "-wal"),
                  fs::copy_options::overwrite_existing);
  }
  return fileContent(copy);
}

// SQLite's unix layer stops at 512 bytes: a store under a longer path used to live in memory and
// lose its entries at the end of the run.
TEST_F(SqliteDefaultsStoreTest, KeepsItsFileUnderAPathLongerThanSqliteTakes) {
  const struct {
    const char* name;
    const char* variable;
    std::size_t length;
  } rows[] = {
      {"a 600-byte XDG_STATE_HOME", "XDG_STATE_HOME", 600},
      {"a 3,000-byte home", "HOME", 3000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    const fs::path folder = folderOfLength(root, row.length);
    fs::create_directories(folder);
    ::setenv(row.variable, folder.c_str(), 1);
    if (std::string_view(row.variable) == "HOME") {
      ::unsetenv("XDG_STATE_HOME");
    }
    const fs::path longPath = defaultsStorePath();
    ASSERT_GT(longPath.string().size(), row.length);
    {
      SqliteDefaultsStore store(longPath);
      EXPECT_TRUE(store.isPersistent()) << logText();
      store.setString("key", "value");
      store.setString("gone", "soon");
      store.removeObject("gone");
      EXPECT_TRUE(fs::is_regular_file(withSuffix(longPath, "-wal")));
      EXPECT_EQ(fs::status(longPath).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(contentOfACopy(longPath, root / "copy.sqlite3"), "key=value");
    SqliteDefaultsStore reopened(longPath);
    EXPECT_EQ(reopened.string("key"), "value");
    EXPECT_EQ(logText().find("Defaults store unavailable"), std::string::npos) << logText();
  }
}

// A store that cannot be opened at launch is tried again: once the file can be used, it takes
// every entry written meanwhile, removals included, and serves from then on.
TEST_F(SqliteDefaultsStoreTest, OpensTheFileOnceItCanBeUsedWithTheEntriesKeptMeanwhile) {
  fs::create_directories(storePath.parent_path().parent_path());
  writeFile(storePath.parent_path(), "in the way");
  SqliteDefaultsStore store(storePath);
  ASSERT_FALSE(store.isPersistent());
  store.setString("kept", "1");
  store.setString("gone", "2");
  store.removeObject("gone");
  store.setString("replaced", "old");
  store.setString("replaced", "new");

  fs::remove(storePath.parent_path());
  ASSERT_TRUE(eventually([&] { return store.isPersistent(); })) << logText();

  EXPECT_EQ(fileContent(storePath), "kept=1,replaced=new");
  store.setString("later", "3");
  EXPECT_EQ(fileContent(storePath), "kept=1,later=3,replaced=new");
  EXPECT_EQ(asMap(store.dictionaryRepresentation()),
            (std::map<std::string, std::optional<std::string>>{
                {"kept", "1"}, {"later", "3"}, {"replaced", "new"}}));
  const std::string log = logText();
  EXPECT_NE(log.find("Defaults store opened, entries kept in memory written: [" +
                     storePath.string() + "] 3"),
            std::string::npos)
      << log;
  // Tried about once a second, said once.
  std::size_t unavailable = 0;
  for (std::size_t at = log.find("Defaults store unavailable"); at != std::string::npos;
       at = log.find("Defaults store unavailable", at + 1)) {
    ++unavailable;
  }
  EXPECT_EQ(unavailable, 1u) << log;
}

// A full disk after the store was opened: the first refused write moves the entries into memory,
// where every write takes effect; the file keeps what it had until it has space again, and then
// takes every entry it missed, removals included, at the next write or, without one, by itself.
TEST_F(SqliteDefaultsStoreTest, KeepsEveryWriteWhenTheFileRefusesWrites) {
  using Map = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* name;
    void (*refusedWrite)(SqliteDefaultsStore& store);
    Map inMemory;
  } writes[] = {
      {"a new entry", [](SqliteDefaultsStore& store) { store.setString("new", "3"); },
       Map{{"kept", "1"}, {"confirmed", "2"}, {"new", "3"}}},
      {"a removal", [](SqliteDefaultsStore& store) { store.removeObject("confirmed"); },
       Map{{"kept", "1"}}},
  };
  // Each kind of refused write runs once with a later write to trigger the write-back and once
  // with none, where the store's own thread has to do it.
  for (const bool laterWrite : {true, false}) {
    for (const auto& row : writes) {
      SCOPED_TRACE(std::string(row.name) +
                   (laterWrite ? ", then a write with space" : ", then space alone"));
      fs::remove_all(root);
      RecordingVfs vfs(/*sharedMemory=*/true);
      Map expected = row.inMemory;
      {
        SqliteDefaultsStore store(storePath);
        // Both entries are committed before the disk fills, so they are what the file must go on
        // holding during the refusal.
        store.setString("kept", "1");
        store.setString("confirmed", "2");

        vfs.refuseWrites(true);
        row.refusedWrite(store);
        // Even a refused removal switches the store to memory; otherwise the removed entry would
        // be read from the file again.
        EXPECT_FALSE(store.isPersistent());
        EXPECT_NE(logText().find("Defaults store refused a write, entries kept in memory for this "
                                 "run: [" +
                                 storePath.string() + "] database or disk is full  at " +
                                 "SqliteDefaultsStore(file:)("),
                  std::string::npos)
            << logText();
        EXPECT_EQ(asMap(store.dictionaryRepresentation()), row.inMemory);
        // Read through the stock VFS, which the refusal does not touch. The file must show exactly
        // the two entries from before, with no half-applied write.
        EXPECT_EQ(fileContent(storePath), "confirmed=2,kept=1");

        // Later writes, refused by the file as well.
        store.setString("later", "4");
        // The file still holds this entry, so the removal has to be remembered as pending. Copying
        // the table in memory over the file row by row would miss it, and the entry would come
        // back at the next start.
        store.removeObject("kept");
        EXPECT_EQ(store.string("later"), "4");
        EXPECT_EQ(store.string("kept"), std::nullopt);
        expected.erase("kept");
        expected["later"] = "4";
        EXPECT_EQ(fileContent(storePath), "confirmed=2,kept=1");

        vfs.refuseWrites(false);
        if (laterWrite) {
          store.setString("after", "5");
          expected["after"] = "5";
          // Demanded at once and not polled for: the write that finds space must bring the file up
          // to date before it returns.
          EXPECT_TRUE(store.isPersistent()) << "the write with space did not write back";
        } else {
          EXPECT_TRUE(eventually([&] { return store.isPersistent(); }))
              << "the pending entries were never written back";
        }
        EXPECT_EQ(asMap(store.dictionaryRepresentation()), expected);
        EXPECT_NE(logText().find("Defaults store takes writes again, pending entries written: [" +
                                 storePath.string() + "] "),
                  std::string::npos)
            << logText();

        // The file serves again: what another program writes is seen.
        RawDatabase(storePath).exec("INSERT INTO defaults(key, value) VALUES ('elsewhere', '6')");
        // The key was put into the file alone, so the store can see it only if it reads the file
        // again. A store still answering from its copy in memory would give nullopt.
        EXPECT_EQ(store.string("elsewhere"), "6");
        expected["elsewhere"] = "6";
      }
      SqliteDefaultsStore reopened(storePath);
      EXPECT_TRUE(reopened.isPersistent());
      EXPECT_EQ(asMap(reopened.dictionaryRepresentation()), expected);
    }
  }
}

// Another process holds the store's write lock, as an sqlite3 shell or a backup tool does with
// BEGIN IMMEDIATE: each call waits only briefly, the entries are kept in memory meanwhile, and
// every one of them, removals included, reaches the file once the lock is gone.
class HeldLockTest : public SqliteDefaultsStoreTest {
 protected:
  // Runs `call`, failing the test if it blocks for seconds; a generous bound for a hang, well
  // short of the waits that would leave the agent's callers without an answer.
  template <typename Call>
  void withoutLongBlock(Call call) {
    // The steady clock is used so that a change of the system time during the call cannot distort
    // the length measured.
    const auto start = std::chrono::steady_clock::now();
    call();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
        << "the call blocked on another process's lock";
  }
};

TEST_F(HeldLockTest, KeepsWritesInMemoryAndWritesThemBackOnceTheLockIsGone) {
  using Map = std::map<std::string, std::optional<std::string>>;
  const std::string leaving = "終了時の打刻_20240115173000";
  const struct {
    const char* name;
    bool removal;     // else a new end-of-work entry
    bool laterWrite;  // after the lock ends; else the store writes back by itself
  } rows[] = {
      {"a new entry, then a later write", false, true},
      {"a new entry, then nothing", false, false},
      {"a removal, then a later write", true, true},
      {"a removal, then nothing", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    Map expected{{"planted", "1"}};
    {
      SqliteDefaultsStore store(storePath);
      store.setString("planted", "1");
      if (row.removal) {
        store.setString(leaving, "20240115173000");
      }
      {
        RawDatabase other(storePath);
        // Takes the write lock and changes nothing. Readers are not shut out in WAL mode, so the
        // store can still copy the file's entries into memory.
        other.exec("BEGIN IMMEDIATE");
        withoutLongBlock([&] {
          if (row.removal) {
            store.removeObject(leaving);
          } else {
            store.setString(leaving, "20240115173000");
          }
        });
        // In the removal rows the key is left out of expected, which was begun without it, so the
        // store must already answer as if the entry were gone.
        if (!row.removal) {
          expected[leaving] = "20240115173000";
        }
        EXPECT_EQ(store.string(leaving), expected.count(leaving) != 0
                                             ? std::optional<std::string>("20240115173000")
                                             : std::nullopt);
        // A snapshot is timed as well as the writes, since reading must not wait for the lock
        // either.
        withoutLongBlock([&] { EXPECT_EQ(asMap(store.dictionaryRepresentation()), expected); });
        EXPECT_FALSE(store.isPersistent());
        // Writes meanwhile keep their order, and the lock still holds.
        withoutLongBlock([&] { store.setString("meanwhile", "2"); });
        expected["meanwhile"] = "2";
        EXPECT_EQ(store.string("meanwhile"), "2");
        // Lets go of the lock. Until here the file could not have taken any of the pending
        // entries.
        other.exec("COMMIT");
      }
      if (row.laterWrite) {
        store.setString("after", "3");
        expected["after"] = "3";
        EXPECT_TRUE(store.isPersistent()) << "the later write did not write back";
      } else {
        EXPECT_TRUE(eventually([&] { return store.isPersistent(); }))
            << "the pending entries were never written back";
      }
      std::string content;
      // Built in the order of std::map, which compares bytes, as SQLite's default collation does,
      // so the text matches fileContent(). The first row gives after=3, meanwhile=2, planted=1 and
      // then the end-of-work entry, joined by commas.
      for (const auto& [key, value] : expected) {
        content += (content.empty() ? "" : ",") + key + "=" + value.value_or("");
      }
      EXPECT_EQ(fileContent(storePath), content);
      const std::string log = logText();
      // A lock held elsewhere has a message of its own, with the reason "database is locked". The
      // check after it makes sure that it was not also logged as a refused write.
      EXPECT_NE(log.find("Defaults store busy, entries kept in memory until it takes them: [" +
                         storePath.string() + "] database is locked  at "),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("refused a write"), std::string::npos) << log;
    }
    SqliteDefaultsStore reopened(storePath);
    EXPECT_EQ(asMap(reopened.dictionaryRepresentation()), expected);
  }
}

// The lock is never let go during the run: the store answers from memory all along and closes
// without a long wait.
TEST_F(HeldLockTest, ALockHeldPastTheRunCostsNoLongWait) {
  // Held in an optional and built in place, so that the test can destroy it at a chosen moment and
  // time the destructor.
  std::optional<SqliteDefaultsStore> store(std::in_place, storePath);
  RawDatabase other(storePath);
  other.exec("BEGIN IMMEDIATE");
  for (int write = 0; write < 5; ++write) {
    withoutLongBlock([&] { store->setString("key" + std::to_string(write), "value"); });
  }
  EXPECT_EQ(store->dictionaryRepresentation().size(), 5u);
  // The destructor has to finish while the lock is still held, with five entries pending, so it
  // may neither wait for the lock nor for its own thread's next turn of retrying.
  withoutLongBlock([&] { store.reset(); });
  other.exec("ROLLBACK");
}

// Several threads write, read, remove and snapshot at once, each on keys of its own plus one key
// they all write. Each thread must see its own writes at once, in reads and in snapshots, and the
// store must end holding exactly what was last written: each thread's own keys as it left them,
// and under the shared key the last value one of the threads wrote.
void runConcurrently(SqliteDefaultsStore& store, int operationsPerThread) {
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 12;
  // One slot for each thread, made before any of them starts. The vectors are not resized later,
  // so each thread writes to its own slot without a lock, and the slots are read after the join.
  std::vector<std::map<std::string, std::optional<std::string>>> expected(kThreads);
  std::vector<std::optional<std::string>> lastShared(kThreads);
  std::vector<std::string> problems(kThreads);
  // Lets the threads go together, so that the first ones are not done before the last has started.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      auto& mine = expected[thread];
      auto& problem = problems[thread];
      const auto complain = [&](const std::string& text) {
        // Keeps the first complaint of a thread, the one closest to the cause, and drops what
        // follows from it.
        if (problem.empty()) {
          problem = text;
        }
      };
      start.arrive_and_wait();
      for (int operation = 0; operation < operationsPerThread; ++operation) {
        // 7 and 12 have no common factor, so the products walk through all twelve keys before
        // repeating: 0, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10, 5.
        const std::string key = "thread" + std::to_string(thread) + "-key" +
                                std::to_string((operation * 7) % kKeysPerThread);
        const std::string value = "t" + std::to_string(thread) + "-v" + std::to_string(operation);
        // Of five operations in a row two write, one removes, one writes the shared key and one
        // takes a snapshot. 5 and 12 have no common factor either, so within 60 operations each
        // key meets each kind.
        switch (operation % 5) {
          case 0:
          case 1:
            store.setString(key, value);
            mine[key] = value;
            if (store.string(key) != value) {
              complain("own write not read back: " + key);
            }
            break;
          case 2:
            store.removeObject(key);
            // Recorded as nullopt and not erased, so that the snapshot check goes on looking for
            // keys that ought to be gone.
            mine[key] = std::nullopt;
            if (store.string(key)) {
              complain("own removal not seen: " + key);
            }
            break;
          case 3:
            store.setString("shared", value);
            lastShared[thread] = value;
            break;
          default:
            std::set<std::string> seen;
            std::map<std::string, std::optional<std::string>> ownListed;
            for (const DefaultsEntry& entry : store.dictionaryRepresentation()) {
              if (!seen.insert(entry.key).second) {
                complain("listed twice: " + entry.key);
              }
              // Relies on a store that holds only what these threads wrote, since their values all
              // begin with t, as in t2-v17. An entry that was there before would be reported as
              // foreign.
              if (!entry.text || !entry.text->starts_with("t")) {
                complain("foreign value under " + entry.key);
              }
              if (entry.key.starts_with("thread" + std::to_string(thread) + "-")) {
                ownListed[entry.key] = entry.text;
              }
            }
            for (const auto& [ownKey, ownValue] : mine) {
              const auto listed = ownListed.find(ownKey);
              // A key that is not listed counts as nullopt, which equals the mark of a removal.
              // One comparison thus covers a lost write, an old value and a removed key that came
              // back.
              if ((listed == ownListed.end() ? std::nullopt : listed->second) != ownValue) {
                complain("snapshot disagrees on " + ownKey);
              }
            }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(problems[thread], "") << "thread " << thread;
  }

  std::map<std::string, std::optional<std::string>> final;
  for (const auto& mine : expected) {
    for (const auto& [key, value] : mine) {
      // Removed keys are dropped here, because the store does not list them.
      if (value) {
        final[key] = value;
      }
    }
  }
  auto actual = asMap(store.dictionaryRepresentation());
  // Every thread writes this key at its operation 3, so it exists after any run of four operations
  // or more.
  ASSERT_TRUE(actual.contains("shared"));
  // Which thread came last is open, but the write that came last of all was also the last of its
  // own thread. The value must therefore be one of the four remembered.
  EXPECT_TRUE(std::find(lastShared.begin(), lastShared.end(), actual["shared"]) != lastShared.end())
      << "not the last value a thread wrote: " << actual["shared"].value_or("<none>");
  actual.erase("shared");
  EXPECT_EQ(actual, final);
}

TEST_F(SqliteDefaultsStoreTest, ConcurrentCallsLeaveWhatWasLastWritten) {
  std::map<std::string, std::optional<std::string>> before;
  {
    SqliteDefaultsStore store(storePath);
    ASSERT_TRUE(store.isPersistent());
    runConcurrently(store, 600);
    // Taken while the store is open and compared with a new store below, so that closing and
    // reopening may neither lose nor revive an entry.
    before = asMap(store.dictionaryRepresentation());
  }
  SqliteDefaultsStore reopened(storePath);
  EXPECT_EQ(asMap(reopened.dictionaryRepresentation()), before);
}

TEST_F(SqliteDefaultsStoreTest, ConcurrentCallsOnTheStoreInMemory) {
  fs::create_directories(storePath.parent_path().parent_path());
  // A file in place of the Preferences folder keeps the store in memory from the start, so the
  // threads work on the table in memory and no move takes place.
  writeFile(storePath.parent_path(), "in the way");
  SqliteDefaultsStore store(storePath);
  ASSERT_FALSE(store.isPersistent());
  runConcurrently(store, 1500);
}

// The file becomes usable while four threads use the store in memory: the store's thread hands
// the calls over to the file between two of them, and the file ends holding what they left.
TEST_F(SqliteDefaultsStoreTest, ConcurrentCallsWhileTheFileOpensLater) {
  fs::create_directories(storePath.parent_path().parent_path());
  writeFile(storePath.parent_path(), "in the way");
  std::map<std::string, std::optional<std::string>> before;
  {
    SqliteDefaultsStore store(storePath);
    ASSERT_FALSE(store.isPersistent());
    fs::remove(storePath.parent_path());
    // Rounds until the file serves: the last of them runs across the hand-over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!store.isPersistent() && std::chrono::steady_clock::now() < deadline) {
      runConcurrently(store, 300);
    }
    ASSERT_TRUE(store.isPersistent()) << logText();
    runConcurrently(store, 300);
    before = asMap(store.dictionaryRepresentation());
  }
  SqliteDefaultsStore reopened(storePath);
  EXPECT_EQ(asMap(reopened.dictionaryRepresentation()), before);
}

// The file starts refusing writes while four threads use the store: the move into memory loses
// nothing that any of them wrote.
TEST_F(SqliteDefaultsStoreTest, ConcurrentCallsWhileTheFileStartsRefusingWrites) {
  RecordingVfs vfs(/*sharedMemory=*/true);
  SqliteDefaultsStore store(storePath);
  ASSERT_TRUE(store.isPersistent());
  std::atomic<bool> finished = false;
  std::thread refuser([&] {
    // Waits for 8 entries so that the refusal strikes in the middle of the work. The finished flag
    // ends the loop if that size is never seen, and without it the join below could hang.
    while (!finished && asMap(store.dictionaryRepresentation()).size() < 8) {
      std::this_thread::yield();
    }
    vfs.refuseWrites(true);
  });
  runConcurrently(store, 600);
  finished = true;
  refuser.join();
  // Writes are still refused at the end, so the store must still be in memory. It also shows that
  // the refusal really struck during the run.
  EXPECT_FALSE(store.isPersistent());
}

// Another connection holds the write lock as four threads start and lets it go once the store
// has moved its entries into memory: the write-back, from the writers and from the store's own
// thread, loses nothing that any of them wrote, and the file ends holding what they left.
TEST_F(SqliteDefaultsStoreTest, ConcurrentCallsWhileAnotherConnectionHoldsTheLockForAWhile) {
  std::map<std::string, std::optional<std::string>> before;
  {
    SqliteDefaultsStore store(storePath);
    // Opened after the store, as the store's checks of its files would otherwise drop the locks
    // that this process holds on them.
    RawDatabase other(storePath);
    other.exec("BEGIN IMMEDIATE");
    std::atomic<bool> finished = false;
    std::thread releaser([&] {
      // The lock is let go only once the store has moved to memory, so the switch there and the
      // way back both happen under load. The finished flag ends the wait should the store never
      // move.
      while (!finished && store.isPersistent()) {
        std::this_thread::yield();
      }
      other.exec("COMMIT");
    });
    runConcurrently(store, 600);
    finished = true;
    releaser.join();
    // The last pending entries may still be on their way, with no further write to push them, so
    // the store's own thread is given time. Only then is the snapshot one that the file must
    // match.
    EXPECT_TRUE(eventually([&] { return store.isPersistent(); }));
    before = asMap(store.dictionaryRepresentation());
  }
  SqliteDefaultsStore reopened(storePath);
  EXPECT_EQ(asMap(reopened.dictionaryRepresentation()), before);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
