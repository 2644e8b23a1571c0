#include "platform/linux/app/command_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/desktop/display_check.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

using fakes::ScopedEnvironment;
using fakes::TemporaryFolder;

// `name` becomes part of the test's name through the lambda at the end of the table, so it may
// hold only letters, digits and underscores and must be unique.
struct ParseRow {
  const char* name;
  QStringList arguments;
  CommandLineAction action;
};

class ParseCommandLineTest : public ::testing::TestWithParam<ParseRow> {};

// Puts the program's name first, as parseCommandLine() expects. An error text must be there for a
// usage error and for no other action.
TEST_P(ParseCommandLineTest, ChoosesTheAction) {
  const CommandLine parsed =
      parseCommandLine(QStringList{QStringLiteral("kelvoran-timestamp")} + GetParam().arguments);
  EXPECT_EQ(parsed.action, GetParam().action);
  EXPECT_EQ(parsed.error.isEmpty(), GetParam().action != CommandLineAction::usageError)
      << parsed.error.toStdString();
}

// "-platform" is refused because a single dash introduces a run of one-letter options, the first
// of them an unknown 'p'; Qt's own options get no special treatment.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseCommandLineTest,
    ::testing::Values(
        ParseRow{"none", {}, CommandLineAction::runAgent},
        ParseRow{"help", {"--help"}, CommandLineAction::showHelp},
        ParseRow{"shortHelp", {"-h"}, CommandLineAction::showHelp},
        ParseRow{"version", {"--version"}, CommandLineAction::showVersion},
        ParseRow{"shortVersion", {"-v"}, CommandLineAction::showVersion},
        ParseRow{"status", {"--status"}, CommandLineAction::showStatus},
        ParseRow{"statusTwice", {"--status", "--status"}, CommandLineAction::showStatus},
        ParseRow{
            "helpWinsOverAll", {"--status", "--version", "--help"}, CommandLineAction::showHelp},
        ParseRow{"versionWinsOverStatus", {"--status", "-v"}, CommandLineAction::showVersion},
        ParseRow{"unknownOption", {"--bogus"}, CommandLineAction::usageError},
        ParseRow{"unknownBesideAKnownOne", {"--status", "--bogus"}, CommandLineAction::usageError},
        ParseRow{"valueForAFlag", {"--status=yes"}, CommandLineAction::usageError},
        ParseRow{"qtOption", {"-platform", "offscreen"}, CommandLineAction::usageError},
        ParseRow{"argument", {"now"}, CommandLineAction::usageError},
        ParseRow{"argumentAfterDashes", {"--", "--status"}, CommandLineAction::usageError}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineTextTest, UsageNamesTheProgramAndEveryOption) {
  const std::string usage = usageText().toStdString();
  EXPECT_TRUE(usage.starts_with("Usage: kelvoran-timestamp [options]\n")) << usage;
  for (const char* option : {"-h, --help", "-v, --version", "--status"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  // The parser's placeholder for the program's name must have been replaced throughout.
  EXPECT_EQ(usage.find("<executable_name>"), std::string::npos);
}

TEST(CommandLineTextTest, VersionIsTheAboutDialogsVersionText) {
  EXPECT_EQ(versionLine().toStdString(),
            std::string("kelvoran-timestamp ") + KELVORAN_VERSION + "." + KELVORAN_BUILD_NUMBER);
}

// A listening Unix socket in a temporary folder, standing in for a compositor.
class ListeningSocket {
 public:
  // Failure is left in `listening` instead of being thrown, so a test must assert on it before it
  // relies on the socket.
  explicit ListeningSocket(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the structure was zeroed, so the name
    // stays terminated. A longer path would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Nobody accepts: the kernel completes a connection to a listening Unix socket by itself, up
    // to the queue's length, which is enough for a probe that only connects.
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 4) == 0;
  }
  ~ListeningSocket() { ::close(fd); }
  // A copy would close the same descriptor a second time.
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  bool listening = false;

 private:
  int fd = -1;
};

class DisplayCheckTest : public ::testing::Test {
 protected:
  // Declared before `runtimeDir`, whose initialiser uses its path; members are built in the order
  // of declaration.
  TemporaryFolder runtime;
  ScopedEnvironment runtimeDir{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  // A display number no X server here uses.
  ScopedEnvironment display{"DISPLAY", ":64999"};
  // Cleared because an inherited WAYLAND_SOCKET would offer a Wayland connection of its own,
  // whatever WAYLAND_DISPLAY says.
  ScopedEnvironment waylandSocket{"WAYLAND_SOCKET", nullptr};
};

// The runtime folder is empty, so the Wayland name leads to no socket and both kinds of display
// fail. With no platform chosen, the message has to explain both.
TEST_F(DisplayCheckTest, NoServerNamesBothVariablesOnOneLine) {
  ScopedEnvironment platform("QT_QPA_PLATFORM", nullptr);
  ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-test");
  const DisplayCheck check;
  const std::optional<std::string>& problem = check.problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("DISPLAY (\":64999\"): no such display"), std::string::npos) << *problem;
  EXPECT_NE(problem->find("WAYLAND_DISPLAY (\"wayland-test\"): no such display"), std::string::npos)
      << *problem;
  EXPECT_EQ(problem->find('\n'), std::string::npos);
}

// An unset variable needs other words than one that names a display which is not there.
TEST_F(DisplayCheckTest, UnsetVariablesAreSaidToBeUnset) {
  ScopedEnvironment platform("QT_QPA_PLATFORM", nullptr);
  ScopedEnvironment unsetDisplay("DISPLAY", nullptr);
  ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
  const DisplayCheck check;
  const std::optional<std::string>& problem = check.problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("DISPLAY (unset): not set"), std::string::npos) << *problem;
  EXPECT_NE(problem->find("WAYLAND_DISPLAY (unset): not set"), std::string::npos) << *problem;
}

