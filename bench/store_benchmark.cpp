// The user's defaults store on a real SQLite file, at 10, 1,000 and 10,000 entries. Every write
// is committed with synchronous=FULL before it returns, so a write costs at least one fsync of the
// file system under the store: these benchmarks report real (wall-clock) time, and the _tmpfs
// variants show what is left of a write when the fsync costs nothing.
#include <sys/vfs.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/date_format.h"
#include "common/stamp.h"
#include "platform/linux/store/sqlite_defaults_store.h"
#include "rules/unsent_key.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

constexpr long kTmpfsMagic = 0x01021994;
constexpr std::int64_t kFreshKeys = 16;
// 2024-01-01 00:00:00 UTC; entry i is stamped i seconds later.
constexpr std::int64_t kFirstStampSeconds = 1704067200;

// Where the store file of one run lives: the temporary folder ($TMPDIR or /tmp), or a tmpfs.
enum class Medium { temporaryFolder, tmpfs };

struct Entry {
  std::string key;
  std::string value;
};

// The `index`-th end-of-work entry, as setUnsent(stamp:) would have written it.
Entry entryAt(std::int64_t index) {
  const std::string stampTime =
      formatDate(Date(std::chrono::seconds(kFirstStampSeconds + index)), "yyyyMMddHHmmss");
  return {unsentKey(Stamp::leaving, stampTime), stampTime};
}

std::vector<Entry> entries(std::int64_t first, std::int64_t count) {
  std::vector<Entry> made;
  made.reserve(static_cast<std::size_t>(count));
  for (std::int64_t index = first; index < first + count; ++index) {
    made.push_back(entryAt(index));
  }
  return made;
}

std::unique_ptr<fakes::TemporaryFolder> folderOn(Medium medium) {
  std::error_code ignored;
  if (medium == Medium::temporaryFolder || !std::filesystem::is_directory("/dev/shm", ignored)) {
    return std::make_unique<fakes::TemporaryFolder>();
  }
  fakes::ScopedEnvironment base("TMPDIR", "/dev/shm");
  return std::make_unique<fakes::TemporaryFolder>();
}

std::string fileSystemLabel(const std::filesystem::path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) {
    return "unknown file system";
  }
  return static_cast<long>(info.f_type) == kTmpfsMagic ? "tmpfs" : "disk";
}

// Store files holding entryAt(0) … entryAt(count - 1), each made once per process through the
// store itself and copied for every run: 10,000 durable writes take many seconds.
class PrefilledStores {
 public:
  const std::filesystem::path& file(std::int64_t count) {
    auto found = files.find(count);
    if (found != files.end()) {
      return found->second;
    }
    const std::filesystem::path made = folder.path() / (std::to_string(count) + ".sqlite3");
    {
      SqliteDefaultsStore store(made);
      if (!store.isPersistent()) {
        throw std::runtime_error("no store file could be made at " + made.string());
      }
      for (const Entry& entry : entries(0, count)) {
        store.setString(entry.key, entry.value);
      }
    }  // Closing the last connection moves the WAL into the file, so the file alone is complete.
    return files.emplace(count, made).first->second;
  }

 private:
  fakes::TemporaryFolder folder;
  std::map<std::int64_t, std::filesystem::path> files;
};

// One run's own copy of a prefilled store.
class StoreRun {
 public:
  StoreRun(benchmark::State& state, PrefilledStores& prefilled, Medium medium)
      : folder(folderOn(medium)), store(copied(prefilled.file(state.range(0)))) {
    const std::string label = fileSystemLabel(folder->path());
    state.SetLabel(label);
    if (medium == Medium::tmpfs && label != "tmpfs") {
      state.SkipWithError("no tmpfs at /dev/shm");
    } else if (!store.isPersistent()) {
      state.SkipWithError("the store fell back to memory");
    }
  }

  SqliteDefaultsStore& operator*() { return store; }

 private:
  std::filesystem::path copied(const std::filesystem::path& prefilled) {
    const std::filesystem::path file = folder->path() / "kelvoran-timestamp.sqlite3";
    std::filesystem::copy_file(prefilled, file);
    return file;
  }

  std::unique_ptr<fakes::TemporaryFolder> folder;
  SqliteDefaultsStore store;
};

