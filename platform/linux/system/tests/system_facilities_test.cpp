#include "platform/linux/system/build_bundle_info.h"
#include "platform/linux/system/linux_system_info.h"
#include "platform/linux/system/thread_sleeper.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace KELVORAN_Timestamp {
namespace {

TEST(OperatingSystemVersionFromRelease, TakesTheFirstThreeNumbers) {
  struct Row {
    const char* release;
    std::int64_t major;
    std::int64_t minor;
    std::int64_t patch;
  };
  // Numbers that are absent or unreadable count as 0, and those read before the bad spot are kept:
  // "6.-1.0" gives 6.0.0, while "-6.1.0" fails at its first character and gives 0.0.0. A fourth
  // number is ignored.
  const Row rows[] = {
      {"6.1.0-18-amd64", 6, 1, 0},
      {"5.10", 5, 10, 0},
      {"6.12.9+deb13-amd64", 6, 12, 9},
      {"4.19.0", 4, 19, 0},
      {"10.0.0-rc1", 10, 0, 0},
      {"6.1.0.5", 6, 1, 0},
      {"6", 6, 0, 0},
      {"6.8-rc3", 6, 8, 0},
      {"06.01.007", 6, 1, 7},
      {"6.1.", 6, 1, 0},
      {"garbage", 0, 0, 0},
      {"", 0, 0, 0},
      {"-6.1.0", 0, 0, 0},
      {"6.-1.0", 6, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.release);
    const OperatingSystemVersion version = operatingSystemVersionFromRelease(row.release);
    EXPECT_EQ(version.majorVersion, row.major);
    EXPECT_EQ(version.minorVersion, row.minor);
    EXPECT_EQ(version.patchVersion, row.patch);
  }
}

TEST(LinuxSystemInfo, OperatingSystemVersionIsTheRunningKernel) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const OperatingSystemVersion expected = operatingSystemVersionFromRelease(names.release);
  const OperatingSystemVersion version = LinuxSystemInfo().operatingSystemVersion();
  // A floor instead of a comparison with the expected value: if parsing gave zeros, both sides
  // would be zero and equality alone would still pass.
  EXPECT_GE(version.majorVersion, 3) << names.release;
  EXPECT_EQ(version.minorVersion, expected.minorVersion);
  EXPECT_EQ(version.patchVersion, expected.patchVersion);
}

TEST(BuildBundleInfo, AnswersTheTwoVersionKeys) {
  BuildBundleInfo info;
  const std::optional<std::string> shortVersion = info.infoString("CFBundleShortVersionString");
  ASSERT_TRUE(shortVersion.has_value());
  EXPECT_TRUE(std::regex_match(*shortVersion, std::regex("[0-9]+(\\.[0-9]+)*"))) << *shortVersion;
  const std::optional<std::string> build = info.infoString("CFBundleVersion");
  ASSERT_TRUE(build.has_value());
  EXPECT_FALSE(build->empty());

  // Keys are compared exactly, so a different case is as unknown as a different name.
  EXPECT_EQ(info.infoString("CFBundleName"), std::nullopt);
  EXPECT_EQ(info.infoString("cfbundleversion"), std::nullopt);
  EXPECT_EQ(info.infoString(""), std::nullopt);
}

TEST(ThreadSleeper, SleepsAtLeastTheGivenTime) {
  ThreadSleeper sleeper;
  // The steady clock cannot be set back during the sleep, as the wall clock can.
  const auto start = std::chrono::steady_clock::now();
  sleeper.usleep(3000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(3000));
}

}  // namespace
}  // namespace KELVORAN_Timestamp
