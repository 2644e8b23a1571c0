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

constexpr const char* kDefaultHost = "default.kelvoran.example";

TEST(IsValidServiceHost, AcceptsHostAndPortOnly) {
  struct Row {
    const char* text;
    bool valid;
  };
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
    SCOPED_TRACE(row.text);
    EXPECT_EQ(isValidServiceHost(row.text), row.valid);
  }
}

// Each test gets its own config and state folders, so QSettings never sees a file twice and
// the log lands in the test's folder.
class ServiceSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::useAgentLog();
    save("HOME", (root.path() / "home").string());
    save("XDG_CONFIG_HOME", (root.path() / "config").string());
    save("XDG_CONFIG_DIRS",
         (root.path() / "system1").string() + ":" + (root.path() / "system2").string());
    save("XDG_STATE_HOME", (root.path() / "state").string());
  }

  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  fs::path userFile() const { return root.path() / "config/kelvoran-timestamp/settings.conf"; }
  fs::path systemFile(int which) const {
    return root.path() / ("system" + std::to_string(which)) / "kelvoran-timestamp/settings.conf";
  }

  // Every log line written during the test, whatever the day.
  std::string logText() const {
    std::string text;
    const fs::path folder = root.path() / "state/kelvoran-timestamp/Library/Logs";
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
      std::ifstream stream(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    return text;
  }

  static std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  static std::string logged(const std::string& message) {
    return " - " + message + "  at loadSettings()(";
  }

  TemporaryFolder root;

 private:
  void save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(ServiceSettingsTest, EachKeyComesFromTheFirstFileWithAValidValue) {
  struct Row {
    const char* name;
    const char* user;
    const char* system1;
    const char* system2;
    std::string host;
    std::optional<fs::path> bundle;
  };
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
    const ServiceSettings settings = ServiceSettings::load(kDefaultHost);
    EXPECT_EQ(settings.serviceHost(), row.host);
    EXPECT_EQ(settings.caBundle(), row.bundle);
  }
}

TEST_F(ServiceSettingsTest, NormalLoadWritesNoLogLine) {
  const fs::path bundle = root.path() / "ca.pem";
  writeFile(bundle, "-----BEGIN CERTIFICATE-----\n");
  writeFile(userFile(), "ServiceHost=user.example\n");
  writeFile(systemFile(2),
            "[General]\nServiceHost=two.example\nCABundle=" + bundle.string() + "\n");
  const ServiceSettings settings = ServiceSettings::load(kDefaultHost);
  EXPECT_EQ(settings.serviceHost(), "user.example");
  EXPECT_EQ(settings.caBundle(), bundle);
  EXPECT_EQ(logText(), "");
}

