/*
 * Exercises the service host check on its own, then the loading of settings from INI files in
 * folders made for the test. A fixture points the XDG variables at a temporary root; a test writes
 * its files there, calls load(), and compares the host, CA bundle or resend switch with what the
 * ranking of the files should give. Many tests also read back the log, where a rejected,
 * locked-out, unknown or unreadable entry has to appear and an ordinary load leaves nothing. The
 * environment and the files must be in place before load() runs, and TearDown() puts the
 * environment back for the next test.
 */
#include "platform/linux/desktop/service_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "tests/fakes/log_capture.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

namespace fs = std::filesystem;
using fakes::TemporaryFolder;
using fakes::writeFile;

// Handed to load() as the fallback. A test that gets this host back knows that no file supplied an
// acceptable ServiceHost.
constexpr const char* kDefaultHost = "default.kelvoran.example";

// The check takes a bare host with an optional port, so a scheme, path, query, fragment, user name
// or blank makes the text invalid as a whole instead of being stripped.
TEST(IsValidServiceHost, AcceptsHostAndPortOnly) {
  struct Row {
    const char* text;
    bool valid;
  };
  // The rows sit on the edges of the rules. A port runs from 1 to 65535, so "host:65535" passes
  // while "x:0" and "x:65536" fail, and a sign or a colon with no digits fails too. An IPv6
  // address needs its brackets, since a bare "::1" cannot be told from a host with a port.
  // Underscores and bytes outside ASCII are refused, as in "h\xc3\xb6st".
  const Row rows[] = {
      {"timestamp.example.com", true},
      {"host:8443", true},
      {"127.0.0.1:4443", true},
      {"[::1]:8443", true},
      {"[::1]", true},
      {"[2001:db8::7]:443", true},
      {"my-host", true},
      {"host:1", true},
      {"host:65535", true},
      {"", false},
      {"https://x", false},
      {"x/y", false},
      {"a b", false},
      {"x:0", false},
      {"x:65536", false},
      {"x:70000", false},
      {"x:123456", false},
      {"x:", false},
      {":8443", false},
      {"x:1:2", false},
      {"x:+1", false},
      {"x:-1", false},
      {"user@x", false},
      {" x", false},
      {"x ", false},
      {"x\t", false},
      {"x?y", false},
      {"x#y", false},
      {"x_y", false},
      {"h\xc3\xb6st", false},
      {"[::1", false},
      {"[]", false},
      {"[zz::1]", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::1]:0", false},
      {"::1", false},
  };
  for (const Row& row : rows) {
    // Without the trace a failure would show only two booleans, not the text that was judged.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isValidServiceHost(row.text), row.valid);
  }
}

// Each test gets its own config and state folders, so QSettings never sees a file twice and
// the log lands in the test's folder.
class ServiceSettingsTest : public ::testing::Test {
 protected:
  // Runs before each test body, so load() never meets the real user's settings. Only the variables
  // are set here; the settings files are left for the test to write, and a test that writes none
  // sees a system without settings.
  void SetUp() override {
    fakes::useAgentLog();
    save("HOME", (root.path() / "home").string());
    save("XDG_CONFIG_HOME", (root.path() / "config").string());
    // The order in this colon-separated list is the order of rank: system1 is asked before
    // system2.
    save("XDG_CONFIG_DIRS",
         (root.path() / "system1").string() + ":" + (root.path() / "system2").string());
    save("XDG_STATE_HOME", (root.path() / "state").string());
  }

  // Tests may call setenv() on these variables directly. That is undone here as well, because
  // SetUp() has already recorded the values from before the test; a variable SetUp() does not save
  // would leak into later tests.
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      // An empty optional means the variable did not exist. It is removed again rather than set to
      // an empty string, which getenv() would report as present.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  fs::path userFile() const { return root.path() / "config/kelvoran-timestamp/settings.conf"; }
  // Takes 1 or 2, for the folders SetUp() lists. systemFile(1) is the same path as
  // settingsFile("one").
  fs::path systemFile(int which) const {
    return root.path() / ("system" + std::to_string(which)) / "kelvoran-timestamp/settings.conf";
  }
  // The folder that stands for /etc/xdg, outside $XDG_CONFIG_DIRS unless a test puts it there.
  fs::path etcXdg() const { return root.path() / "etc-xdg"; }

