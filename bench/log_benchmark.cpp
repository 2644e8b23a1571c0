#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/app_home.h"
#include "common/date_format.h"
#include "diagnostics/log.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

constexpr std::string_view kLine =
    "2024/01/15 08:30:00 - terminateLater  at applicationShouldTerminate(_:)(198)\n";
constexpr std::string_view kMessage = "terminateLater";
constexpr std::string_view kFunction = "applicationShouldTerminate(_:)";
constexpr std::int64_t kSourceLine = 198;

// The file's path and the line's text from the two formatted dates, as log() puts them together.
std::string lineText(const std::filesystem::path& directory, const std::string& day,
                     const std::string& time, std::filesystem::path& file) {
  file = directory / ("kelvoran-timestamp-" + day + ".log");
  std::string text = time;
  text += " - ";
  text += kMessage;
  text += "  at ";
  text += kFunction;
  text += '(';
  text += std::to_string(kSourceLine);
  text += ")\n";
  return text;
}

// The whole call: the clock, the zone check, the two dates, the line, the check that the path
// still names the file kept open (one lstat), and the write.
void BM_Log(benchmark::State& state) {
  fakes::LogCapture capture;
  for (auto _ : state) {
    log("terminateLater", "applicationShouldTerminate(_:)");
  }
}
BENCHMARK(BM_Log);

// The reference: a line appended the plain way, opening and closing the file each time.
void BM_BareAppend(benchmark::State& state) {
  fakes::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "kelvoran-timestamp-2024-01-15.log";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_BareAppend);

// The floor under BM_Log: the file system's part of one line to a file kept open, the lstat of
// its path and the write.
void BM_BareKeptAppend(benchmark::State& state) {
  fakes::TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "kelvoran-timestamp-2024-01-15.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) {
    struct stat status {};
    benchmark::DoNotOptimize(::lstat(file.c_str(), &status));
    benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
  }
  ::close(fd);
}
BENCHMARK(BM_BareKeptAppend);

// A folder attempt on a folder that is already there: what making the folders first would cost
// on every line (log() walks its folders only when it opens a file).
void BM_CreateDirectories(benchmark::State& state) {
  fakes::TemporaryFolder folder;
  const std::filesystem::path logs = folder.path() / "kelvoran-timestamp" / "Library" / "Logs";
  std::filesystem::create_directories(logs);
  for (auto _ : state) {
    std::error_code ignored;
    benchmark::DoNotOptimize(std::filesystem::create_directories(logs, ignored));
  }
}
BENCHMARK(BM_CreateDirectories);

// The file name's date and the line's time, each with a formatter and a zone reading of its own.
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

// The rest of log()'s own work: the clock, the log folder's path from XDG_STATE_HOME, and the
// file's path and the line's text put together.
void BM_ClockAndLogDirectory(benchmark::State& state) {
  fakes::LogCapture capture;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::system_clock::now());
    std::filesystem::path directory = logDirectory();
    benchmark::DoNotOptimize(directory);
  }
}
BENCHMARK(BM_ClockAndLogDirectory);

void BM_LineText(benchmark::State& state) {
  fakes::LogCapture capture;
  const std::filesystem::path directory = capture.logFolder();
  const std::string day = "2024-01-15";
  const std::string time = "2024/01/15 08:30:00";
  for (auto _ : state) {
    std::filesystem::path file;
    std::string text = lineText(directory, day, time, file);
    benchmark::DoNotOptimize(file);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LineText);

// What log() did before it kept its file open, every part once, one after the other: the clock,
// the folder's path, the two dates, the line, and open, write, close on a folder that is there.
void BM_PartsInSequence(benchmark::State& state) {
  fakes::LogCapture capture;
  std::error_code ignored;
  std::filesystem::create_directories(logDirectory(), ignored);
  for (auto _ : state) {
    const Date now = std::chrono::system_clock::now();
    const std::filesystem::path directory = logDirectory();
    const std::string day = formatDate(now, "yyyy-MM-dd");
    const std::string time = formatDate(now, "yyyy/MM/dd HH:mm:ss");
    std::filesystem::path file;
    const std::string text = lineText(directory, day, time, file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::close(fd);
  }
}
BENCHMARK(BM_PartsInSequence);

}  // namespace
}  // namespace KELVORAN_Timestamp
