#pragma once

#include <QString>
#include <QStringList>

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

// Asks the running agent for Status() on the session bus and prints statusReport() of the
// answer on standard output: status 0. No agent, no session bus, or no answer within a second:
// one line on standard error saying which, status 1. Makes its own QCoreApplication.
int printAgentStatus(int argc, char** argv);

}  // namespace KELVORAN_Timestamp
