/*
 * Checks the log by reading back the files it leaves: the text of each line, the file its date
 * selects, and the modes of files and folders. Three ways in are used: `writeLogLine` with an
 * explicit folder, a `LogFile` kept open across lines, and the global `log` observed through
 * `LogCapture`. Tests with fixed instants set TZ first, because the zone decides both the printed
 * time and the file's name. Later tests put FIFOs, links and another user's folders in the log's
 * place, and the last ones write from several threads.
 */
#include "diagnostics/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/app_home.h"
#include "common/date_format.h"
#include "tests/fakes/dates.h"
#include "tests/fakes/link_swapped_in_at_open.h"
#include "tests/fakes/log_capture.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::kMorningInTokyo;
using fakes::LinkSwappedInAtOpen;
using fakes::LogCapture;
using fakes::LogLine;
using fakes::readFile;
using fakes::ScopedEnvironment;
using fakes::TemporaryFolder;
using fakes::useAgentLog;
using fakes::utc;
using fakes::writeFile;

// The file for `kMorningInTokyo` when TZ is Asia/Tokyo; in a zone further west the same instant
// can belong to the day before.
constexpr const char* kMorningFile = "kelvoran-timestamp-2024-01-15.log";

// A folder that is missing or can't be read gives an empty list, not an exception. The names are
// sorted because directory iteration has no set order.
std::vector<std::string> fileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// `temporary` must stay above `folder`, whose initializer takes its path. The log folder itself is
// not created here, so the first line written has to create it.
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

// The message is neither trimmed nor escaped: one that ends in a line feed puts the "  at
// quit()(7)" part on a line of its own, and an empty one leaves three spaces after the dash.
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
    // Lines are appended, so without this the file would still hold the rows before.
    std::filesystem::remove_all(folder);
    writeLogLine(folder, kMorningInTokyo, row.message, "quit()", 7);
    EXPECT_EQ(readFile(folder / kMorningFile), row.expected);
  }
}

// The two instants are a millisecond apart: 14:59:59.999 UTC is 23:59:59 in Tokyo and 15:00 UTC is
// midnight. The fraction must be cut off, since rounding up would move the first line into the
// next day.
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

  // Takes away the log folder and three of its parents at once, so the second line has to build
  // the whole chain again.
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
  // In the first row the folder's own path is a file; in the second the folder would have to be
  // created below one.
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
    // The blocker is still the only entry, so the lost line was not put somewhere else beside it.
    EXPECT_EQ(fileNames(temporary.path()),
              std::vector<std::string>{row.blocker.filename().string()});
    // The next row expects to find its own blocker alone in the temporary folder.
    std::filesystem::remove(row.blocker);
  }
}

namespace fs = std::filesystem;

// `lstat` reads a link itself and not its target, and the mask drops the file type bits. A path
// that can't be read gives 0, which none of the expected modes equals.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// How many of the process's descriptors are open on `file`.
int descriptorsOn(const fs::path& file) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code ignored;
    // Each entry below /proc/self/fd is a link to the path the descriptor is open on. After a
    // rename it shows the new path and after a deletion a marked one, so a descriptor left on an
    // old file is not counted for `file`.
    if (fs::read_symlink(entry.path(), ignored) == file) {
      ++count;
    }
  }
  return count;
}

// Sends what the process writes to standard error into a file for the lifetime of the object.
class StandardErrorCapture {
 public:
  // The real standard error is duplicated before descriptor 2 is pointed at the file; otherwise
  // the destructor would have nothing to restore.
  StandardErrorCapture() : saved(::dup(STDERR_FILENO)) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Runs before the members are destroyed, so descriptor 2 is back in place before the temporary
  // folder goes.
  ~StandardErrorCapture() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

  // Opens the file anew by its path, so reading starts at the top and leaves the offset of
  // descriptor 2 alone. It can be called while the capture is still active.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  TemporaryFolder folder;
  // Depends on `folder` being declared above it, and is in turn needed by the constructor's body.
  const fs::path file = folder.path() / "stderr";
  int saved;
};

// The agent's own log folder in a temporary state home, each line through one kept LogFile.
class KeptLogFileTest : public ::testing::Test {
 protected:
  // The order of the members matters: `stateHome` and the paths are built from `temporary`, and
  // `file`, being last, is destroyed first, before its folder is removed.
  ScopedEnvironment zone{"TZ", "Asia/Tokyo"};
  TemporaryFolder temporary;
  ScopedEnvironment stateHome{"XDG_STATE_HOME", (temporary.path() / "state").c_str()};
  const fs::path home = temporary.path() / "state" / "kelvoran-timestamp";
  const fs::path folder = home / "Library" / "Logs";
  const fs::path today = folder / kMorningFile;
  LogFile file;

  // The function and line number are fixed, so every line written through here ends in "  at
  // f()(1)" and rows differ in message and time alone.
  void write(const char* message, Date when = kMorningInTokyo) {
    file.write(folder, when, message, "f()", 1);
  }
};

TEST_F(KeptLogFileTest, KeepsTheDaysFileOpenBetweenLines) {
  write("one");
  write("two");
  // Zero would mean that the file is closed after each line, two that the second line opened it
  // again without closing the first descriptor.
  EXPECT_EQ(descriptorsOn(today), 1);
  EXPECT_EQ(readFile(today),
            "2024/01/15 08:30:00 - one  at f()(1)\n2024/01/15 08:30:00 - two  at f()(1)\n");
}

// Whatever happens to the file between two lines, the second lands in the file at the path.
struct BetweenLinesRow {
  const char* name;
  // Called between the two lines, with the path of the day's file, while the `LogFile` still has
  // it open.
  std::function<void(const fs::path& file)> change;
  std::string expected;  // the file at the path afterwards
  // GoogleTest finds this by argument-dependent lookup and names the row in its messages with it.
  friend void PrintTo(const BetweenLinesRow& row, std::ostream* out) { *out << row.name; }
};

// `KeptLogFileTest` already is a `::testing::Test`, so only the parameter interface is added;
// `TestWithParam` would bring in a second `Test` base.
class FileChangedBetweenLinesTest : public KeptLogFileTest,
                                    public ::testing::WithParamInterface<BetweenLinesRow> {};

TEST_P(FileChangedBetweenLinesTest, TheNextLineLandsInTheFileAtThePath) {
  write("before");
  GetParam().change(today);
  write("after");
  EXPECT_EQ(readFile(today), GetParam().expected);
  // Opening the file again must not leave two descriptors on the same path.
  EXPECT_LE(descriptorsOn(today), 1);
}