  // A settings file by a short name: "user", "one", "two" or "etc" for the settings.conf of
  // $XDG_CONFIG_HOME, the first and second $XDG_CONFIG_DIRS folder and /etc/xdg; with ".d/NAME"
  // for the drop-in NAME beside it.
  fs::path settingsFile(const std::string& shortName) const {
    // For "one.d/50-company.conf" the marker is found at 3, so the part before it is "one" and the
    // name starts at 3 + 3 = 6, giving "50-company.conf". Without a marker find() returns npos,
    // and substr(0, npos) keeps the whole short name.
    const auto dot = shortName.find(".d/");
    const std::string which = shortName.substr(0, dot);
    // Three names are matched, and whatever else is passed lands in the etcXdg() folder.
    const fs::path base = which == "user"  ? root.path() / "config"
                          : which == "one" ? root.path() / "system1"
                          : which == "two" ? root.path() / "system2"
                                           : etcXdg();
    const fs::path folder = base / "kelvoran-timestamp";
    return dot == std::string::npos ? folder / "settings.conf"
                                    : folder / "settings.conf.d" / shortName.substr(dot + 3);
  }

  // The second argument replaces the machine's own /etc/xdg, whose locks could otherwise change
  // the results. Some tests call this twice and expect the second call to see files written in
  // between.
  ServiceSettings load() const { return ServiceSettings::load(kDefaultHost, etcXdg()); }

