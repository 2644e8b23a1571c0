#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace KELVORAN_Timestamp {

// What the command line asks of this process.
enum class CommandLineAction {
  runAgent,     // no option: the agent itself
  showHelp,     // -h, --help
  showVersion,  // -v, --version
  showStatus,   // --status
  usageError,   // anything else
};

struct CommandLine {
  CommandLineAction action = CommandLineAction::runAgent;
  QString error;  // what was wrong, for usageError
};

// Reads `arguments`, the program's name first. An option given twice counts once; of several,
// --help wins over --version, which wins over --status. An unknown option or any argument is a
// usage error. Touches nothing and needs no QCoreApplication, so it can run first of all.
CommandLine parseCommandLine(const QStringList& arguments);

// What --help prints: the usage line, a description and the options.
QString usageText();

// What --version prints: "kelvoran-timestamp " and the About dialog's version text.
QString versionLine();

// Carries out every action but runAgent, without logging, stamping, changing the autostart entry
// or taking the agent's bus name: help and version on standard output (status 0), the usage
// error on standard error (status 2), --status as printAgentStatus(). Returns the exit status.
int runCommandLineAction(const CommandLine& commandLine, int argc, char** argv);

// The exit statuses of --status, for monitoring scripts.
enum StatusExit : int {
  kStatusConfirmed = 0,     // the agent runs, every stamp confirmed and no entry kept
  kStatusNotRunning = 1,    // no agent on the session bus
  kStatusNotConfirmed = 3,  // the agent runs; a stamp is not confirmed (yet), or entries are kept
  kStatusNoBus = 4,         // no session bus of this user to ask (another user's: how to ask it)
  kStatusNoAnswer = 5,      // the agent did not answer within a second, or not with a status
};

// The session bus to ask, never one to start: the entries of `named` (DBUS_SESSION_BUS_ADDRESS)
// but autolaunch: ones, or, when that is unset or empty, the standard per-user bus
// $XDG_RUNTIME_DIR/bus when a socket is there (`runtimeDir` absolute); else none.
std::optional<std::string> sessionBusToAsk(const char* named, const char* runtimeDir);

// Asks the running agent for Status() on the session bus and prints statusReport() of the
// answer on standard output: kStatusConfirmed or kStatusNotConfirmed. Otherwise one line on
// standard error saying why, and for another user's bus or agent one more saying how to ask it as
// that user, with the StatusExit that says which. Connects only to the address sessionBusToAsk()
// gives, so that no bus is ever started. Makes its own QCoreApplication.
int printAgentStatus(int argc, char** argv);

}  // namespace KELVORAN_Timestamp
