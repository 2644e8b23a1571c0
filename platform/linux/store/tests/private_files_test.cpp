/*
 * Checks on a real file system that the agent's folders come out 0700 and its files 0600 whatever
 * the umask, and that a folder which is a link, a FIFO or another user's is refused instead of
 * used. One parameterized suite runs the log and the store under three umasks. A second plants
 * something at the Preferences folder and puts each row through createPrivateFolders directly and
 * then through SqliteDefaultsStore, which has to log the refusal and fall back to memory. The
 * other tests build small trees in a temporary folder. Cases that need a folder of another user's
 * are skipped unless run as root.
 */
#include "common/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/app_home.h"
#include "diagnostics/log.h"
#include "platform/linux/store/sqlite_defaults_store.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

namespace fs = std::filesystem;
using fakes::LogCapture;
using fakes::ScopedEnvironment;
using fakes::TemporaryFolder;
using fakes::writeFile;

// Reads the mode with lstat, so a link reports its own bits and not those of its target. The mask
// 07777 keeps setuid, setgid and sticky beside the permissions, so a stray sticky bit on a 0700
// folder fails the comparison. A path that does not exist adds a failure and yields 0, which no
// test here expects.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "no " << path;
    return 0;
  }
  return status.st_mode & 07777;
}

// Sets the process's umask for the lifetime of the object.
class ScopedUmask {
 public:
  // The system call returns the old mask while it sets the new one, so one call both saves and
  // replaces. The mask belongs to the whole process, not to a thread.
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
  // A copy would put the saved mask back a second time, whenever the copy happened to die.
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous;
};

struct UmaskRow {
  const char* name;
  mode_t mask;
};

class PrivateFilesTest : public ::testing::TestWithParam<UmaskRow> {
 protected:
  // A constructor's body runs after the members are built, so the variable and the umask below are
  // already in place when the log is set up.
  PrivateFilesTest() { fakes::useAgentLog(); }

  // Must stay ahead of stateHome, whose initializer asks it for its path. Members are destroyed in
  // reverse, so this object also outlives the two guards below.
  TemporaryFolder temporary;
  ScopedEnvironment stateHome{"XDG_STATE_HOME", (temporary.path() / "state").c_str()};
  // Last of the three, so the mask is changed only after the temporary folder exists and is
  // restored before the other members go.
  ScopedUmask umask{GetParam().mask};
};

// The first log line creates the whole chain of folders down from the state folder, which does not
// exist yet, so each level has to be made with the right mode and not just the last one.
TEST_P(PrivateFilesTest, TheLogMakesItsFoldersAndFilePrivate) {
  log("operation check...", "applicationDidFinishLaunching(_:)", 1);
  const fs::path home = appHomeDirectory();
  for (const fs::path& folder :
       {temporary.path() / "state", home, home / "Library", home / "Library" / "Logs"}) {
    EXPECT_EQ(modeOf(folder), 0700U) << folder;
  }
  // Without this an empty log folder would let the loop below pass with no file looked at.
  ASSERT_FALSE(fs::is_empty(logDirectory()));
  for (const auto& file : fs::directory_iterator(logDirectory())) {
    EXPECT_EQ(modeOf(file.path()), 0600U) << file.path();
  }
}

// The modes are read while the store is still open, because SQLite deletes the -wal and -shm files
// when the last connection closes in WAL mode.
TEST_P(PrivateFilesTest, TheStoreMakesItsFolderAndEveryFileOfItPrivate) {
  {
    SqliteDefaultsStore store(defaultsStorePath());
    store.setString("開始時の打刻_20240115083000", "20240115083000");
    EXPECT_EQ(modeOf(defaultsStorePath().parent_path()), 0700U);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path file = defaultsStorePath();
      file += suffix;
      if (fs::exists(file)) {
        EXPECT_EQ(modeOf(file), 0600U) << file;
      } else {
        // The two journal files may be absent, as they are where a rollback journal is used. Only
        // the store file itself, the empty suffix, has to exist.
        EXPECT_STRNE(suffix, "") << "no store file";
      }
    }
  }
  EXPECT_EQ(modeOf(appHomeDirectory()), 0700U);
}

