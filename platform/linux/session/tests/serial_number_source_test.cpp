/*
 * Checks the order in which a serial number is looked for: hostnamed's answer, then the DMI file,
 * then the devicetree file, with placeholders and empty contents passed over and trailing line
 * ends and NULs cut from the result. A private bus daemon and a small script take hostnamed's
 * place, and temporary folders take that of sysfs. The fixture starts both processes once for the
 * suite and sets the bus address in the environment before a test body asks Qt for the system bus.
 * From then on the tests steer the mock through one answer file, while each table row gets a
 * folder and a source of its own.
 */
#include "platform/linux/session/serial_number_source.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/child_processes.h"
#include "tests/fakes/temporary_files.h"

extern char** environ;

namespace KELVORAN_Timestamp {
namespace {

namespace fs = std::filesystem;
using fakes::TemporaryFolder;
using fakes::writeFile;
using namespace std::string_literals;

// A private bus standing in for the system bus, with a small hostnamed on it whose
// GetHardwareSerial() answers the content of `answerFile`, or AccessDenied while that file does
// not exist (as hostnamed does when polkit refuses).
class MockHostnamed {
 public:
  // Null means that the mock cannot run here, whether a program is missing, a child did not start
  // or the script failed; callers go on without hostnamed then.
  static std::unique_ptr<MockHostnamed> start(const fs::path& answerFile) {
    if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/python3")) {
      return nullptr;
    }
    // Owned from here on, so that an early return below runs the destructor, which ends whichever
    // child was already started. The constructor is private, which is why make_unique cannot be
    // used.
    auto mock = std::unique_ptr<MockHostnamed>(new MockHostnamed);
    // Both children in the foreground of this process, so that they end with it (see
    // child_processes.h); the daemon says its address on its standard output.
    const char* daemonArgv[] = {fakes::kEndWithParentPrefix[0],
                                fakes::kEndWithParentPrefix[1],
                                fakes::kEndWithParentPrefix[2],
                                "/usr/bin/dbus-daemon",
                                "--config-file=/usr/share/dbus-1/session.conf",
                                "--print-address=1",
                                "--nofork",
                                nullptr};
    FILE* daemon = spawnReadingOutput(daemonArgv, &mock->daemonPid);
    if (daemon == nullptr) {
      return nullptr;
    }
    // The daemon prints its address once it has one, so this read also waits for it to come up. An
    // empty line means it ended or said nothing.
    mock->address = readLine(daemon);
    std::fclose(daemon);
    if (mock->address.empty()) {
      return nullptr;
    }

    // Kept in a local because argv holds only the pointer from c_str(), which must stay valid
    // until the spawn.
    const std::string answer = answerFile.string();
    // With -c, Python sets sys.argv[0] to "-c", so the address arrives as sys.argv[1] and the
    // answer file as sys.argv[2].
    const char* argv[] = {fakes::kEndWithParentPrefix[0],
                          fakes::kEndWithParentPrefix[1],
                          fakes::kEndWithParentPrefix[2],
                          "/usr/bin/python3",
                          "-c",
                          kScript,
                          mock->address.c_str(),
                          answer.c_str(),
                          nullptr};
    FILE* script = spawnReadingOutput(argv, &mock->scriptPid);
    if (script == nullptr) {
      return nullptr;
    }
    // The script prints its line once it owns the name; end of file means it failed.
    const std::string ready = readLine(script);
    std::fclose(script);
    if (ready != "ready") {
      return nullptr;
    }
    return mock;
  }

  // A copy would hold the same process ids and signal and wait for them a second time.
  MockHostnamed(const MockHostnamed&) = delete;
  MockHostnamed& operator=(const MockHostnamed&) = delete;
  // The script goes first, while the bus it is connected to is still up. Each child is waited for
  // after its signal, so that no zombie stays behind. The checks for a positive id matter: kill()
  // with -1 would signal every process this user may signal.
  ~MockHostnamed() {
    if (scriptPid > 0) {
      ::kill(scriptPid, SIGTERM);
      ::waitpid(scriptPid, nullptr, 0);
    }
    if (daemonPid > 0) {
      ::kill(daemonPid, SIGTERM);
      ::waitpid(daemonPid, nullptr, 0);
    }
  }

  std::string address;

 private:
  MockHostnamed() = default;

  // `argv` started with its standard output on a pipe, which is returned for reading; none when
  // it cannot be started. `pid` is set to the child.
  static FILE* spawnReadingOutput(const char* const* argv, pid_t* pid) {
    int output[2];
    if (::pipe(output) != 0) {
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so the pipe's write end is copied
    // to standard output before both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addclose(&actions, output[1]);
    // posix_spawn returns the error number itself instead of setting errno, and it does not search
    // PATH, so argv[0] must be a full path.
    const int spawned =
        ::posix_spawn(pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    // The parent's write end is closed right after this whether or not the spawn worked; while it
    // stayed open, a read from a child that had died would wait forever instead of meeting the end
    // of the file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
      *pid = -1;
      ::close(output[0]);
      return nullptr;
    }
    return ::fdopen(output[0], "r");
  }

  // Gives the next line without its line end, at most 511 characters of it. A missing stream, the
  // end of the file and a blank line all come back empty, and start() takes each as a failure.
  static std::string readLine(FILE* stream) {
    char buffer[512];
    if (stream == nullptr || std::fgets(buffer, sizeof buffer, stream) == nullptr) {
      return {};
    }
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
    }
    return line;
  }

  // The file is opened anew on each call, so a test changes the answer by writing or removing it,
  // with no restart. `name` keeps the bus name owned for as long as the script runs.
  static constexpr const char* kScript = R"(
import sys
import dbus
import dbus.bus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
answer_file = sys.argv[2]

class Hostnamed(dbus.service.Object):
    @dbus.service.method('org.freedesktop.hostname1', in_signature='', out_signature='s')
    def GetHardwareSerial(self):
        try:
            with open(answer_file, encoding='utf-8') as f:
                return f.read()
        except FileNotFoundError:
            raise dbus.exceptions.DBusException(
                'Permission denied', name='org.freedesktop.DBus.Error.AccessDenied')

hostnamed = Hostnamed(bus, '/org/freedesktop/hostname1')
name = dbus.service.BusName('org.freedesktop.hostname1', bus)
print('ready', flush=True)
GLib.MainLoop().run()
)";

  // -1 stands for a child that is not running, which the destructor leaves alone.
  pid_t daemonPid = -1;
  pid_t scriptPid = -1;
};

// The line that says why no serial number was found is not what these tests look at.
void ignoreLine(const std::string& /*line*/) {}

// The source is handed Qt's shared system-bus connection, which keeps the address it first found
// for the life of the process; so the whole suite shares one bus: the mock's when
// it can be started, else an address where nothing listens. Nothing real answers either way.
class HardwareSerialNumberSourceTest : public ::testing::Test {
 protected:
  // Static, since QCoreApplication keeps a reference to argc and uses argv for as long as it
  // lives, which is beyond this function.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "platform_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
      application = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Must come before the mock, because hostnamedAnswer() builds its path from this folder.
    control = std::make_unique<TemporaryFolder>();
    mock = MockHostnamed::start(hostnamedAnswer());
    // Stays empty when the variable was not set, so that the teardown can tell unsetting it from
    // restoring an empty value.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
      savedAddress = old;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mock ? mock->address.c_str() : "unix:path=/nonexistent", 1);
  }

  static void TearDownTestSuite() {
    if (savedAddress) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    savedAddress.reset();
    mock.reset();
    control.reset();
    application.reset();
  }

  // Puts hostnamed back to refusing for the next test. The error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    fs::remove(hostnamedAnswer(), ignored);
  }

  // Static because SetUpTestSuite() needs it before a fixture object exists.
  static fs::path hostnamedAnswer() { return control->path() / "hostnamed-answer"; }
  fs::path dmiSerial() const { return sysfs.path() / "class/dmi/id/product_serial"; }
  fs::path devicetreeSerial() const {
    return sysfs.path() / "firmware/devicetree/base/serial-number";
  }

  static inline std::unique_ptr<QCoreApplication> application;
  static inline std::unique_ptr<TemporaryFolder> control;
  static inline std::unique_ptr<MockHostnamed> mock;
  static inline std::optional<std::string> savedAddress;

  TemporaryFolder sysfs;
};

// An absent value means that the file is not written, which for `hostnamed` makes the mock refuse;
// an empty string means that the file is there with nothing in it.
struct SourceRow {
  const char* name;
  std::optional<std::string> hostnamed;
  std::optional<std::string> dmi;
  std::optional<std::string> devicetree;
  std::optional<std::string> expected;
};