// A bare name is looked up under XDG_RUNTIME_DIR and an absolute path is used as it stands; both
// lead to the same socket here. DISPLAY stays unusable, so success can come only from the
// compositor.
TEST_F(DisplayCheckTest, AListeningCompositorUnderTheRuntimeFolderOrAtAPathIsADisplay) {
  ScopedEnvironment platform("QT_QPA_PLATFORM", nullptr);
  ListeningSocket compositor((runtime.path() / "wayland-test").string());
  ASSERT_TRUE(compositor.listening);
  {
    ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-test");
    EXPECT_FALSE(DisplayCheck().problem().has_value());
  }
  {
    ScopedEnvironment wayland("WAYLAND_DISPLAY", (runtime.path() / "wayland-test").c_str());
    EXPECT_FALSE(DisplayCheck().problem().has_value());
  }
  // A Wayland display is no help when Qt is told to use X11 only.
  ScopedEnvironment xcbOnly("QT_QPA_PLATFORM", "xcb");
  ScopedEnvironment wayland("WAYLAND_DISPLAY", "wayland-test");
  EXPECT_TRUE(DisplayCheck().problem().has_value());
}

// Neither display can be reached here, so the platform's name alone must decide. The rows cover a
// name followed by parameters after a colon and a list where only the later choice, offscreen,
// works without a server.
TEST_F(DisplayCheckTest, APlatformThatNeedsNoDisplayServerIsNeverStopped) {
  ScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
  for (const char* platform : {"offscreen", "minimal", "vnc:size=800x600", "wayland;offscreen"}) {
    SCOPED_TRACE(platform);
    ScopedEnvironment chosen("QT_QPA_PLATFORM", platform);
    EXPECT_FALSE(DisplayCheck().problem().has_value());
  }
}

// The bus --status asks: a named one but never one that libdbus would start, else the standard
// per-user socket; nothing else, whatever DISPLAY says.
TEST(SessionBusToAskTest, TakesTheNamedBusOrTheRuntimeSocketAndNeverOneToStart) {
  TemporaryFolder runtime;
  TemporaryFolder empty;
  const std::string socketPath = (runtime.path() / "bus").string();
  ListeningSocket bus(socketPath);
  ASSERT_TRUE(bus.listening);
  TemporaryFolder notASocket;
  // A regular file with the right name, to show that existing is not enough.
  fakes::writeFile(notASocket.path() / "bus", "");
  TemporaryFolder odd;
  // The space and the comma both need escaping in a D-Bus address; an unescaped comma would end
  // the path.
  const std::filesystem::path oddRuntime = odd.path() / "run time,1";
  std::filesystem::create_directory(oddRuntime);
  ListeningSocket oddBus((oddRuntime / "bus").string());
  ASSERT_TRUE(oddBus.listening);
  // Written out by hand, with 0x20 for the space and 0x2c for the comma, so that the expectation
  // does not lean on the function under test. The temporary folder's own path is expected to come
  // through unescaped.
  const std::string oddEscaped = odd.path().string() + "/run%20time%2c1/bus";

  struct Row {
    const char* name;
    const char* named;
    std::string runtimeDir;
    std::optional<std::string> address;
  };
  // Named addresses are compared as text and need no socket. Several of those rows also offer a
  // working runtime socket: "autolaunch only" must still give none, which shows that a set
  // variable is not overridden by the fallback.
  const Row rows[] = {
      {"named", "unix:path=/run/user/1000/bus", runtime.path(), "unix:path=/run/user/1000/bus"},
      {"named abstract with guid", "unix:abstract=/tmp/dbus-x,guid=0a", "",
       "unix:abstract=/tmp/dbus-x,guid=0a"},
      {"autolaunch only", "autolaunch:", runtime.path(), std::nullopt},
      {"autolaunch with a scope", "autolaunch:scope=*user", "", std::nullopt},
      {"autolaunch among others", "autolaunch:;unix:path=/b;;autolaunch:", "", "unix:path=/b"},
      {"empty counts as unset", "", runtime.path(), "unix:path=" + socketPath},
      {"unset takes the runtime socket", nullptr, runtime.path(), "unix:path=" + socketPath},
      {"runtime socket escaped", nullptr, oddRuntime, "unix:path=" + oddEscaped},
      {"no socket there", nullptr, empty.path(), std::nullopt},
      {"a file is no socket", nullptr, notASocket.path(), std::nullopt},
      {"relative runtime folder", nullptr, "run/user/0", std::nullopt},
      {"neither", nullptr, "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty `runtimeDir` stands for an unset variable and is passed as null.
    EXPECT_EQ(sessionBusToAsk(row.named, row.runtimeDir.empty() ? nullptr : row.runtimeDir.c_str()),
              row.address);
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp
