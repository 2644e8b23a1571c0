/*
 * Exercises the autostart switch on real files in temporary folders, with the XDG environment
 * variables pointed at them. The tests check which entry is in force when user and system copies
 * disagree, what switching on and off writes or removes, and how paths are escaped in the Exec
 * line. Others cover failed writes, file modes and skipped rewrites. Environment and umask belong
 * to the whole process, so small guard objects change them and restore them when a test's scope
 * ends.
 */
#include "platform/linux/system/xdg_autostart.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "common/app_home.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

namespace fs = std::filesystem;
using fakes::readFile;
using fakes::TemporaryFolder;
using fakes::writeFile;

// Sets environment variables for the test and puts back what was there before.
class EnvironmentOverride {
 public:
  EnvironmentOverride() = default;
  // A copy would restore the same variables a second time.
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
  ~EnvironmentOverride() {
    // Runs backwards so that the oldest value of a name is restored last. If XDG_CONFIG_HOME went
    // from its original value to the fixture's folder and then to "config", undoing the newest
    // change first ends at the original.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Remembers the current value and then changes it; nullopt removes the variable, which is not
  // the same as setting it to an empty string.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // Copied into a string before the change, since setenv or unsetenv may invalidate the pointer
    // that getenv returned.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // One pair for each call of set, oldest first; a nullopt value means that the variable did not
  // exist before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

constexpr const char* kEntry = "kelvoran-timestamp.desktop";

// An entry with no key that switches it off. It ends in a newline so that tests can append further
// key lines to the same group.
constexpr const char* kEnabledEntry =
    "[Desktop Entry]\nType=Application\nName=KELVORAN Timestamp\nExec=/usr/bin/kt\n";

// Keeps the home folder, the user's configuration and two system folders under one temporary root,
// so that the tests do not depend on the machine's own autostart entries.
class XdgAutostartTest : public ::testing::Test {
 protected:
  // Only names the folders and creates none of them, so a test starts with no entry in place.
  void SetUp() override {
    environment.set("HOME", (root.path() / "home").string());
    environment.set("XDG_CONFIG_HOME", (root.path() / "config").string());
    environment.set("XDG_CONFIG_DIRS",
                    (root.path() / "system1").string() + ":" + (root.path() / "system2").string());
  }

  fs::path userEntry() const { return root.path() / "config" / "autostart" / kEntry; }
  // Takes 1 or 2, the folders listed in XDG_CONFIG_DIRS; folder 1 comes first there and so has
  // precedence.
  fs::path systemEntry(int which) const {
    return root.path() / ("system" + std::to_string(which)) / "autostart" / kEntry;
  }

  // Members are destroyed in reverse order, so the environment is restored before the folder
  // object goes.
  TemporaryFolder root;
  EnvironmentOverride environment;
};

TEST_F(XdgAutostartTest, IsEnabledReportsTheEntryInForce) {
  struct Row {
    const char* name;
    // A null text in one of these three columns means that no file exists in that place.
    const char* user;
    const char* system1;
    const char* system2;
    bool expected;
  };
  const std::string hidden = std::string(kEnabledEntry) + "Hidden=true\n";
  const std::string gnomeOff = std::string(kEnabledEntry) + "X-GNOME-Autostart-enabled=false\n";
  const std::string gnomeOn = std::string(kEnabledEntry) + "X-GNOME-Autostart-enabled=true\n";
  const std::string hiddenFalse = std::string(kEnabledEntry) + "Hidden=false\n";
  const std::string hiddenSpaced = std::string(kEnabledEntry) + "Hidden = true  \n";
  // The second header ends the [Desktop Entry] group, so this Hidden line belongs to another group
  // and must not count.
  const std::string hiddenElsewhere =
      std::string(kEnabledEntry) + "[Desktop Action Other]\nHidden=true\n";
  // The first copy found decides alone, in the order user, system1, system2. A hidden copy in
  // system1 therefore means off even though system2 holds an enabled one, and an enabled user copy
  // wins over a hidden system copy.
  const Row rows[] = {
      {"no files", nullptr, nullptr, nullptr, false},
      {"user copy", kEnabledEntry, nullptr, nullptr, true},
      {"user copy Hidden=true", hidden.c_str(), nullptr, nullptr, false},
      {"user copy Hidden=false", hiddenFalse.c_str(), nullptr, nullptr, true},
      {"user copy Hidden with blanks around", hiddenSpaced.c_str(), nullptr, nullptr, false},
      {"Hidden=true outside [Desktop Entry]", hiddenElsewhere.c_str(), nullptr, nullptr, true},
      {"user copy GNOME-disabled", gnomeOff.c_str(), nullptr, nullptr, false},
      {"user copy GNOME-enabled", gnomeOn.c_str(), nullptr, nullptr, true},
      {"system copy only", nullptr, kEnabledEntry, nullptr, true},
      {"system copy in the second folder", nullptr, nullptr, kEnabledEntry, true},
      {"system copy hidden", nullptr, hidden.c_str(), nullptr, false},
      {"system copy GNOME-disabled", nullptr, gnomeOff.c_str(), nullptr, false},
      {"system copy hidden by user copy", hidden.c_str(), kEnabledEntry, nullptr, false},
      {"system copy disabled by user copy", gnomeOff.c_str(), kEnabledEntry, nullptr, false},
      {"user copy over a hidden system copy", kEnabledEntry, hidden.c_str(), nullptr, true},
      {"first system folder shadows the second", nullptr, hidden.c_str(), kEnabledEntry, false},
      {"first system folder enables over the second", nullptr, kEnabledEntry, hidden.c_str(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps the files of one row from deciding the next.
    TemporaryFolder folder;
    EnvironmentOverride env;
    env.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
    env.set("XDG_CONFIG_DIRS",
            (folder.path() / "system1").string() + ":" + (folder.path() / "system2").string());
    const std::pair<const char*, fs::path> files[] = {
        {row.user, folder.path() / "config" / "autostart" / kEntry},
        {row.system1, folder.path() / "system1" / "autostart" / kEntry},
        {row.system2, folder.path() / "system2" / "autostart" / kEntry},
    };
    for (const auto& [text, file] : files) {
      if (text != nullptr) {
        writeFile(file, text);
      }
    }
    EXPECT_EQ(XdgAutostart("/usr/bin/kt").isEnabled(), row.expected);
  }
}

TEST_F(XdgAutostartTest, RelativeConfigHomeMeansTheDotConfigFolder) {
  // Neither value is an absolute path, so both must lead to .config under HOME. Switching off at
  // the end of a round removes the entry, so the next round starts without one.
  for (const char* value : {"config", ""}) {
    SCOPED_TRACE(value);
    environment.set("XDG_CONFIG_HOME", std::string(value));
    XdgAutostart autostart("/usr/bin/kt");
    autostart.setEnabled(true);
    EXPECT_TRUE(fs::exists(root.path() / "home" / ".config" / "autostart" / kEntry));
    EXPECT_TRUE(autostart.isEnabled());
    autostart.setEnabled(false);
    EXPECT_FALSE(fs::exists(root.path() / "home" / ".config" / "autostart" / kEntry));
  }
}

TEST_F(XdgAutostartTest, UserEntryThatIsAFolderCountsAsMissing) {
  // A directory now occupies the path where the user's entry would be; it must not mask the system
  // copy written next.
  fs::create_directories(userEntry());
  writeFile(systemEntry(1), kEnabledEntry);
  XdgAutostart autostart("/usr/bin/kt");
  EXPECT_TRUE(autostart.isEnabled());
  // Not ours to remove, and not writable either: switching off cannot take effect.
  autostart.setEnabled(false);
  EXPECT_TRUE(fs::is_directory(userEntry()));
  EXPECT_TRUE(autostart.isEnabled());
}

TEST(XdgBaseDirectories, ConfigDirsKeepsAbsoluteEntriesInOrder) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    std::vector<fs::path> expected;
  };
  // The default stands in only for an unset or empty variable. A list with no absolute entry gives
  // an empty result, as "relative" shows. In "relative:/a::b/c:/d" the parts "relative", "" and
  // "b/c" are skipped, which leaves /a and /d in their order.
  const Row rows[] = {
      {"unset", std::nullopt, {"/etc/xdg"}},
      {"empty", "", {"/etc/xdg"}},
      {"one", "/opt/xdg", {"/opt/xdg"}},
      {"several", "/a:/b/c:/d", {"/a", "/b/c", "/d"}},
      {"relative and empty entries skipped", "relative:/a::b/c:/d", {"/a", "/d"}},
      {"only relative", "relative", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvironmentOverride env;
    env.set("XDG_CONFIG_DIRS", row.value);
    EXPECT_EQ(xdgConfigDirs(), row.expected);
  }
}

TEST(XdgBaseDirectories, ConfigHomeFallsBackToHome) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    fs::path expected;
  };
  // The XDG rule is that these paths must be absolute, so "config" is treated like an unset
  // variable and not resolved against the working directory.
  const Row rows[] = {
      {"absolute", "/srv/config", "/srv/config"},
      {"unset", std::nullopt, "/home/someone/.config"},
      {"empty", "", "/home/someone/.config"},
      {"relative", "config", "/home/someone/.config"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvironmentOverride env;
    env.set("HOME", "/home/someone");
    env.set("XDG_CONFIG_HOME", row.value);
    EXPECT_EQ(xdgConfigHome(), row.expected);
  }
}

TEST(DesktopEntryExecValue, QuotesAndEscapesAsTheEntryFormatAsks) {
  struct Row {
    const char* name;
    std::string path;
    std::string expected;
  };
  // Two layers of escaping show here. Quoting puts a backslash before a dollar, backtick, double
  // quote or backslash, and the string format of the entry then doubles each backslash. A dollar
  // so gets two backslashes in the file, and one backslash becomes four. Tab and newline pass only
  // the second layer, as \t and \n. A percent sign is doubled because a single one starts a field
  // code, and it needs no quotes.
  const Row rows[] = {
      {"plain", "/usr/bin/kelvoran-timestamp", "/usr/bin/kelvoran-timestamp"},
      {"space", "/opt/My App/kt", "\"/opt/My App/kt\""},
      {"dollar", "/opt/a$b/kt", "\"/opt/a\\\\$b/kt\""},
      {"backslash", "/opt/a\\b/kt", "\"/opt/a\\\\\\\\b/kt\""},
      {"double quote", "/opt/a\"b/kt", "\"/opt/a\\\\\"b/kt\""},
      {"backtick", "/opt/a`b/kt", "\"/opt/a\\\\`b/kt\""},
      {"single quote", "/opt/a'b/kt", "\"/opt/a'b/kt\""},
      {"semicolon", "/opt/a;b/kt", "\"/opt/a;b/kt\""},
      {"tab", "/opt/a\tb/kt", "\"/opt/a\\tb/kt\""},
      {"newline", "/opt/a\nb/kt", "\"/opt/a\\nb/kt\""},
      {"percent needs no quotes", "/opt/100%/kt", "/opt/100%%/kt"},
      {"percent inside quotes", "/opt/100% sure/kt", "\"/opt/100%% sure/kt\""},
      {"equals and plus are plain", "/opt/a=b+c/kt", "/opt/a=b+c/kt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(desktopEntryExecValue(row.path), row.expected);
  }
}

TEST_F(XdgAutostartTest, SwitchingOnAndOffWithoutSystemCopy) {
  // The $HOME here is literally part of the path; its escaping below keeps it from being read as a
  // variable.
  XdgAutostart autostart("/opt/Kelvoran Apps/$HOME/kelvoran-timestamp");
  autostart.setEnabled(true);
  EXPECT_TRUE(autostart.isEnabled());
  EXPECT_EQ(readFile(userEntry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=KELVORAN Timestamp\n"
            "Exec=\"/opt/Kelvoran Apps/\\\\$HOME/kelvoran-timestamp\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The atomic write leaves no temporary file behind for a session to trip over.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(userEntry().parent_path()), fs::directory_iterator()),
      1);

  autostart.setEnabled(true);
  EXPECT_TRUE(autostart.isEnabled());

  autostart.setEnabled(false);
  EXPECT_FALSE(autostart.isEnabled());
  EXPECT_FALSE(fs::exists(userEntry()));

  // With no system copy to mask, a repeated switch-off must not create a hidden entry.
  autostart.setEnabled(false);
  EXPECT_FALSE(autostart.isEnabled());
  EXPECT_FALSE(fs::exists(userEntry()));
}

TEST_F(XdgAutostartTest, WrittenEntriesPassTheDesktopFileValidator) {
  // The validator is a separate program, so a machine without it skips the test and does not fail.
  if (!fs::exists("/usr/bin/desktop-file-validate")) {
    GTEST_SKIP() << "desktop-file-validate is not installed";
  }
  const char* paths[] = {
      "/usr/bin/kelvoran-timestamp",
      "/opt/My App/kt",
      "/opt/a$b/kt",
      "/opt/a\\b/kt",
      "/opt/a\"b/kt",
      "/opt/a`b/kt",
      "/opt/100%/kt",
      "/opt/a;b&c|d/kt",
      "/opt/~user/(x)/kt",
      "/opt/a'b/kt",
      "/opt/tab\tx/kt",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // Every round replaces the same user entry, so the validator sees the one for the current
    // path.
    XdgAutostart(path).setEnabled(true);
    // The single quotes protect the entry's location from the shell. The unusual executable paths
    // are inside the file and do not reach the command line.
    const std::string command = "/usr/bin/desktop-file-validate '" + userEntry().string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << readFile(userEntry());
  }
}

// Removing the user's copy would not be enough here, because the system copy would then be in
// force. A user copy with Hidden=true has to mask it.
TEST_F(XdgAutostartTest, SwitchingOffOverASystemCopyWritesAHiddenUserCopy) {
  writeFile(systemEntry(2), kEnabledEntry);
  XdgAutostart autostart("/usr/bin/kelvoran-timestamp");
  EXPECT_TRUE(autostart.isEnabled());

  autostart.setEnabled(false);
  EXPECT_FALSE(autostart.isEnabled());
  EXPECT_EQ(readFile(userEntry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=KELVORAN Timestamp\n"
            "Exec=/usr/bin/kelvoran-timestamp\n"
            "Hidden=true\n");
  // The system copy is only masked, and its content stays as it was.
  EXPECT_EQ(readFile(systemEntry(2)), kEnabledEntry);

  autostart.setEnabled(true);
  EXPECT_TRUE(autostart.isEnabled());
  // Switching on writes a whole new entry, so the Hidden line is gone and not merely set to false.
  EXPECT_EQ(readFile(userEntry()).find("Hidden"), std::string::npos);
}

TEST_F(XdgAutostartTest, SwitchingOnReplacesAnEntryThatDisablesIt) {
  writeFile(userEntry(), std::string(kEnabledEntry) + "X-GNOME-Autostart-enabled=false\n");
  XdgAutostart autostart("/usr/bin/kelvoran-timestamp");
  ASSERT_FALSE(autostart.isEnabled());
  autostart.setEnabled(true);
  EXPECT_TRUE(autostart.isEnabled());
}

TEST_F(XdgAutostartTest, AFileInTheWayOfTheAutostartFolder) {
  // A regular file has the name that the folder needs, so the folder cannot be created and no
  // entry can be written.
  writeFile(root.path() / "config" / "autostart", "not a folder");
  XdgAutostart autostart("/usr/bin/kelvoran-timestamp");

  autostart.setEnabled(true);
  // The failed write shows up through isEnabled, which reports the state on disk and not the last
  // request.
  EXPECT_FALSE(autostart.isEnabled());
  EXPECT_EQ(readFile(root.path() / "config" / "autostart"), "not a folder");

  // With a system copy in force, a switch-off that cannot be written leaves the start on.
  writeFile(systemEntry(1), kEnabledEntry);
  autostart.setEnabled(false);
  EXPECT_TRUE(autostart.isEnabled());
}

// Sets the process's umask for the test and puts the one before back.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, so a single call both sets the new one and saves the old.
  explicit ScopedUmask(mode_t mask) : saved(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(saved); }

 private:
  mode_t saved;
};

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits. If stat fails, the test is marked as failed and the zeroed status gives 0.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(XdgAutostartTest, FoldersItCreatesAreTheUsersAloneWhateverTheUmask) {
  // With a umask of 0 the system removes no permission bits, so 0700 appears only if the code asks
  // for it. Under a mask of 077 a folder requested with 0777 would also end as 0700 and hide the
  // difference.
  ScopedUmask open(0);
  XdgAutostart("/usr/bin/kelvoran-timestamp").setEnabled(true);
  ASSERT_TRUE(fs::exists(userEntry()));
  EXPECT_EQ(modeOf(root.path() / "config"), 0700u);
  EXPECT_EQ(modeOf(userEntry().parent_path()), 0700u);
  EXPECT_EQ(modeOf(userEntry()), 0644u);
}

TEST_F(XdgAutostartTest, AnExistingFolderKeepsItsMode) {
  fs::create_directories(userEntry().parent_path());
  // Set explicitly because the mode from create_directories depends on the umask; 0755 differs
  // from the 0700 of a newly created folder.
  fs::permissions(userEntry().parent_path(), static_cast<fs::perms>(0755));
  XdgAutostart("/usr/bin/kelvoran-timestamp").setEnabled(true);
  EXPECT_EQ(modeOf(userEntry().parent_path()), 0755u);
}

// Tells whether a file was replaced or rewritten: replacement by rename changes the inode, and
// writing in place changes the modification time, compared down to the nanosecond.
struct FileIdentity {
  ino_t inode = 0;
  struct timespec modified {};
  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileIdentity identityOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return {status.st_ino, status.st_mtim};
}

TEST_F(XdgAutostartTest, AnEntryThatAlreadySaysSoIsNotWrittenAgain) {
  XdgAutostart autostart("/usr/bin/kelvoran-timestamp");
  autostart.setEnabled(true);
  const FileIdentity first = identityOf(userEntry());
  // A rename would give a new inode; a write in place a new modification time, so an old one is
  // set to tell them apart on a file system with a coarse clock.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, userEntry().c_str(), old, 0), 0);
  const FileIdentity aged = identityOf(userEntry());
  // Confirms that the old time took effect; otherwise a rewrite within the same clock tick could
  // go unnoticed below.
  ASSERT_FALSE(aged == first);

  // The wanted content equals what is on disk, so neither inode nor modification time may change.
  autostart.setEnabled(true);
  EXPECT_TRUE(identityOf(userEntry()) == aged);

  // Another executable, or an entry that differs in any byte, is written anew.
  XdgAutostart("/opt/kelvoran/kelvoran-timestamp").setEnabled(true);
  // Compared with the aged identity, so even a write that kept the inode would show through its
  // new time.
  EXPECT_FALSE(identityOf(userEntry()) == aged);
  EXPECT_NE(readFile(userEntry()).find("Exec=/opt/kelvoran/kelvoran-timestamp\n"),
            std::string::npos);
}

}  // namespace
}  // namespace KELVORAN_Timestamp