// No answer file is written here, so hostnamed refuses or cannot be reached and the files decide.
// The `hostnamed` column is not read.
TEST_F(HardwareSerialNumberSourceTest, FallsBackToTheSysfsFiles) {
  // The s suffix keeps the NUL: "1000000012345678\0"s is 17 characters long and must come back as
  // 16, whereas a plain literal would lose the NUL on its way into std::string and leave that case
  // untested.
  const SourceRow rows[] = {
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"dmi serial", std::nullopt, "PF2ABCDE\n", std::nullopt, "PF2ABCDE"},
      {"dmi before devicetree", std::nullopt, "PF2ABCDE\n", "1000000012345678\0"s, "PF2ABCDE"},
      {"dmi absent, devicetree with NUL", std::nullopt, std::nullopt, "1000000012345678\0"s,
       "1000000012345678"},
      {"dmi placeholder, devicetree", std::nullopt, "To Be Filled By O.E.M.\n",
       "1000000012345678\n\0"s, "1000000012345678"},
      {"dmi empty, devicetree", std::nullopt, "", "RPI4SERIAL", "RPI4SERIAL"},
      {"both placeholders", std::nullopt, "Default string\n", "0000000000000000\0"s, std::nullopt},
  };
  for (const SourceRow& row : rows) {
    SCOPED_TRACE(row.name);
    // New for each row, so that a file from an earlier row cannot answer for a later one.
    TemporaryFolder root;
    if (row.dmi) {
      writeFile(root.path() / "class/dmi/id/product_serial", *row.dmi);
    }
    if (row.devicetree) {
      writeFile(root.path() / "firmware/devicetree/base/serial-number", *row.devicetree);
    }
    HardwareSerialNumberSource source(QDBusConnection::systemBus(), ignoreLine, root.path());
    EXPECT_EQ(source.serialNumber(), row.expected);
  }
}

TEST_F(HardwareSerialNumberSourceTest, UnreadableDmiFileFallsBackToDevicetree) {
  // Root reads any file, so a folder stands in for the file it may not read.
  fs::create_directories(dmiSerial());
  writeFile(devicetreeSerial(), "1000000012345678\0"s);
  HardwareSerialNumberSource source(QDBusConnection::systemBus(), ignoreLine, sysfs.path());
  EXPECT_EQ(source.serialNumber(), "1000000012345678");
}

TEST_F(HardwareSerialNumberSourceTest, HostnamedAnswerComesFirst) {
  // Without the mock nothing can answer as hostnamed, and the rows that expect its serial number
  // would fail.
  if (!mock) {
    GTEST_SKIP() << "no dbus-daemon or python3-dbus to run a hostnamed stand-in";
  }
  const SourceRow rows[] = {
      {"hostnamed over files", "HN0123456\n", "PF2ABCDE\n", std::nullopt, "HN0123456"},
      {"hostnamed alone", "HN0123456", std::nullopt, std::nullopt, "HN0123456"},
      {"hostnamed placeholder, dmi", "Default string", "PF2ABCDE\n", std::nullopt, "PF2ABCDE"},
      {"hostnamed empty, devicetree", "", std::nullopt, "RPI4SERIAL\0"s, "RPI4SERIAL"},
      {"hostnamed refuses, dmi", std::nullopt, "PF2ABCDE\n", std::nullopt, "PF2ABCDE"},
      {"hostnamed placeholder and nothing else", "System Serial Number", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const SourceRow& row : rows) {
    SCOPED_TRACE(row.name);
    TemporaryFolder root;
    std::error_code ignored;
    // Unlike `root`, the answer file is shared by all rows. The refusing row follows one that
    // wrote an empty answer, and would see that answer if it were not removed here.
    fs::remove(hostnamedAnswer(), ignored);
    if (row.hostnamed) {
      writeFile(hostnamedAnswer(), *row.hostnamed);
    }
    if (row.dmi) {
      writeFile(root.path() / "class/dmi/id/product_serial", *row.dmi);
    }
    if (row.devicetree) {
      writeFile(root.path() / "firmware/devicetree/base/serial-number", *row.devicetree);
    }
    HardwareSerialNumberSource source(QDBusConnection::systemBus(), ignoreLine, root.path());
    EXPECT_EQ(source.serialNumber(), row.expected);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