  // Every log line written during the test, whatever the day.
  std::string logText() const {
    // Returns an empty string when no log was written, which the tests for silent loads rely on.
    std::string text;
    const fs::path folder = root.path() / "state/kelvoran-timestamp/Library/Logs";
    std::error_code error;
    // With the error_code overload a folder that does not exist yields an empty range. The
    // overload without it would throw, and a load that logs nothing may leave no folder behind.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      std::ifstream stream(entry.path(), std::ios::binary);
      // Stream buffer iterators copy raw bytes, newlines included. The tests count "\n" to count
      // log lines, so nothing may be skipped here.
      text.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  // Wraps a message in the text that surrounds it in a log line, leaving out whatever comes before
  // the dash and after the parenthesis. For "X" the result is " - X  at loadSettings()(". Since
  // both ends are fixed, a message with extra words before or after it does not match.
  static std::string logged(const std::string& message) {
    return " - " + message + "  at loadSettings()(";
  }

  TemporaryFolder root;

 private:
  // Records the old value and then overwrites it. Call it once per variable: a second call would
  // record the test's own value, and TearDown(), going through the list in order, would restore
  // that one last.
  void save(const std::string& name, const std::string& value) {
    // getenv() points into the environment, and setenv() may invalidate that pointer, so the value
    // is copied into a string before the variable changes.
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Each row describes up to three files and the host and bundle they should give together. The two
// keys are resolved separately, so one load can take them from different files.
TEST_F(ServiceSettingsTest, EachKeyComesFromTheFirstFileWithAValidValue) {
  struct Row {
    const char* name;
    // A null pointer in these three columns means the file is not written at all, which differs
    // from a file with an empty value such as "ServiceHost=\n".
    const char* user;
    const char* system1;
    const char* system2;
    std::string host;
    std::optional<fs::path> bundle;
  };
  // In "second system folder" the first folder sets only CABundle, so the search for ServiceHost
  // goes on to the second while the bundle stays with the first. An invalid value counts as
  // missing for its own key: "x:0" in system1 lets two.example through. QSettings trims plain
  // blanks around a value but keeps quoted ones, so "\" x\"" is an invalid host, and it turns an
  // unquoted comma into a list, which is no host either.
  const Row rows[] = {
      {"no files", nullptr, nullptr, nullptr, kDefaultHost, std::nullopt},
      {"user file before system folders", "ServiceHost=user.example:8443\n",
       "ServiceHost=one.example\n", "ServiceHost=two.example\n", "user.example:8443", std::nullopt},
      {"system folders in order", nullptr, "ServiceHost=one.example\n", "ServiceHost=two.example\n",
       "one.example", std::nullopt},
      {"second system folder", nullptr, "CABundle=/etc/one.pem\n", "ServiceHost=two.example\n",
       "two.example", fs::path("/etc/one.pem")},
      {"invalid first value falls back", "ServiceHost=https://user.example\n", "ServiceHost=x:0\n",
       "ServiceHost=two.example\n", "two.example", std::nullopt},
      {"invalid everywhere gives the default", "ServiceHost=a b\n", "ServiceHost=x/y\n",
       "ServiceHost=\n", kDefaultHost, std::nullopt},
      {"keys from different files", "CABundle=/home/ca.pem\n", "ServiceHost=one.example\n",
       "CABundle=/etc/two.pem\nServiceHost=two.example\n", "one.example", fs::path("/home/ca.pem")},
      {"relative CABundle falls back", "CABundle=certs/ca.pem\n", "CABundle=/etc/one.pem\n",
       nullptr, kDefaultHost, fs::path("/etc/one.pem")},
      {"lines before any group", "ServiceHost=early.example\n[Other]\nServiceHost=other.example\n",
       nullptr, nullptr, "early.example", std::nullopt},
      {"explicit General group", "[General]\nServiceHost=general.example\n", nullptr, nullptr,
       "general.example", std::nullopt},
      {"key in another group", "[Network]\nServiceHost=other.example\n", nullptr, nullptr,
       kDefaultHost, std::nullopt},
      {"blanks around the value", "ServiceHost =  spaced.example:4443  \n", nullptr, nullptr,
       "spaced.example:4443", std::nullopt},
      {"quoted leading blank", "ServiceHost=\" x\"\n", nullptr, nullptr, kDefaultHost,
       std::nullopt},
      {"comma makes a list", "ServiceHost=a.example,b.example\n", "ServiceHost=one.example\n",
       nullptr, "one.example", std::nullopt},
      {"IPv6 literal", "ServiceHost=\"[::1]:8443\"\n", nullptr, nullptr, "[::1]:8443",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder of its own keeps a file written for an earlier row from answering in a row that
    // leaves that file out.
    TemporaryFolder folder;
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    ::setenv(
        "XDG_CONFIG_DIRS",
        ((folder.path() / "system1").string() + ":" + (folder.path() / "system2").string()).c_str(),
        1);
    const std::pair<const char*, fs::path> files[] = {
        {row.user, folder.path() / "config/kelvoran-timestamp/settings.conf"},
        {row.system1, folder.path() / "system1/kelvoran-timestamp/settings.conf"},
        {row.system2, folder.path() / "system2/kelvoran-timestamp/settings.conf"},
    };
    for (const auto& [text, file] : files) {
      if (text != nullptr) {
        writeFile(file, text);
      }
    }
    // Calls the static function directly because the fixture's load() would pass a folder under
    // root. The etc-xdg folder named here is never created, so it contributes nothing.
    const ServiceSettings settings = ServiceSettings::load(kDefaultHost, folder.path() / "etc-xdg");
    EXPECT_EQ(settings.serviceHost(), row.host);
    EXPECT_EQ(settings.caBundle(), row.bundle);
  }
}

// Takes one key from the user's file and the other from the second system folder, to show that
// falling through to a broader file is no event worth a line.
TEST_F(ServiceSettingsTest, NormalLoadWritesNoLogLine) {
  // The bundle must exist as a regular file, because load() logs a path that is missing or of
  // another type.
  const fs::path bundle = root.path() / "ca.pem";
  writeFile(bundle, "-----BEGIN CERTIFICATE-----\n");
  writeFile(userFile(), "ServiceHost=user.example\n");
  writeFile(systemFile(2),
            "[General]\nServiceHost=two.example\nCABundle=" + bundle.string() + "\n");
  const ServiceSettings settings = load();
  EXPECT_EQ(settings.serviceHost(), "user.example");
  EXPECT_EQ(settings.caBundle(), bundle);
  EXPECT_EQ(logText(), "");
}

// A rejected value is reported with the file it stood in, even when a later file supplies a good
// one, as happens here for ServiceHost.
TEST_F(ServiceSettingsTest, InvalidValuesAreLoggedWithFileAndValue) {
  writeFile(userFile(), "ServiceHost=https://user.example\nCABundle=certs/ca.pem\n");
  writeFile(systemFile(1), "ServiceHost=one.example\n");
  const ServiceSettings settings = load();
  EXPECT_EQ(settings.serviceHost(), "one.example");
  // No other file sets CABundle and the key has no default, so the rejected relative path leaves
  // it unset.
  EXPECT_EQ(settings.caBundle(), std::nullopt);
  const std::string log = logText();
  EXPECT_NE(log.find(logged("Invalid ServiceHost: [https://user.example] in [" +
                            userFile().string() + "]")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(logged("Invalid CABundle: [certs/ca.pem] in [" + userFile().string() + "]")),
            std::string::npos)
      << log;
}

// An absolute path is a valid value whether or not the file exists. It is therefore returned as
// written, unlike a relative path, which is dropped.
TEST_F(ServiceSettingsTest, MissingCABundleFileIsLoggedButKept) {
  writeFile(userFile(), "CABundle=/nonexistent/kelvoran/ca.pem\n");
  const ServiceSettings settings = load();
  EXPECT_EQ(settings.caBundle(), fs::path("/nonexistent/kelvoran/ca.pem"));
  EXPECT_NE(logText().find(logged("CABundle not found: [/nonexistent/kelvoran/ca.pem] in [" +
                                  userFile().string() + "]")),
            std::string::npos)
      << logText();
}

// The type of the file decides the warning, not its content. An ordinary open for reading waits on
// a FIFO without a writer, and /dev/zero never ends, so a load that tried to read either of them
// would hang this test.
TEST_F(ServiceSettingsTest, CABundleThatIsNoRegularFileIsLoggedButKept) {
  const fs::path fifo = root.path() / "ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path bundle = root.path() / "ca.pem";
  writeFile(bundle, "-----BEGIN CERTIFICATE-----\n");
  const fs::path linkToBundle = root.path() / "link-to-ca.pem";
  fs::create_symlink(bundle, linkToBundle);
  // The two links show that the type is taken from the target: the link to the FIFO is reported
  // and the link to the regular file is not.
  const fs::path linkToFifo = root.path() / "link-to-fifo.pem";
  fs::create_symlink(fifo, linkToFifo);
  struct Row {
    const char* name;
    fs::path path;
    bool logged;
  };
  const Row rows[] = {
      {"a FIFO", fifo, true},
      {"a device", "/dev/zero", true},
      {"a folder", root.path(), true},
      {"a symbolic link to a FIFO", linkToFifo, true},
      {"a symbolic link to a regular file", linkToBundle, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the log of the previous row, because the checks below expect exactly one line or none.
    fs::remove_all(root.path() / "state");
    writeFile(userFile(), "CABundle=" + row.path.string() + "\n");

    const ServiceSettings settings = load();

    // The path comes back as it was written, so a symbolic link is not replaced by its target.
    EXPECT_EQ(settings.caBundle(), row.path);
    const std::string log = logText();
    if (row.logged) {
      EXPECT_NE(log.find(logged("CABundle is not a regular file: [" + row.path.string() + "] in [" +
                                userFile().string() + "]")),
                std::string::npos)
          << log;
      // The message found above must be the only line, so the same bundle is not also reported as
      // missing.
      EXPECT_EQ(occurrences(log, "\n"), 1u) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// Foo stands twice in the user's file but is named once. Keys outside the General group carry
// their group as a prefix, and the names are in byte order: capitals sort before small letters, so
// bar follows Network/Proxy although it comes earlier in the file.
TEST_F(ServiceSettingsTest, UnknownKeysAreNamedOnceInOneLinePerFile) {
  writeFile(userFile(), "Foo=1\nServiceHost=user.example\nFoo=2\nbar=3\n[Network]\nProxy=x\n");
  writeFile(systemFile(1), "Colour=blue\n");
  const ServiceSettings settings = load();
  EXPECT_EQ(settings.serviceHost(), "user.example");
  const std::string log = logText();
  EXPECT_NE(log.find(logged("Unknown settings keys: [Foo, Network/Proxy, bar] in [" +
                            userFile().string() + "]")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(logged("Unknown settings keys: [Colour] in [" + systemFile(1).string() + "]")),
            std::string::npos)
      << log;
  EXPECT_EQ(occurrences(log, "Foo"), 1u) << log;
  // One line for each of the two files, however many unknown keys a file has.
  EXPECT_EQ(occurrences(log, "\n"), 2u) << log;
}

// Which file a key comes from once drop-ins and locks are in play. The files are named as
// settingsFile() takes them; /etc/xdg ("etc") is left out of $XDG_CONFIG_DIRS unless etcListed.
struct PrecedenceRow {
  // Becomes part of the test's name, so it must be unique and hold only characters GoogleTest
  // accepts there, which rules out blanks and hyphens.
  const char* name;
  // Pairs of short name and file content. Files not listed do not exist for that row.
  std::vector<std::pair<std::string, std::string>> files;
  std::string host;
  // Checked even when a row leaves it out; such a row expects no bundle at all.
  std::optional<fs::path> bundle = std::nullopt;
  // Puts /etc/xdg in the place of system2, so "two" is not searched in a row that sets this.
  bool etcListed = false;
};

class SettingsPrecedenceTest : public ServiceSettingsTest,
                               public ::testing::WithParamInterface<PrecedenceRow> {};

// The search path is changed first, then the files are written, then load() runs once. The log is
// printed on failure because it names the files that were rejected or set aside.
TEST_P(SettingsPrecedenceTest, TakesEachKeyFromTheFileThatRanksOrLocks) {
  const PrecedenceRow& row = GetParam();
  if (row.etcListed) {
    ::setenv("XDG_CONFIG_DIRS",
             ((root.path() / "system1").string() + ":" + etcXdg().string()).c_str(), 1);
  }
  for (const auto& [file, text] : row.files) {
    writeFile(settingsFile(file), text);
  }
  const ServiceSettings settings = load();
  EXPECT_EQ(settings.serviceHost(), row.host) << logText();
  EXPECT_EQ(settings.caBundle(), row.bundle) << logText();
}

// The value a lock has to beat. It ends in a newline so that rows can append a CABundle line to
// it.
constexpr const char* kUsersHost = "ServiceHost=127.0.0.1:1\n";

// "[$i]" after a key locks that key, and after [General] it locks every key, even one that file
// does not set. Locks are looked for in the reverse of the ranking: the broadest folder first, and
// settings.conf before its drop-ins. With locks in both "one" and "two", two.example wins; with
// locks in a main file and its 50-company.conf, the main file wins. From the locking file the
// search goes only to broader ones, so an invalid locked value ends in two.example or the default,
// never in the user's host.
INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsPrecedenceTest,
    ::testing::Values(
        PrecedenceRow{"lockedKeyWinsOverTheUsersFile",
                      {{"user", kUsersHost}, {"one", "ServiceHost[$i]=company.example\n"}},
                      "company.example"},
        PrecedenceRow{"unlockedKeyDoesNot",
                      {{"user", kUsersHost}, {"one", "ServiceHost=company.example\n"}},
                      "127.0.0.1:1"},
        PrecedenceRow{"lockedKeyLeavesTheOthersToTheUser",
                      {{"user", std::string(kUsersHost) + "CABundle=/home/ca.pem\n"},
                       {"one", "ServiceHost[$i]=company.example\n"}},
                      "company.example",
                      fs::path("/home/ca.pem")},
        PrecedenceRow{"lockedGroupLocksEveryKeyEvenOneItDoesNotSet",
                      {{"user", std::string(kUsersHost) + "CABundle=/home/ca.pem\n"},
                       {"one", "; the company's\n[General][$i]\nServiceHost=company.example\n"}},
                      "company.example"},
        PrecedenceRow{"lockedGroupTakesItsValueFromBroaderFiles",
                      {{"user", "CABundle=/home/ca.pem\n"},
                       {"one", "[General][$i]\nServiceHost=company.example\n"},
                       {"two", "CABundle=/etc/ca.pem\n"}},
                      "company.example",
                      fs::path("/etc/ca.pem")},
        PrecedenceRow{"lockedOtherGroupLocksNothing",
                      {{"user", kUsersHost},
                       {"one", "[General]\nServiceHost=company.example\n[Network][$i]\nX=1\n"}},
                      "127.0.0.1:1"},
        PrecedenceRow{
            "lockInTheUsersOwnFileIsOnlyAValue",
            {{"user", "ServiceHost[$i]=user.example\n"}, {"one", "ServiceHost=one.example\n"}},
            "user.example"},
        PrecedenceRow{"theFirstLockingFileInKConfigsOrderTheBroadestWins",
                      {{"user", kUsersHost},
                       {"one", "ServiceHost[$i]=one.example\n"},
                       {"two", "ServiceHost[$i]=two.example\n"}},
                      "two.example"},
        PrecedenceRow{"lockedValueThatIsInvalidFallsToBroaderFilesNotToTheUser",
                      {{"user", kUsersHost},
                       {"one", "ServiceHost[$i]=https://company.example\n"},
                       {"two", "ServiceHost=two.example\n"}},
                      "two.example"},
        PrecedenceRow{"lockedValueThatIsInvalidEverywhereGivesTheDefault",
                      {{"user", kUsersHost}, {"one", "ServiceHost[$i]=\n"}},
                      kDefaultHost},
        PrecedenceRow{"etcXdgLeftOutOfTheSearchPathStillLocks",
                      {{"user", kUsersHost}, {"etc", "ServiceHost[$i]=company.example\n"}},
                      "company.example"},
        PrecedenceRow{"etcXdgLeftOutOfTheSearchPathGivesNothingUnlocked",
                      {{"etc", "ServiceHost=company.example\nCABundle[$i]=/etc/ca.pem\n"}},
                      kDefaultHost,
                      fs::path("/etc/ca.pem")},
        PrecedenceRow{
            "etcXdgLeftOutStillLocksThroughItsDropIn",
            {{"user", kUsersHost}, {"etc.d/company.conf", "ServiceHost[$i]=company.example\n"}},
            "company.example"},
        PrecedenceRow{"etcXdgInTheSearchPathIsReadOnce",
                      {{"etc", "ServiceHost=company.example\n"}},
                      "company.example",
                      std::nullopt,
                      true},
        PrecedenceRow{"dropInOverridesItsMainFile",
                      {{"one", "ServiceHost=shipped.example\nCABundle=/etc/shipped.pem\n"},
                       {"one.d/50-company.conf", "ServiceHost=company.example\n"}},
                      "company.example",
                      fs::path("/etc/shipped.pem")},
        PrecedenceRow{"dropInsWithoutTheMainFile",
                      {{"one.d/company.conf", "ServiceHost=company.example\n"}},
                      "company.example"},
        PrecedenceRow{"dropInsInNameOrderTheLastWins",
                      {{"one.d/20-b.conf", "ServiceHost=b.example\n"},
                       {"one.d/10-a.conf", "ServiceHost=a.example\n"},
                       {"one.d/30-c.conf", "ServiceHost=c.example\n"}},
                      "c.example"},
        PrecedenceRow{"dropInNamesInByteOrder",
                      {{"one.d/9-nine.conf", "ServiceHost=nine.example\n"},
                       {"one.d/10-ten.conf", "ServiceHost=ten.example\n"}},
                      "nine.example"},
        PrecedenceRow{"invalidDropInFallsBackToTheNextFile",
                      {{"one", "ServiceHost=shipped.example\n"},
                       {"one.d/10-a.conf", "ServiceHost=a.example\n"},
                       {"one.d/20-b.conf", "ServiceHost=b example\n"}},
                      "a.example"},
        PrecedenceRow{"onlyConfFilesAreDropIns",
                      {{"one", "ServiceHost=shipped.example\n"},
                       {"one.d/company.conf.dpkg-dist", "ServiceHost=dist.example\n"},
                       {"one.d/company.conf~", "ServiceHost=backup.example\n"},
                       {"one.d/.hidden.conf", "ServiceHost=hidden.example\n"},
                       {"one.d/.conf", "ServiceHost=dot.example\n"},
                       {"one.d/notes.txt", "ServiceHost=notes.example\n"},
                       {"one.d/conf", "ServiceHost=bare.example\n"}},
                      "shipped.example"},
        PrecedenceRow{"anEarlierFolderWinsOverALaterFoldersDropIn",
                      {{"one", "ServiceHost=one.example\n"},
                       {"two.d/company.conf", "ServiceHost=two.example\n"}},
                      "one.example"},
        PrecedenceRow{"theUsersDropInOverridesTheUsersFile",
                      {{"user", "ServiceHost=user.example\n"},
                       {"user.d/mine.conf", "ServiceHost=dropin.example\n"},
                       {"one", "ServiceHost=one.example\n"}},
                      "dropin.example"},
        PrecedenceRow{"aDropInsLockWinsOverTheUsersFileAndDropIn",
                      {{"user", kUsersHost},
                       {"user.d/mine.conf", "ServiceHost=127.0.0.2:1\n"},
                       {"one", "ServiceHost=shipped.example\n"},
                       {"one.d/lock.conf", "ServiceHost[$i]=company.example\n"}},
                      "company.example"},
        PrecedenceRow{"aMainFilesLockStandsAgainstItsDropIns",
                      {{"one", "ServiceHost[$i]=shipped.example\n"},
                       {"one.d/50-company.conf", "ServiceHost[$i]=company.example\n"}},
                      "shipped.example"},
        PrecedenceRow{"aDropInsLockSetsAsideTheLaterDropIns",
                      {{"one.d/10-lock.conf", "ServiceHost[$i]=locked.example\n"},
                       {"one.d/20-later.conf", "ServiceHost=later.example\n"}},
                      "locked.example"}),
    [](const auto& info) { return std::string(info.param.name); });

// A user can write anywhere below XDG_CONFIG_HOME, so a lock found there counts as a plain value.
// The company's folder is listed first and its unlocked host therefore stands.
TEST_F(ServiceSettingsTest, AFolderOfXdgConfigDirsInsideXdgConfigHomeIsTheUsersAndLocksNothing) {
  // Listed after the company's folder: a lock there would set the company's value aside.
  const fs::path inside = root.path() / "config/elsewhere";
  ::setenv("XDG_CONFIG_DIRS", ((root.path() / "system1").string() + ":" + inside.string()).c_str(),
           1);
  writeFile(inside / "kelvoran-timestamp/settings.conf", "ServiceHost[$i]=127.0.0.1:1\n");
  writeFile(settingsFile("one"), "ServiceHost=company.example\n");
  EXPECT_EQ(load().serviceHost(), "company.example");
  // Read before the second half, whose lock sets the company's value aside and so would add a
  // line.
  EXPECT_EQ(logText(), "");

  // The same folder outside XDG_CONFIG_HOME is an administrator's.
  const fs::path outside = root.path() / "elsewhere";
  ::setenv("XDG_CONFIG_DIRS", ((root.path() / "system1").string() + ":" + outside.string()).c_str(),
           1);
  writeFile(outside / "kelvoran-timestamp/settings.conf", "ServiceHost[$i]=127.0.0.1:1\n");
  // The company's file is still in place and the listing order is the same. Only the location of
  // the folder differs, and that is enough to make its lock count.
  EXPECT_EQ(load().serviceHost(), "127.0.0.1:1");
}

// The lock sits in the broadest folder, so three narrower files that set ServiceHost lose to it:
// the user's file, the user's drop-in and the first system folder.
TEST_F(ServiceSettingsTest, EachFileALockSetsAsideGetsOneLineNamingTheKeyAndBothFiles) {
  // A real file again, so that no line about the bundle upsets the count at the end.
  const fs::path bundle = root.path() / "ca.pem";
  writeFile(bundle, "-----BEGIN CERTIFICATE-----\n");
  writeFile(settingsFile("user"), "ServiceHost=127.0.0.1:1\nCABundle=" + bundle.string() + "\n");
  writeFile(settingsFile("user.d/mine.conf"), "ServiceHost=bad host\n");
  writeFile(settingsFile("one"), "ServiceHost=one.example\n");
  writeFile(settingsFile("two.d/lock.conf"), "ServiceHost[$i]=company.example\n");

  const ServiceSettings settings = load();

  EXPECT_EQ(settings.serviceHost(), "company.example");
  // CABundle is not locked, so the user's value holds although the same file lost its ServiceHost.
  EXPECT_EQ(settings.caBundle(), bundle);
  const std::string lock = settingsFile("two.d/lock.conf").string();
  const std::string log = logText();
  for (const char* setAside : {"user", "user.d/mine.conf", "one"}) {
    SCOPED_TRACE(setAside);
    EXPECT_EQ(
        occurrences(log, logged("Locked ServiceHost: value in [" + settingsFile(setAside).string() +
                                "] set aside for [" + lock + "]")),
        1u)
        << log;
  }
  // The invalid value is named as any other, and the lock's marker is no unknown key.
  EXPECT_NE(log.find(logged("Invalid ServiceHost: [bad host] in [" +
                            settingsFile("user.d/mine.conf").string() + "]")),
            std::string::npos)
      << log;
  // Three lines for the files set aside and one for the invalid host. The user's drop-in appears
  // in two of them, once for each reason.
  EXPECT_EQ(occurrences(log, "\n"), 4u) << log;
}

// The FIFO and the folder have later names than 10-good.conf and would outrank it if they could be
// read. Getting good.example shows that each is passed over and the search goes on.
TEST_F(ServiceSettingsTest, AFifoOrAnUnreadableDropInIsLoggedAndSkippedWithoutBlocking) {
  writeFile(settingsFile("one"), "ServiceHost=shipped.example\n");
  // This write also brings the settings.conf.d folder into being, which mkfifo() below needs.
  writeFile(settingsFile("one.d/10-good.conf"), "ServiceHost=good.example\n");
  const fs::path fifo = settingsFile("one.d/20-fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Root reads any file, so a folder stands for one that cannot be read.
  fs::create_directories(settingsFile("one.d/30-folder.conf"));
  // The user's settings.conf is a FIFO too, so the file with the highest rank here is one that
  // must not be waited on.
  const fs::path userFifo = settingsFile("user");
  // mkfifo() makes no parent folders, and nothing has been written to the user's folder yet.
  fs::create_directories(userFifo.parent_path());
  ASSERT_EQ(::mkfifo(userFifo.c_str(), 0600), 0);

  // With no writer on either FIFO, a blocking open would keep this call from returning.
  EXPECT_EQ(load().serviceHost(), "good.example");
  const std::string log = logText();
  for (const fs::path& file : {fifo, settingsFile("one.d/30-folder.conf"), userFifo}) {
    EXPECT_NE(log.find(logged("Cannot read settings file: [" + file.string() + "]")),
              std::string::npos)
        << log;
  }
}

// Having no drop-ins is the usual case and stays silent. The first load proves that before the
// second puts a file where the folder belongs.
TEST_F(ServiceSettingsTest, ADropInFolderThatIsNoFolderIsLoggedAMissingOneIsNot) {
  writeFile(settingsFile("one"), "ServiceHost=shipped.example\n");
  EXPECT_EQ(load().serviceHost(), "shipped.example");
  EXPECT_EQ(logText(), "");

  // The file holds a valid ServiceHost on purpose: if it were read as settings, file.example would
  // replace shipped.example.
  const fs::path notAFolder = systemFile(1).parent_path() / "settings.conf.d";
  writeFile(notAFolder, "ServiceHost=file.example\n");
  EXPECT_EQ(load().serviceHost(), "shipped.example");
  const std::string log = logText();
  EXPECT_NE(log.find(logged("Cannot read settings folder: [" + notAFolder.string() + "]")),
            std::string::npos)
      << log;
  // The first load left the log empty, so this one line comes from the second.
  EXPECT_EQ(occurrences(log, "\n"), 1u) << log;
}

TEST_F(ServiceSettingsTest, UnreadableFileIsLoggedAndSkipped) {
  // Root reads any file, so a folder stands where the file should be.
  fs::create_directories(userFile());
  writeFile(systemFile(1), "ServiceHost=one.example\n");
  EXPECT_EQ(load().serviceHost(), "one.example");
  EXPECT_NE(logText().find(logged("Cannot read settings file: [" + userFile().string() + "]")),
            std::string::npos)
      << logText();

  // With the system's file gone only the unreadable one is left, and load() returns the default
  // instead of failing.
  fs::remove_all(systemFile(1));
  EXPECT_EQ(load().serviceHost(), kDefaultHost);
}

// ResendWhenOnline switches the network's return on; only "true" or "false" are values, and it
// is resolved as the other keys are: the first file with a valid value, an administrator's lock.
TEST_F(ServiceSettingsTest, ResendWhenOnlineIsOffUnlessAFileSwitchesItOn) {
  // One user file and one system file are enough here. Either pointer may be null, which leaves
  // that file out.
  struct Row {
    const char* name;
    const char* user;
    const char* system1;
    bool on;
    std::string logged;  // a line the log holds, or empty for a log without any line
  };
  // Placeholders for the two paths, which are known only once the row's temporary folder exists.
  // They are replaced in the expected line before it is looked up.
  const std::string user = "USER";
  const std::string system = "SYSTEM";
  // Letter case is ignored, so "TRUE" counts, but "yes" and "1" are rejected and the next file is
  // asked. With no valid value left the switch stays off. A valid "false" ends the search like any
  // other value, so the system's "true" is not reached. A list is logged joined by its comma, as
  // "[true,false]".
  const Row rows[] = {
      {"no file sets it", nullptr, "ServiceHost=one.example\n", false, ""},
      {"the system's file switches it on", nullptr, "ResendWhenOnline=true\n", true, ""},
      {"case aside", "ResendWhenOnline=TRUE\n", nullptr, true, ""},
      {"the user's false before the system's true", "ResendWhenOnline=false\n",
       "ResendWhenOnline=true\n", false, ""},
      {"an administrator's lock keeps it on", "ResendWhenOnline=false\n",
       "ResendWhenOnline[$i]=true\n", true,
       "Locked ResendWhenOnline: value in [USER] set aside for [SYSTEM]"},
      {"an invalid value falls back to the next file", "ResendWhenOnline=yes\n",
       "ResendWhenOnline=true\n", true, "Invalid ResendWhenOnline: [yes] in [USER]"},
      {"a number is no value", "ResendWhenOnline=1\n", nullptr, false,
       "Invalid ResendWhenOnline: [1] in [USER]"},
      {"a list is no value", "ResendWhenOnline=true,false\n", nullptr, false,
       "Invalid ResendWhenOnline: [true,false] in [USER]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The state folder moves along with the settings, so each row starts with an empty log.
    TemporaryFolder folder;
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder.path() / "system1").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
    const fs::path userFile = folder.path() / "config/kelvoran-timestamp/settings.conf";
    const fs::path systemFile = folder.path() / "system1/kelvoran-timestamp/settings.conf";
    if (row.user != nullptr) {
      writeFile(userFile, row.user);
    }
    if (row.system1 != nullptr) {
      writeFile(systemFile, row.system1);
    }
    // Read through the static function, since the row's folders are not those under the fixture's
    // root.
    EXPECT_EQ(ServiceSettings::load(kDefaultHost, folder.path() / "etc-xdg").resendWhenOnline(),
              row.on);

    // Gathered here because logText() reads the state folder under root, while this row logs under
    // its own folder.
    std::string log;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(folder.path() / "state/kelvoran-timestamp/Library/Logs", error)) {
      std::ifstream stream(entry.path(), std::ios::binary);
      log.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    // An empty expectation is strict: the log must hold no line of any kind, not merely lack a
    // certain one.
    if (row.logged.empty()) {
      EXPECT_EQ(log, "");
    } else {
      std::string line = row.logged;
      // Every row with an expected line names USER, so the search succeeds. For a row without it
      // find() would return npos and replace() would throw.
      line.replace(line.find(user), user.size(), userFile.string());
      // Only the lock's message names both files, so SYSTEM may be absent and is looked for first.
      if (const auto at = line.find(system); at != std::string::npos) {
        line.replace(at, system.size(), systemFile.string());
      }
      // This logged() is the fixture's helper, not the row's field of the same name. It adds the
      // surrounding text, so the message has to match from end to end.
      EXPECT_NE(log.find(logged(line)), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