TEST_F(ServiceSettingsTest, InvalidValuesAreLoggedWithFileAndValue) {
  writeFile(userFile(), "ServiceHost=https://user.example\nCABundle=certs/ca.pem\n");
  writeFile(systemFile(1), "ServiceHost=one.example\n");
  const ServiceSettings settings = ServiceSettings::load(kDefaultHost);
  EXPECT_EQ(settings.serviceHost(), "one.example");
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

TEST_F(ServiceSettingsTest, MissingCABundleFileIsLoggedButKept) {
  writeFile(userFile(), "CABundle=/nonexistent/kelvoran/ca.pem\n");
  const ServiceSettings settings = ServiceSettings::load(kDefaultHost);
  EXPECT_EQ(settings.caBundle(), fs::path("/nonexistent/kelvoran/ca.pem"));
  EXPECT_NE(logText().find(logged("CABundle not found: [/nonexistent/kelvoran/ca.pem] in [" +
                                  userFile().string() + "]")),
            std::string::npos)
      << logText();
}

TEST_F(ServiceSettingsTest, CABundleThatIsNoRegularFileIsLoggedButKept) {
  const fs::path fifo = root.path() / "ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path bundle = root.path() / "ca.pem";
  writeFile(bundle, "-----BEGIN CERTIFICATE-----\n");
  const fs::path linkToBundle = root.path() / "link-to-ca.pem";
  fs::create_symlink(bundle, linkToBundle);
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
    fs::remove_all(root.path() / "state");
    writeFile(userFile(), "CABundle=" + row.path.string() + "\n");

    const ServiceSettings settings = ServiceSettings::load(kDefaultHost);

    EXPECT_EQ(settings.caBundle(), row.path);
    const std::string log = logText();
    if (row.logged) {
      EXPECT_NE(log.find(logged("CABundle is not a regular file: [" + row.path.string() + "] in [" +
                                userFile().string() + "]")),
                std::string::npos)
          << log;
      EXPECT_EQ(occurrences(log, "\n"), 1u) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(ServiceSettingsTest, UnknownKeysAreNamedOnceInOneLinePerFile) {
  writeFile(userFile(), "Foo=1\nServiceHost=user.example\nFoo=2\nbar=3\n[Network]\nProxy=x\n");
  writeFile(systemFile(1), "Colour=blue\n");
  const ServiceSettings settings = ServiceSettings::load(kDefaultHost);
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
  EXPECT_EQ(occurrences(log, "\n"), 2u) << log;
}

TEST_F(ServiceSettingsTest, UnreadableFileIsLoggedAndSkipped) {
  // Root reads any file, so a folder stands where the file should be.
  fs::create_directories(userFile());
  writeFile(systemFile(1), "ServiceHost=one.example\n");
  EXPECT_EQ(ServiceSettings::load(kDefaultHost).serviceHost(), "one.example");
  EXPECT_NE(logText().find(logged("Cannot read settings file: [" + userFile().string() + "]")),
            std::string::npos)
      << logText();

  fs::remove_all(systemFile(1));
  EXPECT_EQ(ServiceSettings::load(kDefaultHost).serviceHost(), kDefaultHost);
}

// ResendWhenOnline switches the network's return on; only "true" or "false" are values, and the
// first file with one decides, as for the other keys.
TEST_F(ServiceSettingsTest, ResendWhenOnlineIsOffUnlessAFileSwitchesItOn) {
  struct Row {
    const char* name;
    const char* user;
    const char* system1;
    bool on;
    const char* loggedValue;  // the invalid value logged for the user's file, if any
  };
  const Row rows[] = {
      {"no file sets it", nullptr, "ServiceHost=one.example\n", false, nullptr},
      {"the system's file switches it on", nullptr, "ResendWhenOnline=true\n", true, nullptr},
      {"case aside", "ResendWhenOnline=TRUE\n", nullptr, true, nullptr},
      {"the user's false before the system's true", "ResendWhenOnline=false\n",
       "ResendWhenOnline=true\n", false, nullptr},
      {"an invalid value falls back to the next file", "ResendWhenOnline=yes\n",
       "ResendWhenOnline=true\n", true, "yes"},
      {"a number is no value", "ResendWhenOnline=1\n", nullptr, false, "1"},
      {"a list is no value", "ResendWhenOnline=true,false\n", nullptr, false, "true,false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryFolder folder;
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder.path() / "system1").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
    const fs::path user = folder.path() / "config/kelvoran-timestamp/settings.conf";
    if (row.user != nullptr) {
      writeFile(user, row.user);
    }
    if (row.system1 != nullptr) {
      writeFile(folder.path() / "system1/kelvoran-timestamp/settings.conf", row.system1);
    }
    EXPECT_EQ(ServiceSettings::load(kDefaultHost).resendWhenOnline(), row.on);

    std::string log;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(folder.path() / "state/kelvoran-timestamp/Library/Logs", error)) {
      std::ifstream stream(entry.path(), std::ios::binary);
      log.append(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }
    if (row.loggedValue == nullptr) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(logged("Invalid ResendWhenOnline: [" + std::string(row.loggedValue) +
                                "] in [" + user.string() + "]")),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
