#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_delegate.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp::fakes {

// A delegate on fakes, in Tokyo time, with the log going to a temporary folder. The clock stands
// at 2024-01-15 08:30:00 local time.
class DelegateTest : public ::testing::Test {
 protected:
  explicit DelegateTest(std::int64_t numberOfTimes = 0, std::uint32_t wait = 3000000)
      : delegate(fakes.platform(), numberOfTimes, wait) {
    fakes.application.attach(delegate);
  }

  // The application only records the termination calls, for tests of what the delegate asks of
  // it rather than of the protocol that follows.
  void recordTerminationCallsOnly() { fakes.application.detach(); }

  // As after a launch that read the serial number, without the launch's own stamp.
  void giveSerialNumber(std::string serial = "C02TEST123") { delegate.seirialNumber = serial; }

  std::vector<std::string> logged() const { return logs.entries(); }

  // The log entries from the first one equal to `first` on.
  std::vector<std::string> loggedFrom(const std::string& first) const {
    std::vector<std::string> all = logged();
    auto at = std::find(all.begin(), all.end(), first);
    return {at, all.end()};
  }

  static long count(const std::vector<std::string>& entries, const std::string& entry) {
    return std::count(entries.begin(), entries.end(), entry);
  }

  // Index of the first entry equal to `entry`, or -1.
  static long indexOf(const std::vector<std::string>& entries, const std::string& entry) {
    auto at = std::find(entries.begin(), entries.end(), entry);
    return at == entries.end() ? -1 : static_cast<long>(at - entries.begin());
  }

  ScopedEnvironment zone{"TZ", "Asia/Tokyo"};
  LogCapture logs;
  FakePlatform fakes;
  AppDelegate delegate;
};

// A table of cases on DelegateTest (TEST_P): each row gets fresh fakes and a fresh delegate, and
// is reported on its own, under its name.
template <class Row>
class DelegateRowsTest : public DelegateTest, public ::testing::WithParamInterface<Row> {};

// A row's `name` as a test name: letters and digits kept, every run of anything else one '_'.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    std::string name;
    bool gap = false;
    for (const char c : std::string(info.param.name)) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        if (gap && !name.empty()) {
          name += '_';
        }
        name += c;
        gap = false;
      } else {
        gap = true;
      }
    }
    return name;
  }
};

inline constexpr const char* kArrivalKey = "開始時の打刻_20240115083000";
inline constexpr const char* kLeavingKey = "終了時の打刻_20240115083000";
inline constexpr const char* kBaseUrl = "https://attendance.test:8443/api/osx/v1/";

}  // namespace KELVORAN_Timestamp::fakes