// What the path holds when the second line had to start a new file: "before" stayed in the old
// one.
constexpr const char* kAfterLine = "2024/01/15 08:30:00 - after  at f()(1)\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, FileChangedBetweenLinesTest,
    ::testing::Values(
        BetweenLinesRow{"moved",
                        [](const fs::path& file) { fs::rename(file, file.string() + ".old"); },
                        kAfterLine},
        BetweenLinesRow{"deleted", [](const fs::path& file) { fs::remove(file); }, kAfterLine},
        BetweenLinesRow{"replaced",
                        [](const fs::path& file) {
                          // The path exists throughout but leads to another file after the rename,
                          // so a check that merely asks whether the path exists would miss it. The
                          // new file's content must be kept and the line added behind it.
                          writeFile(file.string() + ".new", "another file\n");
                          fs::rename(file.string() + ".new", file);
                        },
                        std::string("another file\n") + kAfterLine},
        BetweenLinesRow{"folder deleted",
                        [](const fs::path& file) { fs::remove_all(file.parent_path()); },
                        kAfterLine},
        BetweenLinesRow{"folder moved",
                        [](const fs::path& file) {
                          // The open descriptor stays valid and its file still has a name, in the
                          // moved folder. Only a fresh look at the path shows that the folder must
                          // be made again.
                          fs::rename(file.parent_path(), file.parent_path().string() + ".old");
                        },
                        kAfterLine}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "folder moved"
      // becomes "folder_moved".
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST_F(KeptLogFileTest, ANewDateOpensTheNewDaysFile) {
  write("before", utc(2024, 1, 15, 14, 59, 59));
  write("after", utc(2024, 1, 15, 15, 0, 0));
  EXPECT_EQ(readFile(folder / "kelvoran-timestamp-2024-01-15.log"),
            "2024/01/15 23:59:59 - before  at f()(1)\n");
  EXPECT_EQ(readFile(folder / "kelvoran-timestamp-2024-01-16.log"),
            "2024/01/16 00:00:00 - after  at f()(1)\n");
  // The old day's descriptor has to be closed at the change of date, or a long run would collect
  // one a day.
  EXPECT_EQ(descriptorsOn(folder / "kelvoran-timestamp-2024-01-15.log"), 0);
}

TEST_F(KeptLogFileTest, AChangedZoneReachesTheNextLine) {
  write("in Tokyo");
  {
    // The same instant is 23:30 UTC on 14 January: 08:30 on the 15th in Tokyo, but 18:30 on the
    // 14th in New York. The changed zone therefore selects another file as well as another time.
    ScopedEnvironment newYork("TZ", "America/New_York");
    write("in New York");
  }
  EXPECT_EQ(readFile(today), "2024/01/15 08:30:00 - in Tokyo  at f()(1)\n");
  EXPECT_EQ(readFile(folder / "kelvoran-timestamp-2024-01-14.log"),
            "2024/01/14 18:30:00 - in New York  at f()(1)\n");
}

// Files and folders that someone else put where the log's belong. Nothing is written through
// them, nothing blocks, and the refusal is said once on standard error.
struct PlantedRow {
  const char* name;
  bool needsRoot;  // to give a folder to another user
  // Runs before the `LogFile` exists and before standard error is captured.
  std::function<void(const fs::path& temporary, const fs::path& home)> plant;
  const char* refusal;  // the start of the line on standard error; none: nothing is refused
  // Runs after all lines are written, to see what became of the planted things and of the lines.
  std::function<void(const fs::path& temporary, const fs::path& home)> check;
  friend void PrintTo(const PlantedRow& row, std::ostream* out) { *out << row.name; }
};

// Also appears as "uid 65534" in the refusals that the rows for another user's folders expect.
constexpr uid_t kNobody = 65534;
const Date kLastSecondOfTheDay = utc(2024, 1, 15, 14, 59, 59);  // 23:59:59 in Tokyo
const Date kMidnight = utc(2024, 1, 15, 15, 0, 0);

fs::path logsOf(const fs::path& home) {
  return home / "Library" / "Logs";
}

// Opening a FIFO for writing normally blocks until it has a reader, which is what makes one in the
// log's place a test for blocking. A failed ASSERT leaves this helper only, not the test that
// called it.
void makeFifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void plantProfileLink(const fs::path& temporary, const fs::path& link) {
  writeFile(temporary / "profile", "# the user's profile\n");
  fs::create_directories(link.parent_path());
  fs::create_symlink(temporary / "profile", link);
}

// The unused second parameter gives it the signature of `PlantedRow::check`, so rows can name it
// directly.
void expectProfileUnchanged(const fs::path& temporary, const fs::path&) {
  EXPECT_EQ(readFile(temporary / "profile"), "# the user's profile\n");
}

// A missing `home` passes, since the error code turns it into an empty walk. FIFOs and folders
// pass too; only regular files count.
void expectNoLogFile(const fs::path&, const fs::path& home) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(home, error)) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
  }
}

// Gives `folder` to another user, open to everyone, as someone else would have made it.
void makeForeignFolder(const fs::path& folder) {
  // Only the last folder is given away; parents created on the way stay with the user running the
  // test. The explicit chmod is needed because the umask limits the mode that creation gives.
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
}

