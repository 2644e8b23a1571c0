#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/date_format.h"
#include "diagnostics/log.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

constexpr std::string_view kLine =
    "2024/01/15 08:30:00 - terminateLater  at applicationShouldTerminate(_:)(198)\n";

// The whole call: folder attempt, two formatter runs, open, write, close.
void BM_Log(benchmark::State& state) {
  testing::LogCapture capture;
  for (auto _ : state) {
    log("terminateLater", "applicationShouldTerminate(_:)");
  }
}
BENCHMARK(BM_Log);

// The floor under BM_Log: the file system's part of one line.
void BM_BareAppend(benchmark::State& state) {
  testing::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "kelvoran-timestamp-2024-01-15.log";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_BareAppend);

// The folder attempt that every log call makes, on a folder that is already there.
void BM_CreateDirectories(benchmark::State& state) {
  testing::TemporaryFolder folder;
  const std::filesystem::path logs = folder.path() / "kelvoran-timestamp" / "Library" / "Logs";
  std::filesystem::create_directories(logs);
  for (auto _ : state) {
    std::error_code ignored;
    benchmark::DoNotOptimize(std::filesystem::create_directories(logs, ignored));
  }
}
BENCHMARK(BM_CreateDirectories);

// The file name's date and the line's time, each with a fresh formatter.
void BM_FormatDateTwice(benchmark::State& state) {
  const Date now = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string day = formatDate(now, "yyyy-MM-dd");
    std::string time = formatDate(now, "yyyy/MM/dd HH:mm:ss");
    benchmark::DoNotOptimize(day);
    benchmark::DoNotOptimize(time);
  }
}
BENCHMARK(BM_FormatDateTwice);

}  // namespace
}  // namespace KELVORAN_Timestamp
