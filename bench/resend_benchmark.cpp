// One resending walk of 100, 300 and 1,000 unsent end-of-work entries against the local attendance
// service, until every entry is confirmed, next to the same number of bare requests through the
// same HTTPS session. The walk is timed from the new start-of-work stamp whose confirmation starts
// it to the moment the store holds no unsent entry.
//
// Every resend lists the store in the log and every removal lists it twice, at most 100 entries
// and one line for the rest each time, so past a few hundred entries the walk writes about
// 3·101·N log lines (2·N² up to 100). Its counters say how much of its time that is. The program
// sets a sink of its own around the agent's (CountingLogSink, in main()), so that every log call of
// the agent's code passes through it and is counted and timed: a direct measurement, on the threads
// and at the moments the walk really logs, for two clock reads per call of ~150 µs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/app_home.h"
#include "common/date_format.h"
#include "common/stamp.h"
#include "diagnostics/log.h"
#include "platform/linux/http/curl_url_session.h"
#include "platform/linux/store/sqlite_defaults_store.h"
#include "rules/unsent_key.h"
#include "shell/app_delegate.h"
#include "tests/attendance_service_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kFirstStampSeconds = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr auto kDeadline = std::chrono::minutes(30);
// How often the waiting benchmark thread drains the main queue while nothing is removed.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
constexpr const char* kSerialNumber = "C02BENCH0001";

std::string stampTimeAt(std::int64_t index) {
  return formatDate(Date(std::chrono::seconds(kFirstStampSeconds + index)), "yyyyMMddHHmmss");
}

bool holdsUnsentEntry(const std::vector<DefaultsEntry>& snapshot) {
  return std::any_of(snapshot.begin(), snapshot.end(), [](const DefaultsEntry& entry) {
    return unsentKindOfKey(entry.key).has_value();
  });
}

// Calls of log() and the time spent inside them, summed over every thread since the process
// began. One per process, because the log's sink that feeds it is one per process.
struct LogMeter {
  std::atomic<std::int64_t> calls{0};
  std::atomic<std::int64_t> nanoseconds{0};
};

LogMeter& logMeter() {
  static LogMeter meter;
  return meter;
}

struct LogReading {
  std::int64_t calls;
  std::int64_t nanoseconds;
};

LogReading readLogMeter() {
  return {logMeter().calls.load(), logMeter().nanoseconds.load()};
}

// Whether the service received exactly `count` requests and answered every one with 200.
bool allAnsweredOk(AttendanceService& service, std::size_t count) {
  const std::vector<RecordedRequest> received = service.requests();
  return received.size() == count &&
         std::all_of(received.begin(), received.end(),
                     [](const RecordedRequest& request) { return request.status == 200; });
}

// The real store, passing every call through, with a signal to the waiting benchmark thread after
// each removal, so that the walk's end is seen without polling the store (a poll would compete
// with the walk for the store's connection).
class ObservedStore final : public DefaultsStore {
 public:
  explicit ObservedStore(DefaultsStore& store) : store(store) {}

  void setString(const std::string& key, const std::string& value) override {
    store.setString(key, value);
  }
  std::optional<std::string> string(const std::string& key) override { return store.string(key); }
  void removeObject(const std::string& key) override {
    store.removeObject(key);
    {
      std::lock_guard lock(mutex);
      ++removals;
    }
    removed.notify_all();
  }
  std::vector<DefaultsEntry> dictionaryRepresentation() override {
    return store.dictionaryRepresentation();
  }

  // Waits until `count` removals have been made since the last reset, or `slice` has passed;
  // whether they have.
  bool waitForRemovals(std::int64_t count, std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex);
    return removed.wait_for(lock, slice, [&] { return removals >= count; });
  }
  void resetRemovals() {
    std::lock_guard lock(mutex);
    removals = 0;
  }

 private:
  DefaultsStore& store;
  std::mutex mutex;
  std::condition_variable removed;
  std::int64_t removals = 0;
};

// A delegate on the real store and the real HTTPS session, with fakes for the rest; the benchmark
// thread plays the main thread. Its state home (store and log) is a fresh temporary folder.
class WalkRig {
 public:
  explicit WalkRig(AttendanceService& service)
      : stateHome("XDG_STATE_HOME", home.path().c_str()),
        sqlite(defaultsStorePath()),
        store(sqlite),
        session(std::make_unique<CurlUrlSession>(service.caBundle())),
        delegate(Platform{application, mainQueue,
                          timers,      statusBar,
                          alerts,      urlOpener,
                          loginItem,   serialNumberSource,
                          bundleInfo,  systemInfo,
                          settings,    standardOutput,
                          clock,       store,
                          *session,    stampEvents,
                          sleeper,     notificationCenter,
                          workspace,   lateStart}) {
    settings.host = "127.0.0.1:" + std::to_string(service.port());
    delegate.seirialNumber = kSerialNumber;
  }
  WalkRig(const WalkRig&) = delete;
  WalkRig& operator=(const WalkRig&) = delete;
  // The session goes first: its destructor waits for a handler of the delegate that may still be
  // finishing on the delivery thread.
  ~WalkRig() { session.reset(); }