// Has no `LogFile` member, unlike `KeptLogFileTest`: each test makes its own after the planting,
// so its first look already meets what was planted.
class PlantedFilesTest : public ::testing::TestWithParam<PlantedRow> {
 protected:
  ScopedEnvironment zone{"TZ", "Asia/Tokyo"};
  TemporaryFolder temporary;
  ScopedEnvironment stateHome{"XDG_STATE_HOME", (temporary.path() / "state").c_str()};
  const fs::path home = temporary.path() / "state" / "kelvoran-timestamp";
};

TEST_P(PlantedFilesTest, NothingIsWrittenThroughThemNothingBlocksAndTheRefusalIsSaidOnce) {
  const PlantedRow& row = GetParam();
  // Only root may give a folder away, so these rows are skipped for other users.
  if (row.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  row.plant(temporary.path(), home);
  // Must stand before the first line is written, or the refusal would go to the real standard
  // error.
  StandardErrorCapture standardError;
  LogFile file;
  // The last line of the day, then three of the next: a name planted for tomorrow is met at
  // midnight. Run apart, so that an open() that blocks fails the test instead of hanging it.
  auto lines = std::async(std::launch::async, [&] {
    file.write(logsOf(home), kLastSecondOfTheDay, "last", "f()", 1);
    for (int i = 0; i < 3; ++i) {
      file.write(logsOf(home), kMidnight + std::chrono::seconds(i), "next", "f()", 2);
    }
  });
  if (lines.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // A reader on every FIFO below the home lets the blocked open() return, and the writes after
    // it go somewhere until the lines are done.
    std::vector<UniqueFd> readers;
    for (const auto& entry : fs::recursive_directory_iterator(temporary.path())) {
      if (entry.is_fifo()) {
        // With O_NONBLOCK, opening a FIFO for reading returns at once even without a writer. The
        // descriptors stay in `readers` so that the other end remains open while the lines finish.
        readers.emplace_back(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK));
      }
    }
    // The task uses `file` and `home`, so it has to end before the test returns and destroys them.
    lines.wait();
    FAIL() << "a line blocked";
  }
  // Rethrows here whatever the writing thread threw.
  lines.get();

  const std::vector<std::string> said = standardError.lines();
  if (row.refusal == nullptr) {
    EXPECT_TRUE(said.empty()) << said.front();
  } else {
    // Exactly one, although a refused folder is met by all four lines and a FIFO under tomorrow's
    // name by three. The ASSERT also guards the reads of `said[0]`.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(std::string(" - ") + row.refusal), std::string::npos) << said[0];
    // The text stops at the opening parenthesis, so the test doesn't depend on the line number
    // that follows.
    EXPECT_NE(said[0].find("  at log(message:function:line:)("), std::string::npos) << said[0];
  }
  row.check(temporary.path(), home);
}

