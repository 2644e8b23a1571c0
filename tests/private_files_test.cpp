/*
 * Checks that the log and the defaults store create their folders with mode 0700 and their files
 * with 0600 whatever the process's umask is, and that existing files below the home can be
 * tightened to the same modes. The creation tests run once per umask inside a temporary state
 * folder. The remaining tests call tightenPrivateFiles() and createPrivateFolders() directly, with
 * links, missing paths and files standing where folders belong.
 */
#include "common/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/app_home.h"
#include "diagnostics/log.h"
#include "platform/linux/sqlite_defaults_store.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::writeFile;

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 drops the file
// type but keeps the set-id and sticky bits, so a stray one fails a comparison with 0700. A
// missing path records a failure and returns 0.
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
  // umask() returns the mask it replaces, which is the value the destructor puts back.
  explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous); }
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
  // The order of these members matters: the environment value is built from the temporary path,
  // and the folder exists before the umask changes. Destruction runs in reverse, so the umask is
  // restored first and the folder goes last.
  TemporaryFolder temporary;
  ScopedEnvironment stateHome{"XDG_STATE_HOME", (temporary.path() / "state").c_str()};
  ScopedUmask umask{GetParam().mask};
};

TEST_P(PrivateFilesTest, TheLogMakesItsFoldersAndFilePrivate) {
  log("operation check...", "applicationDidFinishLaunching(_:)", 1);
  const fs::path home = appHomeDirectory();
  for (const fs::path& folder :
       {temporary.path() / "state", home, home / "Library", home / "Library" / "Logs"}) {
    EXPECT_EQ(modeOf(folder), 0700U) << folder;
  }
  // With no log file the loop below would check nothing and pass.
  ASSERT_FALSE(fs::is_empty(logDirectory()));
  for (const auto& file : fs::directory_iterator(logDirectory())) {
    EXPECT_EQ(modeOf(file.path()), 0600U) << file.path();
  }
}

TEST_P(PrivateFilesTest, TheStoreMakesItsFolderAndEveryFileOfItPrivate) {
  {
    // The inner block keeps the store open during the checks, because SQLite normally deletes the
    // -wal and -shm files when the last connection closes.
    SqliteDefaultsStore store(defaultsStorePath());
    store.setString("開始時の打刻_20240115083000", "20240115083000");
    EXPECT_EQ(modeOf(defaultsStorePath().parent_path()), 0700U);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path file = defaultsStorePath();
      file += suffix;
      if (fs::exists(file)) {
        EXPECT_EQ(modeOf(file), 0600U) << file;
      } else {
        // Side files may be absent, but the empty suffix names the store itself, for which this
        // comparison fails.
        EXPECT_STRNE(suffix, "") << "no store file";
      }
    }
  }
  EXPECT_EQ(modeOf(appHomeDirectory()), 0700U);
}

// With umask 0 a plain creation call would leave access for everyone, with 022 read access for
// others, and 077 already removes both. The same modes are expected under all three.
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
  // The link lies below the home but its target does not. Since chmod follows links, the target
  // keeps 0644 only if the walk skips the link.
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

// A missing home is not created, and a plain file at its path keeps its 0644.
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
  createPrivateFolders(temporary.path() / "file" / "below", error);
  EXPECT_TRUE(error);

  const fs::path existing = temporary.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0750);
  // The error object still holds the first call's failure, so the check after this call also shows
  // that success clears it. The existing parent keeps 0750; the new level alone gets 0700.
  createPrivateFolders(existing / "new", error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(modeOf(existing), 0750U);
  EXPECT_EQ(modeOf(existing / "new"), 0700U);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
