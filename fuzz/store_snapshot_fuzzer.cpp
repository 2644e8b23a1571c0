// Fuzzes the store snapshot handling with odd keys and values of every kind: the SQLite store
// returns exactly what was stored and lists every entry once, the way it reads it; printUnsent()
// lists exactly the entries whose key holds a raw value and whose value is text; retryUnsent()
// resends every such entry, text or not, with the stamp time getUnsent reads for it, and a
// confirmed resend removes exactly its own entry.
//
// Input: a flags byte (bit 0: the delegate works on the SQLite store instead of the in-memory
// fake), then records, one a line: a kind, a key and, after a tab, a value. Kinds: "t" text
// through the store, "T" text written by another connection, "i" an integer, "r" a real, "b" a
// blob, "z" NULL (these four by another connection), "k" text under a key that is a blob, as
// another program could write it, "d" removes the key; any other kind is skipped. In keys and
// values "\n", "\t", "\0", "\\" and "\xHH" stand for the byte; every other byte stands for itself,
// invalid UTF-8 included.
#include <sqlite3.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/url_text.h"
#include "fuzz/fuzz_support.h"
#include "platform/linux/store/sqlite_defaults_store.h"
#include "shell/app_delegate.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp::fuzz {

namespace {

using Contents = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kArrivalRaw = "開始時の打刻";
constexpr std::string_view kLeavingRaw = "終了時の打刻";
constexpr std::string_view kSerialNumber = "C02FUZZ001";
// The walk logs a listing of the store for every resend, so its cost grows as the square of the
// entries; a few are enough to reach every path.
constexpr std::size_t kMostRecords = 8;

struct Record {
  char kind;
  std::string key;
  std::string value;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n':
        bytes += '\n';
        break;
      case 't':
        bytes += '\t';
        break;
      case '0':
        bytes += '\0';
        break;
      case 'x':
        if (i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
          bytes += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
          i += 2;
        } else {
          bytes += "\\x";
        }
        break;
      default:
        bytes += next;  // "\\" and anything unknown: the byte after the backslash
    }
  }
  return bytes;
}

std::vector<Record> readRecords(std::string_view input) {
  std::vector<Record> records;
  while (!input.empty() && records.size() < kMostRecords) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (line.empty()) {
      continue;
    }
    const std::string_view rest = line.substr(1);
    const std::size_t tab = rest.find('\t');
    records.push_back(
        {line[0], unescape(rest.substr(0, tab)),
         tab == std::string_view::npos ? std::string() : unescape(rest.substr(tab + 1))});
  }
  return records;
}

bool holdsRawValue(std::string_view key) {
  return key.find(kArrivalRaw) != std::string_view::npos ||
         key.find(kLeavingRaw) != std::string_view::npos;
}

// The store under test, on a file in a folder of its own, with a second connection that writes
// behind its back; both live for the whole run and the table is emptied before every input.
struct SqliteHarness {
  SqliteHarness() {
    sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(raw, 5000);
  }
  ~SqliteHarness() { sqlite3_close(raw); }
  SqliteHarness(const SqliteHarness&) = delete;
  SqliteHarness& operator=(const SqliteHarness&) = delete;

  void exec(const char* sql) {
    if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail("the second connection cannot write", {{"sql", sql}, {"error", sqlite3_errmsg(raw)}});
    }
  }

  // Upserts `key` with a value bound by `bind`, as another program sharing the file would.
  template <typename Bind>
  void upsert(const std::string& key, Bind bind, bool blobKey = false) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO defaults(key, value) VALUES(?1, ?2) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       -1, &statement, nullptr);
    if (blobKey) {
      sqlite3_bind_blob64(statement, 1, key.empty() ? "" : key.data(), key.size(),
                          SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text64(statement, 1, key.data(), key.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    bind(statement);
    const int result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) {
      fail("the second connection cannot write", {{"key", key}, {"error", sqlite3_errmsg(raw)}});
    }
  }

  fakes::TemporaryFolder folder;
  std::filesystem::path file = folder.path() / "kelvoran-timestamp.sqlite3";
  SqliteDefaultsStore store{file};
  sqlite3* raw = nullptr;
};

struct Harness {
  fakes::LogCapture logs;
  SqliteHarness sqlite;
};

Harness& harness() {
  static Harness instance;
  return instance;
}

// What the stores must hold: the in-memory fake exactly `text`, the SQLite store `text` and
// whatever of `blobKeys` it shows.
struct Model {
  Contents text;
  Contents blobKeys;
};

