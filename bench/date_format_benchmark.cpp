#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/date_format.h"

namespace KELVORAN_Timestamp {
namespace {

// One stamp time, as setUnsent(stamp:) renders it.
void BM_FormatDate(benchmark::State& state) {
  const Date now = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string text = formatDate(now, "yyyyMMddHHmmss");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FormatDate);

// A stored 12-hour stamp time that the first pattern of getUnsent(forKey:) converts.
void BM_ParseDate(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<Date> date = parseDate("2024011583000 PM", "yyyyMMddhmmss a");
    benchmark::DoNotOptimize(date);
  }
}
BENCHMARK(BM_ParseDate);

// The ordinary path of getUnsent(forKey:): a 24-hour stamp time that fits no 12-hour pattern.
void BM_ParseDateNoMatch(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<Date> date = parseDate("20240115083000", "yyyyMMddhmmss a");
    benchmark::DoNotOptimize(date);
  }
}
BENCHMARK(BM_ParseDateNoMatch);

}  // namespace
}  // namespace KELVORAN_Timestamp