  bool isPersistent() const { return sqlite.isPersistent(); }

  // The bytes of every log file the rig's home holds so far.
  std::uintmax_t logBytes() const {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(logDirectory(), error)) {
      bytes += file.is_regular_file(error) ? file.file_size(error) : 0;
    }
    return bytes;
  }

  // `count` end-of-work entries with distinct stamp times, as failed stamps would have left them.
  void plant(std::int64_t count) {
    for (std::int64_t index = 0; index < count; ++index) {
      const std::string stampTime = stampTimeAt(index);
      sqlite.setString(unsentKey(Stamp::leaving, stampTime), stampTime);
    }
    store.resetRemovals();
  }

  // A new start-of-work stamp; once it is confirmed its walk resends the planted entries. Returns
  // when `count` planted entries and the stamp's own entry have left the store, false when the
  // deadline passes first.
  bool stampAndWaitForWalk(std::int64_t count) {
    delegate.arrive("", [] {});
    const SteadyClock::time_point deadline = SteadyClock::now() + kDeadline;
    for (;;) {
      mainQueue.drain();
      if (store.waitForRemovals(count + 1, kWaitSlice) &&
          !holdsUnsentEntry(sqlite.dictionaryRepresentation())) {
        return true;
      }
      if (SteadyClock::now() > deadline) {
        return false;
      }
    }
  }

 private:
  fakes::TemporaryFolder home;
  fakes::ScopedEnvironment stateHome;
  SqliteDefaultsStore sqlite;
  ObservedStore store;
  fakes::FakeApplication application;
  fakes::FakeMainQueue mainQueue;
  fakes::FakeTimerScheduler timers;
  fakes::FakeStatusBar statusBar;
  fakes::FakeAlerts alerts;
  fakes::FakeUrlOpener urlOpener;
  fakes::FakeLoginItem loginItem;
  fakes::FakeSerialNumberSource serialNumberSource;
  fakes::FakeBundleInfo bundleInfo;
  fakes::FakeSystemInfo systemInfo;
  fakes::FakeSettings settings;
  fakes::FakeStandardOutput standardOutput;
  fakes::FakeClock clock;
  fakes::RecordingSleeper sleeper;
  fakes::FakeNotificationCenter notificationCenter{mainQueue};
  fakes::FakeWorkspace workspace;
  fakes::FakeLateStart lateStart;
  StampEvents stampEvents;  // nobody listens
  std::unique_ptr<CurlUrlSession> session;
  AppDelegate delegate;
};

void BM_ResendWalk(benchmark::State& state, AttendanceService& service) {
  const std::int64_t count = state.range(0);
  WalkRig rig(service);
  if (!rig.isPersistent()) {
    state.SkipWithError("the store fell back to memory");
  }

  double walkSeconds = 0;
  double logSeconds = 0;
  double logCalls = 0;
  double logBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    service.reset();
    rig.plant(count);
    state.ResumeTiming();

    const std::uintmax_t bytesBefore = rig.logBytes();
    const LogReading logBefore = readLogMeter();
    const SteadyClock::time_point start = SteadyClock::now();
    const bool finished = rig.stampAndWaitForWalk(count);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const LogReading logAfter = readLogMeter();

    state.PauseTiming();
    if (!finished) {
      state.SkipWithError("unsent entries were left when the deadline passed");
      break;
    }
    if (!allAnsweredOk(service, static_cast<std::size_t>(count) + 1)) {
      state.SkipWithError("the service did not receive each stamp once, answered with 200");
      break;
    }
    walkSeconds += seconds;
    logCalls += static_cast<double>(logAfter.calls - logBefore.calls);
    logSeconds += static_cast<double>(logAfter.nanoseconds - logBefore.nanoseconds) / 1e9;
    logBytes += static_cast<double>(rig.logBytes() - bytesBefore);
    state.ResumeTiming();
  }
  if (state.iterations() > 0 && walkSeconds > 0 && logCalls > 0) {
    state.counters["log_lines"] = logCalls / static_cast<double>(state.iterations());
    state.counters["log_bytes"] = logBytes / static_cast<double>(state.iterations());
    state.counters["log_us_per_line"] = logSeconds / logCalls * 1e6;
    state.counters["log_share"] = logSeconds / walkSeconds;
  }
}

// Counts the completions of one batch of requests, for the thread that waits for them.
class Completions {
 public:
  DataTaskCompletion completion() {
    return [this](std::optional<std::string>, std::optional<UrlResponse> response,
                  std::optional<UrlError>) {
      {
        std::lock_guard lock(mutex);
        ++done;
        confirmed += response.has_value() && response->statusCode == 200 ? 1 : 0;
      }
      completed.notify_all();
    };
  }