// A folder asked for with 0777 would come out 0755 under 022, 0777 under 0 and 0700 under 077.
// Only the last row could pass by luck, so the other two prove that the mode is set on purpose.
INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFilesTest,
                         ::testing::Values(UmaskRow{"umask022", 022}, UmaskRow{"umask000", 0},
                                           UmaskRow{"umask077", 077}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TightenPrivateFilesTest, TakesGroupAndOtherAccessFromEverythingBelowTheHome) {
  TemporaryFolder temporary;
  const fs::path home = temporary.path() / "kelvoran-timestamp";
  const fs::path log = home / "Library" / "Logs" / "kelvoran-timestamp-2024-01-15.log";
  const fs::path store = home / "Library" / "Preferences" / "kelvoran-timestamp.sqlite3";
  writeFile(log, "line\n");
  writeFile(store, "");
  const fs::path outside = temporary.path() / "shared.txt";
  writeFile(outside, "not ours\n");
  // The link lies inside the home and its target outside. chmod follows links, so a walk that did
  // not tell links apart would turn shared.txt from 0644 into 0600.
  fs::create_symlink(outside, home / "Library" / "link");
  for (const fs::path& folder : {home, home / "Library", log.parent_path(), store.parent_path()}) {
    ::chmod(folder.c_str(), 0755);
  }
  ::chmod(log.c_str(), 0644);
  ::chmod(store.c_str(), 0666);
  ::chmod(outside.c_str(), 0644);

  tightenPrivateFiles(home);

  for (const fs::path& folder : {home, home / "Library", log.parent_path(), store.parent_path()}) {
    EXPECT_EQ(modeOf(folder), 0700U) << folder;
  }
  EXPECT_EQ(modeOf(log), 0600U);
  EXPECT_EQ(modeOf(store), 0600U);
  EXPECT_EQ(modeOf(outside), 0644U) << "a link was followed";
}

// A home that does not exist must not be created by the call, and a regular file standing at its
// path keeps its 0644.
TEST(TightenPrivateFilesTest, AMissingHomeOrAFileInItsPlaceChangesNothing) {
  TemporaryFolder temporary;
  tightenPrivateFiles(temporary.path() / "missing");
  EXPECT_FALSE(fs::exists(temporary.path() / "missing"));

  const fs::path file = temporary.path() / "kelvoran-timestamp";
  writeFile(file, "");
  ::chmod(file.c_str(), 0644);
  tightenPrivateFiles(file);
  EXPECT_EQ(modeOf(file), 0644U);
}

TEST(CreatePrivateFoldersTest, AFileInTheWayIsAnErrorAndAnExistingFolderIsLeftAsItIs) {
  TemporaryFolder temporary;
  writeFile(temporary.path() / "file", "");
  std::error_code error;
  std::string refusal;
  // A regular file is a parent in this path, so no folder can be made below it. Both the error
  // code and the text for the caller's log must say so.
  createPrivateFolders(temporary.path() / "file" / "below", error, refusal);
  EXPECT_TRUE(error);
  EXPECT_FALSE(refusal.empty());

  const fs::path existing = temporary.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0750);
  // Both variables still hold the failure of the first call, so the checks that follow also show
  // that a success clears them.
  createPrivateFolders(existing / "new", error, refusal);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(refusal, "");
  // The parent that was already there keeps 0750 and only the new folder gets 0700. Compare the
  // own_folders_open_to_everyone row below, where 0777 folders of the agent's home are expected to
  // be tightened.
  EXPECT_EQ(modeOf(existing), 0750U);
  EXPECT_EQ(modeOf(existing / "new"), 0700U);
}

// The same number is spelled out in the expected refusal text of the preferences_of_another_user
// row, so the two must change together.
constexpr uid_t kNobody = 65534;

