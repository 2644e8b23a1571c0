#include "diagnostics/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/app_home.h"
#include "common/date_format.h"
#include "tests/fakes/dates.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

using testing::kMorningInTokyo;
using testing::LogCapture;
using testing::LogLine;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::utc;

constexpr const char* kMorningFile = "kelvoran-timestamp-2024-01-15.log";

std::vector<std::string> fileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LogFileTest : public ::testing::Test {
 protected:
  ScopedEnvironment zone{"TZ", "Asia/Tokyo"};
  TemporaryFolder temporary;
  const std::filesystem::path folder = temporary.path() / "Library" / "Logs";
};

TEST_F(LogFileTest, WritesOneLineInTheDaysFile) {
  writeLogLine(folder, kMorningInTokyo, "terminateLater", "applicationShouldTerminate(_:)", 198);

  EXPECT_EQ(fileNames(folder), std::vector<std::string>{kMorningFile});
  EXPECT_EQ(readFile(folder / kMorningFile),
            "2024/01/15 08:30:00 - terminateLater  at applicationShouldTerminate(_:)(198)\n");
}

TEST_F(LogFileTest, WritesTheMessageUnchanged) {
  struct Row {
    const char* name;
    std::string message;
    std::string expected;
  };
  const Row rows[] = {
      {"empty message", "", "2024/01/15 08:30:00 -   at quit()(7)\n"},
      {"message with line feeds", "first\nsecond\n",
       "2024/01/15 08:30:00 - first\nsecond\n  at quit()(7)\n"},
      {"message with spaces at both ends", "  padded  ",
       "2024/01/15 08:30:00 -   padded    at quit()(7)\n"},
      {"Japanese message", "未送信の打刻を取得できませんでした: [開始時の打刻_20240115083000]",
       "2024/01/15 08:30:00 - 未送信の打刻を取得できませんでした: "
       "[開始時の打刻_20240115083000]  at quit()(7)\n"},
      {"full-width colon", "Call setUnsent： [arrival]",
       "2024/01/15 08:30:00 - Call setUnsent\xEF\xBC\x9A [arrival]  at quit()(7)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder);
    writeLogLine(folder, kMorningInTokyo, row.message, "quit()", 7);
    EXPECT_EQ(readFile(folder / kMorningFile), row.expected);
  }
}

TEST_F(LogFileTest, SplitsAtMidnightByEachLinesOwnReading) {
  writeLogLine(folder, utc(2024, 1, 15, 14, 59, 59, 999), "before", "f()", 1);
  writeLogLine(folder, utc(2024, 1, 15, 15, 0, 0), "after", "f()", 2);

  EXPECT_EQ(fileNames(folder), (std::vector<std::string>{"kelvoran-timestamp-2024-01-15.log",
                                                         "kelvoran-timestamp-2024-01-16.log"}));
  EXPECT_EQ(readFile(folder / "kelvoran-timestamp-2024-01-15.log"),
            "2024/01/15 23:59:59 - before  at f()(1)\n");
  EXPECT_EQ(readFile(folder / "kelvoran-timestamp-2024-01-16.log"),
            "2024/01/16 00:00:00 - after  at f()(2)\n");
}

TEST_F(LogFileTest, AppendsAfterEarlierContent) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / kMorningFile, std::ios::binary) << "earlier line\n";

  writeLogLine(folder, kMorningInTokyo, "one", "f()", 1);
  writeLogLine(folder, kMorningInTokyo + std::chrono::seconds(1), "two", "f()", 2);

  EXPECT_EQ(readFile(folder / kMorningFile),
            "earlier line\n"
            "2024/01/15 08:30:00 - one  at f()(1)\n"
            "2024/01/15 08:30:01 - two  at f()(2)\n");
}

TEST_F(LogFileTest, CreatesMissingFoldersAndRecreatesDeletedOnes) {
  const std::filesystem::path deep = temporary.path() / "a" / "b" / "Library" / "Logs";
  writeLogLine(deep, kMorningInTokyo, "first", "f()", 1);
  EXPECT_EQ(readFile(deep / kMorningFile), "2024/01/15 08:30:00 - first  at f()(1)\n");

  std::filesystem::remove_all(temporary.path() / "a");
  writeLogLine(deep, kMorningInTokyo, "second", "f()", 2);
  EXPECT_EQ(readFile(deep / kMorningFile), "2024/01/15 08:30:00 - second  at f()(2)\n");
}