// The agent gives its log a standard error that never blocks: the refusal goes there, one line
// without its line feed, and nothing to descriptor 2.
TEST_F(PlantedFilesTest, TheRefusalGoesToTheStandardErrorTheLogWasGiven) {
  makeFifo(logsOf(home) / "kelvoran-timestamp-2024-01-15.log");
  StandardErrorCapture descriptor2;
  std::vector<std::string> given;
  // The callback writes to `given`, which is declared first and so outlives the `LogFile`.
  LogFile file([&given](std::string_view line) { given.emplace_back(line); });
  file.write(logsOf(home), kLastSecondOfTheDay, "last", "f()", 1);

  ASSERT_EQ(given.size(), 1u);
  // The refusal carries the time of the line that met the obstacle, 23:59:59, and not the present
  // time.
  EXPECT_TRUE(given[0].starts_with("2024/01/15 23:59:59 - Log file refused, not a regular file: ["))
      << given[0];
  EXPECT_TRUE(given[0].ends_with(")")) << given[0];
  EXPECT_TRUE(descriptor2.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedFilesTest,
    ::testing::Values(
        PlantedRow{"fifo_at_todays_name", false,
                   [](const fs::path&, const fs::path& home) {
                     makeFifo(logsOf(home) / "kelvoran-timestamp-2024-01-15.log");
                   },
                   "Log file refused, not a regular file: [",
                   [](const fs::path&, const fs::path& home) {
                     // The line for the 15th is lost, but the refusal is not held against the next
                     // day: all three lines for the 16th arrive.
                     EXPECT_EQ(readFile(logsOf(home) / "kelvoran-timestamp-2024-01-16.log"),
                               "2024/01/16 00:00:00 - next  at f()(2)\n"
                               "2024/01/16 00:00:01 - next  at f()(2)\n"
                               "2024/01/16 00:00:02 - next  at f()(2)\n");
                   }},
        PlantedRow{"fifo_at_tomorrows_name", false,
                   [](const fs::path&, const fs::path& home) {
                     makeFifo(logsOf(home) / "kelvoran-timestamp-2024-01-16.log");
                   },
                   "Log file refused, not a regular file: [",
                   [](const fs::path&, const fs::path& home) {
                     // The first line was written before the FIFO was met at midnight, and it must
                     // remain.
                     EXPECT_EQ(readFile(logsOf(home) / "kelvoran-timestamp-2024-01-15.log"),
                               "2024/01/15 23:59:59 - last  at f()(1)\n");
                   }},
        PlantedRow{"link_to_the_profile_at_todays_name", false,
                   [](const fs::path& temporary, const fs::path& home) {
                     plantProfileLink(temporary,
                                      logsOf(home) / "kelvoran-timestamp-2024-01-15.log");
                   },
                   "Log file refused, a symbolic link: [", expectProfileUnchanged},
        PlantedRow{"link_to_the_profile_at_tomorrows_name", false,
                   [](const fs::path& temporary, const fs::path& home) {
                     plantProfileLink(temporary,
                                      logsOf(home) / "kelvoran-timestamp-2024-01-16.log");
                   },
                   "Log file refused, a symbolic link: [", expectProfileUnchanged},
        PlantedRow{"fifo_at_the_folders_path", false,
                   [](const fs::path&, const fs::path& home) { makeFifo(logsOf(home)); },
                   "Log folder refused, not a folder: [", expectNoLogFile},
        PlantedRow{"linked_app_folder", false,
                   [](const fs::path& temporary, const fs::path& home) {
                     // The link's target gets the complete folder chain, so writing through the
                     // link would succeed. An empty Logs folder afterwards shows that the link was
                     // refused and not that a folder was lacking.
                     fs::create_directories(temporary / "elsewhere" / "Library" / "Logs");
                     // Only the parent is made, because `home` itself is to be the link.
                     fs::create_directories(home.parent_path());
                     fs::create_directory_symlink(temporary / "elsewhere", home);
                   },
                   "Log folder refused, a symbolic link: [",
                   [](const fs::path& temporary, const fs::path&) {
                     EXPECT_TRUE(fs::is_empty(temporary / "elsewhere" / "Library" / "Logs"));
                   }},
        PlantedRow{"logs_folder_of_another_user", true,
                   [](const fs::path&, const fs::path& home) { makeForeignFolder(logsOf(home)); },
                   "Log folder refused, owned by another user (uid 65534): [", expectNoLogFile},
        PlantedRow{"app_folder_of_another_user", true,
                   [](const fs::path&, const fs::path& home) {
                     // Both levels belong to the other user, while Logs is left out: the check
                     // fails if a log file turns up below them.
                     makeForeignFolder(home);
                     makeForeignFolder(home / "Library");
                   },
                   "Log folder refused, owned by another user (uid 65534): [",
                   [](const fs::path& temporary, const fs::path& home) {
                     expectNoLogFile(temporary, home);
                     EXPECT_EQ(modeOf(home), 0777u) << "another user's folder is left alone";
                   }},
        PlantedRow{"own_folders_and_file_open_to_everyone", false,
                   [](const fs::path&, const fs::path& home) {
                     // The contrast to the rows above: these belong to the user running the test,
                     // so being open to everyone is no reason for a refusal. The log tightens the
                     // modes and goes on writing.
                     writeFile(logsOf(home) / "kelvoran-timestamp-2024-01-15.log", "earlier\n");
                     for (const fs::path& folder : {home, home / "Library", logsOf(home)}) {
                       ::chmod(folder.c_str(), 0777);
                     }
                     ::chmod((logsOf(home) / "kelvoran-timestamp-2024-01-15.log").c_str(), 0666);
                   },
                   nullptr,
                   [](const fs::path&, const fs::path& home) {
                     for (const fs::path& folder : {home, home / "Library", logsOf(home)}) {
                       // Each level from the app's folder down to Logs is tightened from 0777 to
                       // 0700, and the file below from 0666 to 0600.
                       EXPECT_EQ(modeOf(folder), 0700u) << folder;
                     }
                     const fs::path today = logsOf(home) / "kelvoran-timestamp-2024-01-15.log";
                     EXPECT_EQ(modeOf(today), 0600u);
                     // The existing content is kept; the three later lines belong to the file of
                     // the 16th.
                     EXPECT_EQ(readFile(today), "earlier\n2024/01/15 23:59:59 - last  at f()(1)\n");
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// The race that only O_NOFOLLOW closes: the look at today's name finds the user's own regular
// file, and a link to the user's profile takes its place just before the open. Nothing may go
// through the link, neither a line nor the tightening of its mode.
TEST_F(KeptLogFileTest, ALinkSwappedInBetweenTheLookAndTheOpenIsRefusedAndItsTargetUntouched) {
  // Today's name has to be a regular file at first, so that the look finds nothing to refuse.
  writeFile(today, "earlier\n");
  const fs::path profile = temporary.path() / "profile";
  // Set to 0644 just below, so a change to the log's own 0600 through the link would show in the
  // mode checked at the end.
  writeFile(profile, "# the user's profile\n");
  ::chmod(profile.c_str(), 0644);
  StandardErrorCapture standardError;
  {
    const LinkSwappedInAtOpen swap(kMorningFile, profile);
    write("swapped");
    // Without the swap the remaining checks would pass and prove nothing.
    ASSERT_TRUE(swap.swapped()) << "the log never opened its file after looking at it";
  }
  // Another line once the swap object is gone: the profile must still be untouched, and standard
  // error must still hold a single refusal.
  write("after");

  EXPECT_EQ(readFile(profile), "# the user's profile\n");
  EXPECT_EQ(modeOf(profile), 0644u);
  const std::vector<std::string> said = standardError.lines();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(" - Log file refused, a symbolic link: [" + today.string() + "]"),
            std::string::npos)
      << said[0];
}

// The one log file that `capture` holds.
std::string onlyLogFile(const LogCapture& capture) {
  // Uses EXPECT because ASSERT needs a function that returns void. With no file the result is an
  // empty string, so the caller's own checks fail instead of reading past the list.
  const std::vector<std::string> names = fileNames(capture.logFolder());
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? std::string() : readFile(capture.logFolder() / names.front());
}

TEST(LogTest, TakesTheCallersSourceLine) {
  LogCapture capture;
  // No line number is passed, so the call has to supply its own. The `__LINE__ - 1` that follows
  // holds only while it stands directly below this call.
  log("here", "quit()");
  const std::int64_t callLine = __LINE__ - 1;

  const std::vector<LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "here");
  EXPECT_EQ(lines[0].function, "quit()");
  EXPECT_EQ(lines[0].line, callLine);
}

// The values sit at the edges of the conversion: 9007199254740993 is 2^53 + 1, which a double
// would turn into ...992, and INT64_MIN has no positive counterpart, so negating it before
// printing would overflow.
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
  // Midnight in Tokyo may pass between the two readings of the clock, so the names for both are
  // accepted. Usually they are the same.
  const std::vector<std::string> possible = {
      "kelvoran-timestamp-" + formatDate(before, "yyyy-MM-dd") + ".log",
      "kelvoran-timestamp-" + formatDate(after, "yyyy-MM-dd") + ".log"};
  EXPECT_NE(std::find(possible.begin(), possible.end(), names[0]), possible.end()) << names[0];

  const std::vector<LogLine> lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Comparing as strings is enough: the fields have a fixed width and run from year to second, so
  // text order is time order.
  EXPECT_GE(lines[0].time, formatDate(before, "yyyy/MM/dd HH:mm:ss"));
  EXPECT_LE(lines[0].time, formatDate(after, "yyyy/MM/dd HH:mm:ss"));
}

TEST(LogFolderTest, LiesUnderTheStateHome) {
  useAgentLog();
  TemporaryFolder home;
  // Points the fallback below the temporary folder, so the rows without a usable XDG_STATE_HOME
  // don't touch the real home.
  ScopedEnvironment homeVariable("HOME", home.path().c_str());
  const std::filesystem::path stateHome = home.path() / "state";
  const std::filesystem::path fallback = home.path() / ".local" / "state";

  struct Row {
    const char* name;
    const char* xdgStateHome;
    std::filesystem::path expectedHome;
  };
  // Only an absolute path counts; an unset, empty or relative value leads to .local/state below
  // HOME.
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

    // A real line shows that the log writes where `logDirectory` says and creates the folder when
    // it is missing.
    log("where", "f()");
    EXPECT_EQ(fileNames(expectedFolder).size(), 1u);
    // A relative value taken literally would have made this folder in the working directory.
    EXPECT_FALSE(std::filesystem::exists("relative"));
    // The last three rows share one home. A file left by an earlier row would satisfy the count of
    // one even if the later row wrote nothing.
    std::filesystem::remove_all(row.expectedHome);
  }
}

TEST(LogTest, ThreadsLeaveWholeLinesEachOnce) {
  LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 500;
  {
    // Holds each thread until all eight have arrived, so that their lines really compete. It is
    // declared before the threads and so outlives them.
    std::latch start(kThreads);
    // Leaving the inner block joins the threads, so all lines are written before any is read.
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
    // Counted apart instead of stopping at the first, so a failure shows how many lines were
    // damaged.
    if (line.time.empty() || line.function != "worker()") {
      ++broken;
      continue;
    }
    // The index is in both the message and the line number, as in "thread 3 message 7/7". Parts of
    // two lines mixed together would give a key that is not expected.
    ++seen[line.message + "/" + std::to_string(line.line)];
  }
  EXPECT_EQ(broken, 0);
  // 8 x 500 = 4000 different keys. This has to come before the loop below, where `seen[key]` adds
  // an entry for a key that is missing.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLinesEach});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string key =
          "thread " + std::to_string(t) + " message " + std::to_string(i) + "/" + std::to_string(i);
      ASSERT_EQ(seen[key], 1) << key;
    }
  }
}