// Gives `folder` to another user, open to everyone, as someone else would have made it.
void makeForeignFolder(const fs::path& folder) {
  fs::create_directories(folder);
  // A failed assertion returns from this helper only; the test that called it carries on.
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
}

// The store's folder, in the agent's home, with something else's making in the way.
struct PlantedFolderRow {
  const char* name;
  // Set for rows that call chown; both tests skip them when the effective user is not root.
  bool needsRoot;
  std::function<void(const fs::path& home)> plant;
  // A default-constructed code stands for a folder that is accepted.
  std::error_code error;
  const char* logged;  // the refusal's log line up to the path; none when accepted
  std::function<void(const fs::path& home)> check;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name; otherwise it
  // would dump the bytes of the struct.
  friend void PrintTo(const PlantedFolderRow& row, std::ostream* out) { *out << row.name; }
};

class PlantedFolderTest : public ::testing::TestWithParam<PlantedFolderRow> {
 protected:
  LogCapture capture;
  const fs::path home = appHomeDirectory();
  const fs::path preferences = home / "Library" / "Preferences";
};

TEST_P(PlantedFolderTest, IsRefusedUnlessItIsTheUsersOwnAndThenItIsTightened) {
  const PlantedFolderRow& row = GetParam();
  if (row.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  row.plant(home);
  std::error_code error;
  std::string refusal;
  createPrivateFolders(preferences, error, refusal);
  // Error codes compare equal only when both value and category agree, so an errno with the same
  // number would not pass.
  EXPECT_EQ(error, row.error) << error.message();
  if (row.logged == nullptr) {
    EXPECT_EQ(refusal, "");
  } else {
    // The text handed back lacks the prefix that the log line carries, while the row holds the
    // logged form, so the prefix is added before comparing.
    EXPECT_TRUE(("Folder refused: " + refusal).starts_with(row.logged)) << refusal;
    EXPECT_TRUE(refusal.ends_with("]")) << refusal;
  }
  EXPECT_EQ(capture.entries(), std::vector<std::string>{}) << "the caller says what it refused";
  row.check(home);
}

// The store says which folder was refused, and right after it that its entries stay in memory.
TEST_P(PlantedFolderTest, TheStoreLogsTheRefusalAndThenThatItKeepsItsEntriesInMemory) {
  const PlantedFolderRow& row = GetParam();
  if (row.needsRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  row.plant(home);
  const SqliteDefaultsStore store(defaultsStorePath());
  EXPECT_EQ(store.isPersistent(), row.logged == nullptr);

  const std::vector<std::string> entries = capture.entries();
  const auto refusals = std::count_if(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with("Folder refused: ");
  });
  if (row.logged == nullptr) {
    EXPECT_EQ(refusals, 0);
  } else {
    ASSERT_EQ(refusals, 1);
    const auto line = std::find_if(entries.begin(), entries.end(), [](const std::string& e) {
      return e.starts_with("Folder refused: ");
    });
    EXPECT_TRUE(line->starts_with(row.logged)) << *line;
    EXPECT_TRUE(line->ends_with("]  at createPrivateFolders(_:error:)")) << *line;
    // The store's own message must directly follow the refusal. Here line is an iterator, so
    // line[1] is the next entry, and this check keeps it from reading past the end.
    ASSERT_NE(line + 1, entries.end());
    EXPECT_TRUE(
        line[1].starts_with("Defaults store unavailable, entries kept in memory for this run: [" +
                            defaultsStorePath().string() + "] " + row.error.message() + "  at "))
        << line[1];
  }
  row.check(home);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlantedFolderTest,
    ::testing::Values(
        PlantedFolderRow{
            "preferences_of_another_user", true,
            [](const fs::path& home) { makeForeignFolder(home / "Library" / "Preferences"); },
            make_error_code(PrivateFileRefusal::ownedByAnotherUser),
            "Folder refused: owned by another user (uid 65534): [",
            [](const fs::path& home) {
              // A refused folder is left as found: tightening it first would show up as 0700.
              EXPECT_EQ(modeOf(home / "Library" / "Preferences"), 0777U);
            }},
        PlantedFolderRow{"fifo_in_place_of_the_preferences", false,
                         [](const fs::path& home) {
                           fs::create_directories(home / "Library");
                           ASSERT_EQ(::mkfifo((home / "Library" / "Preferences").c_str(), 0600), 0);
                         },
                         make_error_code(PrivateFileRefusal::notAFolder),
                         "Folder refused: not a folder: [", [](const fs::path&) {}},
        PlantedFolderRow{"linked_preferences_folder", false,
                         [](const fs::path& home) {
                           fs::create_directories(home.parent_path() / "elsewhere");
                           fs::create_directories(home / "Library");
                           // The target exists and belongs to the test's user, so the link itself
                           // is the only ground for refusing it.
                           fs::create_directory_symlink(home.parent_path() / "elsewhere",
                                                        home / "Library" / "Preferences");
                         },
                         make_error_code(PrivateFileRefusal::symbolicLink),
                         "Folder refused: a symbolic link: [",
                         [](const fs::path& home) {
                           EXPECT_TRUE(fs::is_empty(home.parent_path() / "elsewhere"));
                         }},
        PlantedFolderRow{"own_folders_open_to_everyone", false,
                         [](const fs::path& home) {
                           fs::create_directories(home / "Library" / "Preferences");
                           for (const fs::path& folder :
                                {home, home / "Library", home / "Library" / "Preferences"}) {
                             ::chmod(folder.c_str(), 0777);
                           }
                         },
                         std::error_code(), nullptr,
                         [](const fs::path& home) {
                           for (const fs::path& folder :
                                {home, home / "Library", home / "Library" / "Preferences"}) {
                             EXPECT_EQ(modeOf(folder), 0700U) << folder;
                           }
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlantedFolderStoreTest, AStoreWhoseFolderIsAnotherUsersKeepsItsEntriesInMemory) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  LogCapture capture;
  makeForeignFolder(defaultsStorePath().parent_path());
  SqliteDefaultsStore store(defaultsStorePath());
  store.setString("開始時の打刻_20240115083000", "20240115083000");
  EXPECT_EQ(store.string("開始時の打刻_20240115083000"), "20240115083000");
  // The folder is open to everyone and the test runs as root, so writing there would have worked;
  // its being empty shows that the store held back by choice.
  EXPECT_TRUE(fs::is_empty(defaultsStorePath().parent_path()));
}

TEST(TightenPrivateFilesTest, LeavesALinkedHomeAndAnotherUsersFolderAlone) {
  TemporaryFolder temporary;
  const fs::path elsewhere = temporary.path() / "elsewhere";
  writeFile(elsewhere / "file", "");
  ::chmod(elsewhere.c_str(), 0755);
  ::chmod((elsewhere / "file").c_str(), 0644);
  const fs::path linkedHome = temporary.path() / "linked";
  fs::create_directory_symlink(elsewhere, linkedHome);
  tightenPrivateFiles(linkedHome);
  EXPECT_EQ(modeOf(elsewhere), 0755U);
  EXPECT_EQ(modeOf(elsewhere / "file"), 0644U);

  // The linked-home half has already run, and a failure in it still counts although the rest is
  // skipped.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  const fs::path home = temporary.path() / "kelvoran-timestamp";
  const fs::path foreign = home / "Library" / "Logs";
  writeFile(foreign / "kelvoran-timestamp-2024-01-15.log", "");
  ::chmod((foreign / "kelvoran-timestamp-2024-01-15.log").c_str(), 0666);
  makeForeignFolder(foreign);
  ::chmod((home / "Library").c_str(), 0755);
  tightenPrivateFiles(home);
  EXPECT_EQ(modeOf(home / "Library"), 0700U);
  EXPECT_EQ(modeOf(foreign), 0777U);
  // Only the folder was handed to the other user; the log in it is still the test's own. It keeps
  // 0666 because the walk does not go into a foreign folder.
  EXPECT_EQ(modeOf(foreign / "kelvoran-timestamp-2024-01-15.log"), 0666U);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