  // Whether `count` completions have run before the deadline.
  bool waitFor(std::int64_t count) {
    std::unique_lock lock(mutex);
    return completed.wait_for(lock, kDeadline, [&] { return done >= count; });
  }

  // Whether every completion so far came with status 200.
  bool allConfirmed() {
    std::lock_guard lock(mutex);
    return confirmed == done;
  }

  void reset() {
    std::lock_guard lock(mutex);
    done = 0;
    confirmed = 0;
  }

 private:
  std::mutex mutex;
  std::condition_variable completed;
  std::int64_t done = 0;
  std::int64_t confirmed = 0;
};

enum class Pace {
  allAtOnce,  // as a walk starts its resends: none waits for another
  oneByOne,   // each after the previous one's completion: the sum of the latencies
};

// What the walk's requests cost on their own: `count` requests like its resends, through one
// session, timed until every completion has run.
void BM_BareRequests(benchmark::State& state, AttendanceService& service, Pace pace) {
  const std::int64_t count = state.range(0);
  std::vector<UrlRequest> requests;
  for (std::int64_t index = 0; index < count; ++index) {
    UrlRequest request;
    request.url = service.url("/api/osx/v1/stamp/leaving?tim=" + stampTimeAt(index));
    request.httpMethod = "POST";
    request.headerFields = {{"X-OSX-NUMBER", kSerialNumber}};
    request.timeoutInterval = std::chrono::seconds(60);
    requests.push_back(std::move(request));
  }
  Completions completions;
  // After the completions it reports to: its destructor waits for one that is still running.
  CurlUrlSession session(service.caBundle());

  for (auto _ : state) {
    state.PauseTiming();
    service.reset();
    completions.reset();
    state.ResumeTiming();

    bool completed = true;
    std::int64_t started = 0;
    for (const UrlRequest& request : requests) {
      session.dataTask(request, completions.completion());
      ++started;
      if (pace == Pace::oneByOne) {
        completed = completions.waitFor(started);
        if (!completed) {
          break;
        }
      }
    }
    if (!completed || !completions.waitFor(count)) {
      state.SkipWithError("not every request was completed before the deadline");
      break;
    }
    if (!completions.allConfirmed()) {
      state.SkipWithError("not every request was answered with 200");
      break;
    }
  }
}

void registerAll(AttendanceService& service) {
  struct Size {
    std::int64_t entries;
    int walkIterations;
    int bareIterations;
  };
  for (const Size size : {Size{100, 3, 5}, Size{300, 2, 5}, Size{1000, 1, 3}}) {
    benchmark::RegisterBenchmark(
        "BM_ResendWalk", [&service](benchmark::State& state) { BM_ResendWalk(state, service); })
        ->Arg(size.entries)
        ->Iterations(size.walkIterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "BM_BareRequests",
        [&service](benchmark::State& state) { BM_BareRequests(state, service, Pace::allAtOnce); })
        ->Arg(size.entries)
        ->Iterations(size.bareIterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        "BM_BareRequestsOneByOne",
        [&service](benchmark::State& state) { BM_BareRequests(state, service, Pace::oneByOne); })
        ->Arg(size.entries)
        ->Iterations(size.bareIterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp

namespace KELVORAN_Timestamp {

// The agent's sink, as its main sets it, with a meter around it: every log call of the agent's
// code, on whatever thread, ends here.
class CountingLogSink final : public LogSink {
 public:
  void write(std::string_view message, std::string_view function, std::int64_t line) override {
    const auto start = std::chrono::steady_clock::now();
    daily.write(message, function, line);
    const auto spent = std::chrono::steady_clock::now() - start;
    LogMeter& meter = logMeter();
    meter.calls.fetch_add(1, std::memory_order_relaxed);
    meter.nanoseconds.fetch_add(std::chrono::nanoseconds(spent).count(), std::memory_order_relaxed);
  }

 private:
  class WallClock final : public Clock {
   public:
    Date now() override { return std::chrono::system_clock::now(); }
  };

  WallClock clock;
  DailyLogSink daily{clock};
};

}  // namespace KELVORAN_Timestamp

int main(int argc, char** argv) {
  using namespace KELVORAN_Timestamp;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Never destroyed, as the agent's own (see setLogSink()).
  setLogSink(new CountingLogSink);
  // Every run points XDG_STATE_HOME at a folder of its own; this one catches anything logged
  // outside a run, so that nothing reaches the user's own state folder.
  fakes::TemporaryFolder stateHome;
  fakes::ScopedEnvironment home("XDG_STATE_HOME", stateHome.path().c_str());
  try {
    AttendanceService service;
    registerAll(service);
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "resend_benchmark: %s\n", error.what());
    return 1;
  }
  benchmark::Shutdown();
  return 0;
}