// One file shared by several threads while another moves it away again and again: the descriptor
// is replaced under the writers, and every line still lands whole, once, in one of the files.
TEST_F(KeptLogFileTest, ThreadsKeepWholeLinesWhileTheFileIsMovedAwayUnderThem) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 300;
  // Tells the moving loop when the last writer is done; each thread takes one off after its final
  // line.
  std::atomic<int> running{kThreads};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, &running] {
        for (int i = 0; i < kLinesEach; ++i) {
          file.write(folder, kMorningInTokyo, "thread " + std::to_string(t), "worker()", i);
        }
        --running;
      });
    }
    for (int moved = 0; running > 0; ++moved) {
      std::error_code ignored;
      // Each move gets its own number, since renaming onto an earlier name would destroy the lines
      // there. The rename fails while no writer has made the file again; that is ignored, and the
      // skipped number does no harm.
      fs::rename(today, today.string() + "." + std::to_string(moved), ignored);
    }
  }
  std::map<std::string, int> seen;
  std::error_code error;
  // The moved files lie in the same folder as the current one, so this walk collects all of them.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      ++seen[line];
    }
  }
  // 4 x 300 = 1200 different lines: the time is the same in all of them, and the thread and index
  // tell them apart. A torn line would add a key of its own, and a lost one would leave the count
  // short.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLinesEach});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string line = "2024/01/15 08:30:00 - thread " + std::to_string(t) +
                               "  at worker()(" + std::to_string(i) + ")";
      EXPECT_EQ(seen[line], 1) << line;
    }
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