// Applies the records to both stores and to the model.
Model apply(const std::vector<Record>& records, SqliteHarness& sqlite,
            fakes::InMemoryDefaultsStore& fake) {
  Model result;
  Contents& model = result.text;
  for (const Record& record : records) {
    const std::string& key = record.key;
    const std::string& value = record.value;
    switch (record.kind) {
      case 't':
        sqlite.store.setString(key, value);
        fake.setString(key, value);
        model[key] = value;
        break;
      case 'T':
        sqlite.upsert(key, [&](sqlite3_stmt* s) {
          sqlite3_bind_text64(s, 2, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        });
        fake.setString(key, value);
        model[key] = value;
        break;
      case 'i':
      case 'r':
      case 'b':
      case 'z':
        sqlite.upsert(key, [&](sqlite3_stmt* s) {
          if (record.kind == 'i') {
            long long number = 0;
            std::from_chars(value.data(), value.data() + value.size(), number);
            sqlite3_bind_int64(s, 2, number);
          } else if (record.kind == 'r') {
            double number = 0;
            std::from_chars(value.data(), value.data() + value.size(), number);
            sqlite3_bind_double(s, 2, number);
          } else if (record.kind == 'b') {
            // Never a null pointer: SQLite would bind NULL instead of an empty blob.
            sqlite3_bind_blob64(s, 2, value.empty() ? "" : value.data(), value.size(),
                                SQLITE_TRANSIENT);
          } else {
            sqlite3_bind_null(s, 2);
          }
        });
        fake.setNonText(key);
        model[key] = std::nullopt;
        break;
      case 'k':
        sqlite.upsert(
            key,
            [&](sqlite3_stmt* s) {
              sqlite3_bind_text64(s, 2, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            },
            /*blobKey=*/true);
        result.blobKeys[key] = value;
        break;
      case 'd':
        sqlite.store.removeObject(key);
        fake.removeObject(key);
        model.erase(key);
        break;
      default:
        break;
    }
  }
  return result;
}

// A snapshot as a map, failing on a key listed twice.
Contents asContents(const std::vector<DefaultsEntry>& entries, std::string_view which) {
  Contents contents;
  for (const DefaultsEntry& entry : entries) {
    if (!contents.emplace(entry.key, entry.text).second) {
      fail("a snapshot lists a key twice", {{"store", which}, {"key", entry.key}});
    }
  }
  return contents;
}

std::string shownContents(const Contents& contents) {
  std::string shown;
  for (const auto& [key, value] : contents) {
    shown += "[" + key + "]=" + value.value_or("(not text)") + " ";
  }
  return shown;
}

void checkSqliteStore(SqliteDefaultsStore& store, const Model& stored) {
  const Contents& model = stored.text;
  for (const auto& [key, value] : model) {
    const std::optional<std::string> read = store.string(key);
    if (read != value) {
      fail("the SQLite store does not return what was stored",
           {{"key", key},
            {"stored", value.value_or("(not text)")},
            {"read", read.value_or("(none)")}});
    }
    // A key that differs only after a NUL, or by a byte more, is another key.
    for (const std::string& other : {key + '\0', key + '\x01'}) {
      if (model.count(other) == 0 && store.string(other).has_value()) {
        fail("the SQLite store finds text under a key never stored", {{"key", other}});
      }
    }
  }
  // Every entry listed is one that was stored, and reads back as listed: a caller that walks the
  // snapshot finds and removes each entry under the key it was given.
  const Contents listed = asContents(store.dictionaryRepresentation(), "SQLite");
  for (const auto& [key, value] : listed) {
    const bool known = model.count(key) > 0 || stored.blobKeys.count(key) > 0;
    const std::optional<std::string> read = store.string(key);
    if (!known || read != value) {
      fail("the SQLite store lists an entry that does not read back as listed",
           {{"key", key},
            {"listed", value.value_or("(not text)")},
            {"read", read.value_or("(none)")},
            {"stored", shownContents(model)},
            {"stored under blob keys", shownContents(stored.blobKeys)}});
    }
  }
  for (const auto& [key, value] : model) {
    const auto found = listed.find(key);
    if (found == listed.end() || found->second != value) {
      fail("the SQLite store's snapshot misses what was stored",
           {{"key", key}, {"stored", shownContents(model)}, {"listed", shownContents(listed)}});
    }
  }
}

Platform platformWithStore(fakes::FakePlatform& fakes, DefaultsStore& store) {
  // Nobody listens: a recording would grow over the run's inputs.
  static StampEvents noListeners;
  const Platform p = fakes.platform(noListeners);
  return Platform{
      .application = p.application,
      .mainQueue = p.mainQueue,
      .timers = p.timers,
      .statusBar = p.statusBar,
      .alerts = p.alerts,
      .urlOpener = p.urlOpener,
      .loginItem = p.loginItem,
      .serialNumberSource = p.serialNumberSource,
      .bundleInfo = p.bundleInfo,
      .systemInfo = p.systemInfo,
      .settings = p.settings,
      .standardOutput = p.standardOutput,
      .clock = p.clock,
      .defaults = store,
      .session = p.session,
      .stampEvents = p.stampEvents,
      .sleeper = p.sleeper,
      .notificationCenter = p.notificationCenter,
      .workspace = p.workspace,
      .lateStart = p.lateStart,
  };
}

// printUnsent() and retryUnsent() of a delegate over `store`, then a confirmation of every resend.
void checkDelegate(fakes::FakePlatform& fakes, DefaultsStore& store) {
  AppDelegate delegate(platformWithStore(fakes, store));
  fakes::LogCapture& logs = harness().logs;
  const std::vector<DefaultsEntry> snapshot = store.dictionaryRepresentation();
  const Contents before = asContents(snapshot, "walked");

  logs.clear();
  delegate.printUnsent();
  std::vector<ExpectedLine> listing;
  for (const DefaultsEntry& entry : snapshot) {
    if (holdsRawValue(entry.key) && entry.text.has_value()) {
      listing.push_back({"printUnsent： " + entry.key + " / " + *entry.text, "printUnsent()"});
    }
  }
  const std::string printed = loggedBytes(logs.logFolder());
  if (!isExactly(printed, listing)) {
    fail("printUnsent() lists other entries than the unsent ones with text", {{"log", printed}});
  }

  delegate.seirialNumber = std::string(kSerialNumber);
  logs.clear();
  delegate.retryUnsent();
  const std::string walked = loggedBytes(logs.logFolder());

  std::vector<ExpectedLine> walkLines;
  std::vector<std::string> expectedUrls;
  std::set<std::string> resent;
  bool anyTextNamesTheWalk = false;
  for (const DefaultsEntry& entry : snapshot) {
    anyTextNamesTheWalk = anyTextNamesTheWalk ||
                          entry.key.find("retryUnsent") != std::string::npos ||
                          entry.text.value_or("").find("retryUnsent") != std::string::npos;
    if (holdsRawValue(entry.key) && entry.text.has_value()) {
      walkLines.push_back({"retryUnsent： " + entry.key + " / " + *entry.text, "retryUnsent()"});
    }
    const struct {
      std::string_view raw;
      const char* line;
      const char* path;
    } kinds[] = {{kArrivalRaw, "retryUnsent -> arrive called", "stamp/arrival?tim="},
                 {kLeavingRaw, "retryUnsent -> leave called", "stamp/leaving?tim="}};
    for (const auto& kind : kinds) {
      if (entry.key.find(kind.raw) == std::string::npos) {
        continue;
      }
      walkLines.push_back({kind.line, "retryUnsent()"});
      // The store is unchanged until the answers come, so getUnsent reads what the walk read.
      const std::string url = delegate.serviceBaseURL() + kind.path + delegate.getUnsent(entry.key);
      if (isWellFormedUrl(url)) {
        expectedUrls.push_back(url);
        resent.insert(entry.key);
      }
    }
  }
  if (!holdsInOrder(walked, walkLines)) {
    fail("retryUnsent() does not log its walk over the snapshot", {{"log", walked}});
  }
  if (!anyTextNamesTheWalk && occurrences(walked, "  at retryUnsent()(") != walkLines.size()) {
    fail("retryUnsent() logs lines of its own for other entries", {{"log", walked}});
  }

  if (fakes.session.requestCount() != expectedUrls.size()) {
    fail("retryUnsent() does not resend exactly the unsent entries",
         {{"expected", std::to_string(expectedUrls.size())},
          {"sent", std::to_string(fakes.session.requestCount())},
          {"log", walked}});
  }
  for (std::size_t i = 0; i < expectedUrls.size(); ++i) {
    const UrlRequest request = fakes.session.request(i);
    const bool serialOnce = request.headerFields.size() == 1 &&
                            request.headerFields[0].first == "X-OSX-NUMBER" &&
                            request.headerFields[0].second == kSerialNumber;
    if (request.url != expectedUrls[i] || request.httpMethod != "POST" || !serialOnce) {
      fail("a resend is not the request for its entry",
           {{"expected", expectedUrls[i]}, {"sent", request.url}, {"method", request.httpMethod}});
    }
  }

  // Confirmed resends remove their entries and nothing else; none starts another walk.
  fakes.session.answerAllWithStatus(200);
  fakes.mainQueue.drain();
  if (fakes.session.requestCount() != expectedUrls.size()) {
    fail("a confirmed resend sent more", {{"sent", std::to_string(fakes.session.requestCount())}});
  }
  Contents expected = before;
  for (const std::string& key : resent) {
    expected.erase(key);
  }
  const Contents after = asContents(store.dictionaryRepresentation(), "walked");
  if (after != expected) {
    fail("confirmed resends did not remove exactly their entries",
         {{"expected", shownContents(expected)}, {"left", shownContents(after)}});
  }
}

}  // namespace

}  // namespace KELVORAN_Timestamp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace KELVORAN_Timestamp::fuzz;
  if (size == 0) {
    return 0;
  }
  const bool walkTheSqliteStore = (data[0] & 1u) != 0;
  const std::vector<Record> records =
      readRecords(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  Harness& h = harness();
  useTimeZone(1);  // Asia/Tokyo; the conversion's zones are get_unsent_fuzzer's
  h.sqlite.exec("DELETE FROM defaults");
  auto fakes = std::make_unique<KELVORAN_Timestamp::fakes::FakePlatform>();
  checkSqliteStore(h.sqlite.store, apply(records, h.sqlite, fakes->defaults));

  if (walkTheSqliteStore) {
    checkDelegate(*fakes, h.sqlite.store);
  } else {
    checkDelegate(*fakes, fakes->defaults);
  }
  return 0;
}