TEST_F(LogFileTest, FileInTheWayLosesTheLineQuietly) {
  struct Row {
    const char* name;
    std::filesystem::path blocker;
    std::filesystem::path folder;
  };
  const Row rows[] = {
      {"file where the log folder should be", temporary.path() / "Logs", temporary.path() / "Logs"},
      {"file where a parent should be", temporary.path() / "Library",
       temporary.path() / "Library" / "Logs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(row.blocker, std::ios::binary) << "not a folder";

    EXPECT_NO_THROW(writeLogLine(row.folder, kMorningInTokyo, "lost", "f()", 1));

    EXPECT_TRUE(std::filesystem::is_regular_file(row.blocker));
    EXPECT_EQ(readFile(row.blocker), "not a folder");
    EXPECT_EQ(fileNames(temporary.path()),
              std::vector<std::string>{row.blocker.filename().string()});
    std::filesystem::remove(row.blocker);
  }
}

// The one log file that `capture` holds.
std::string onlyLogFile(const LogCapture& capture) {
  const std::vector<std::string> names = fileNames(capture.logFolder());
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : readFile(capture.logFolder() / names.front());
}

TEST(LogTest, TakesTheCallersSourceLine) {
  LogCapture capture;
  log("here", "quit()");
  const std::int64_t callLine = __LINE__ - 1;

  const std::vector<LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "here");
  EXPECT_EQ(lines[0].function, "quit()");
  EXPECT_EQ(lines[0].line, callLine);
}

TEST(LogTest, WritesTheGivenLineNumberInDecimal) {
  LogCapture capture;
  log("a", "f()", std::int64_t{0});
  log("b", "f()", std::int64_t{-42});
  log("c", "f()", std::int64_t{9007199254740993});
  log("d", "f()", INT64_MIN);

  const std::string content = onlyLogFile(capture);
  EXPECT_NE(content.find(" - a  at f()(0)\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" - b  at f()(-42)\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" - c  at f()(9007199254740993)\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" - d  at f()(-9223372036854775808)\n"), std::string::npos) << content;
}

TEST(LogTest, NamesTheFileAfterTodayInTheHostZone) {
  ScopedEnvironment zone("TZ", "Asia/Tokyo");
  LogCapture capture;
  const Date before = std::chrono::system_clock::now();
  log("now", "f()");
  const Date after = std::chrono::system_clock::now();

  const std::vector<std::string> names = fileNames(capture.logFolder());
  ASSERT_EQ(names.size(), 1u);
  const std::vector<std::string> possible = {
      "kelvoran-timestamp-" + formatDate(before, "yyyy-MM-dd") + ".log",
      "kelvoran-timestamp-" + formatDate(after, "yyyy-MM-dd") + ".log"};
  EXPECT_NE(std::find(possible.begin(), possible.end(), names[0]), possible.end()) << names[0];

  const std::vector<LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(lines[0].time, formatDate(before, "yyyy/MM/dd HH:mm:ss"));
  EXPECT_LE(lines[0].time, formatDate(after, "yyyy/MM/dd HH:mm:ss"));
}

TEST(LogFolderTest, LiesUnderTheStateHome) {
  TemporaryFolder home;
  ScopedEnvironment homeVariable("HOME", home.path().c_str());
  const std::filesystem::path stateHome = home.path() / "state";
  const std::filesystem::path fallback = home.path() / ".local" / "state";

  struct Row {
    const char* name;
    const char* xdgStateHome;
    std::filesystem::path expectedHome;
  };
  const Row rows[] = {
      {"absolute XDG_STATE_HOME", stateHome.c_str(), stateHome / "kelvoran-timestamp"},
      {"unset XDG_STATE_HOME", nullptr, fallback / "kelvoran-timestamp"},
      {"empty XDG_STATE_HOME", "", fallback / "kelvoran-timestamp"},
      {"relative XDG_STATE_HOME", "relative/state", fallback / "kelvoran-timestamp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment xdg("XDG_STATE_HOME", row.xdgStateHome);
    const std::filesystem::path expectedFolder = row.expectedHome / "Library" / "Logs";
    EXPECT_EQ(appHomeDirectory(), row.expectedHome);
    EXPECT_EQ(logDirectory(), expectedFolder);
    EXPECT_EQ(defaultsStorePath(),
              row.expectedHome / "Library" / "Preferences" / "kelvoran-timestamp.sqlite3");

    log("where", "f()");
    EXPECT_EQ(fileNames(expectedFolder).size(), 1u);
    EXPECT_FALSE(std::filesystem::exists("relative"));
    std::filesystem::remove_all(row.expectedHome);
  }
}

TEST(LogTest, ThreadsLeaveWholeLinesEachOnce) {
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 500;
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &start] {
        start.arrive_and_wait();
        for (int i = 0; i < kLinesEach; ++i) {
          log("thread " + std::to_string(t) + " message " + std::to_string(i), "worker()", i);
        }
      });
    }
  }

  std::map<std::string, int> seen;
  int broken = 0;
  for (const LogLine& line : capture.lines()) {
    if (line.time.empty() || line.function != "worker()") {
      ++broken;
      continue;
    }
    ++seen[line.message + "/" + std::to_string(line.line)];
  }
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLinesEach});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string key =
          "thread " + std::to_string(t) + " message " + std::to_string(i) + "/" + std::to_string(i);
      ASSERT_EQ(seen[key], 1) << key;
    }
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