// A new unsent entry, as setUnsent(stamp:) writes it. The entry is removed again outside the
// timing, so that the store keeps its size.
void BM_SetString(benchmark::State& state, PrefilledStores& prefilled, Medium medium) {
  StoreRun run(state, prefilled, medium);
  const std::vector<Entry> fresh = entries(state.range(0), kFreshKeys);
  std::size_t next = 0;
  for (auto _ : state) {
    const Entry& entry = fresh[next++ % fresh.size()];
    (*run).setString(entry.key, entry.value);
    state.PauseTiming();
    (*run).removeObject(entry.key);
    state.ResumeTiming();
  }
}

// A confirmed entry leaving the store; it is written back outside the timing.
void BM_RemoveObject(benchmark::State& state, PrefilledStores& prefilled, Medium medium) {
  StoreRun run(state, prefilled, medium);
  const std::vector<Entry> stored = entries(0, state.range(0));
  std::size_t next = 0;
  for (auto _ : state) {
    const Entry& entry = stored[next++ % stored.size()];
    (*run).removeObject(entry.key);
    state.PauseTiming();
    (*run).setString(entry.key, entry.value);
    state.ResumeTiming();
  }
}

// getUnsent(forKey:) on an entry that is there.
void BM_StringHit(benchmark::State& state, PrefilledStores& prefilled, Medium medium) {
  StoreRun run(state, prefilled, medium);
  const std::vector<Entry> stored = entries(0, state.range(0));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*run).string(stored[next++ % stored.size()].key));
  }
}

// getUnsent(forKey:) on a key that has already been removed.
void BM_StringMiss(benchmark::State& state, PrefilledStores& prefilled, Medium medium) {
  StoreRun run(state, prefilled, medium);
  const std::string missing = entryAt(state.range(0)).key;
  for (auto _ : state) {
    benchmark::DoNotOptimize((*run).string(missing));
  }
}

// The snapshot that printUnsent() and retryUnsent() take of the whole store.
void BM_DictionaryRepresentation(benchmark::State& state, PrefilledStores& prefilled,
                                 Medium medium) {
  StoreRun run(state, prefilled, medium);
  for (auto _ : state) {
    std::vector<DefaultsEntry> snapshot = (*run).dictionaryRepresentation();
    if (static_cast<std::int64_t>(snapshot.size()) != state.range(0)) {
      state.SkipWithError("the snapshot does not hold every entry");
      break;
    }
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

using StoreBenchmark = void (*)(benchmark::State&, PrefilledStores&, Medium);

void registerAll(PrefilledStores& prefilled) {
  const std::pair<const char*, StoreBenchmark> benchmarks[] = {
      {"BM_SetString", &BM_SetString},
      {"BM_RemoveObject", &BM_RemoveObject},
      {"BM_StringHit", &BM_StringHit},
      {"BM_StringMiss", &BM_StringMiss},
      {"BM_DictionaryRepresentation", &BM_DictionaryRepresentation},
  };
  for (const auto& [name, function] : benchmarks) {
    benchmark::RegisterBenchmark(name,
                                 [&prefilled, function = function](benchmark::State& state) {
                                   function(state, prefilled, Medium::temporaryFolder);
                                 })
        ->Arg(10)
        ->Arg(1000)
        ->Arg(10000)
        ->UseRealTime();
  }
  // The writes once more where fsync returns at once: the difference is the durability.
  for (const auto& [name, function] :
       {std::pair<const char*, StoreBenchmark>{"BM_SetString_tmpfs", &BM_SetString},
        std::pair<const char*, StoreBenchmark>{"BM_RemoveObject_tmpfs", &BM_RemoveObject}}) {
    benchmark::RegisterBenchmark(name,
                                 [&prefilled, function = function](benchmark::State& state) {
                                   function(state, prefilled, Medium::tmpfs);
                                 })
        ->Arg(1000)
        ->UseRealTime();
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp

int main(int argc, char** argv) {
  using namespace KELVORAN_Timestamp;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // The store logs its failures; they must land here, never in the user's own state folder.
  fakes::TemporaryFolder stateHome;
  fakes::ScopedEnvironment home("XDG_STATE_HOME", stateHome.path().c_str());
  PrefilledStores prefilled;
  registerAll(prefilled);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
