#include "platform/linux/app/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QMap>

#include <cstdio>
#include <string>

#include "platform/linux/session/agent_status.h"
#include "platform/linux/session/command_interface.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr char kProgram[] = "kelvoran-timestamp";
// The agent answers Status() from its main loop at once; a second is ample unless it hangs.
constexpr int kStatusTimeoutMs = 1000;

struct Options {
  QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                          QStringLiteral("Show this help and exit.")};
  QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                             QStringLiteral("Show the version and exit.")};
  QCommandLineOption status{
      QStringLiteral("status"),
      QStringLiteral("Ask the running agent for its last stamp and its unsent entries, print them "
                     "and exit; exit status 1 when no agent runs.")};
};

void setUp(QCommandLineParser& parser, const Options& options) {
  parser.setApplicationDescription(QStringLiteral(
      "Clocks the desktop's user in and out of the KELVORAN attendance service.\n\n"
      "Without options, starts the agent in the background of the desktop session:\n"
      "it shows a tray icon, sends a start-of-work stamp now and whenever the screen\n"
      "is unlocked, an end-of-work stamp when the screen is locked, before logout or\n"
      "shutdown and when it is quit, and switches its own start at login on.\n"
      "See kelvoran-timestamp(1)."));
  parser.addOption(options.help);
  parser.addOption(options.version);
  parser.addOption(options.status);
}

void print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
  std::fflush(stream);
}

int failStatus(const QString& why) {
  print(stderr, QLatin1String(kProgram) + QLatin1String(": ") + why + QLatin1Char('\n'));
  return 1;
}

}  // namespace

CommandLine parseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  const Options options;
  setUp(parser, options);
  if (!parser.parse(arguments)) {
    return {CommandLineAction::usageError, parser.errorText()};
  }
  if (parser.isSet(options.help)) {
    return {CommandLineAction::showHelp, {}};
  }
  if (!parser.positionalArguments().isEmpty()) {
    return {CommandLineAction::usageError,
            QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first())};
  }
  if (parser.isSet(options.version)) {
    return {CommandLineAction::showVersion, {}};
  }
  if (parser.isSet(options.status)) {
    return {CommandLineAction::showStatus, {}};
  }
  return {};
}

QString usageText() {
  QCommandLineParser parser;
  const Options options;
  setUp(parser, options);
  // Without a QCoreApplication the parser cannot know the program's name.
  return parser.helpText().replace(QLatin1String("<executable_name>"), QLatin1String(kProgram));
}

QString versionLine() {
  // The build's version (the package's and the User-Agent's), then the About dialog's version
  // text (CFBundleShortVersionString "." CFBundleVersion), which is the same for every build.
  return QLatin1String(kProgram) + QLatin1Char(' ') + QLatin1String(KELVORAN_BUILD_VERSION) +
         QLatin1String(" (") + QLatin1String(KELVORAN_VERSION) + QLatin1Char('.') +
         QLatin1String(KELVORAN_BUILD_NUMBER) + QLatin1Char(')');
}

int runCommandLineAction(const CommandLine& commandLine, int argc, char** argv) {
  switch (commandLine.action) {
    case CommandLineAction::showHelp:
      print(stdout, usageText());
      return 0;
    case CommandLineAction::showVersion:
      print(stdout, versionLine() + QLatin1Char('\n'));
      return 0;
    case CommandLineAction::showStatus:
      return printAgentStatus(argc, argv);
    case CommandLineAction::usageError:
      print(stderr, QLatin1String(kProgram) + QLatin1String(": ") + commandLine.error +
                        QLatin1String("\n\n") + usageText());
      return 2;
    case CommandLineAction::runAgent:
      break;
  }
  return 0;
}

int printAgentStatus(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  qDBusRegisterMetaType<QMap<QString, QString>>();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    return failStatus(QStringLiteral("no session bus, so no agent to ask: ") +
                      bus.lastError().message());
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QLatin1String(kCommandBusName), QLatin1String(kCommandObjectPath),
      QLatin1String(kCommandBusName), QStringLiteral("Status"));
  // Asking must never start anything.
  call.setAutoStartService(false);
  const QDBusMessage reply = bus.call(call, QDBus::Block, kStatusTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const QDBusError error(reply);
    // QDBusError has no type of its own for this one.
    if (error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return failStatus(QStringLiteral("KELVORAN Timestamp is not running."));
    }
    switch (error.type()) {
      case QDBusError::ServiceUnknown:
        return failStatus(QStringLiteral("KELVORAN Timestamp is not running."));
      case QDBusError::NoReply:
      case QDBusError::Timeout:
      case QDBusError::TimedOut:
        return failStatus(
            QStringLiteral("the running agent did not answer within %1 ms.").arg(kStatusTimeoutMs));
      default:
        return failStatus(QStringLiteral("the running agent answered with an error: ") +
                          error.name() + QLatin1Char(' ') + error.message());
    }
  }
  const QList<QVariant> arguments = reply.arguments();
  if (reply.type() != QDBusMessage::ReplyMessage || arguments.size() != 4 ||
      !arguments.at(3).canConvert<QDBusArgument>()) {
    return failStatus(
        QStringLiteral("the running agent's answer is not a status (%1).").arg(reply.signature()));
  }
  ReportedStatus status;
  const QString kind = arguments.at(0).toString();
  if (!kind.isEmpty()) {
    status.last = ReportedStatus::LastStamp{
        kind == QLatin1String("leaving") ? Stamp::leaving : Stamp::arrival,
        arguments.at(1).toString().toStdString(), arguments.at(2).toString().toStdString()};
  }
  const auto unsent = qdbus_cast<QMap<QString, QString>>(arguments.at(3));
  for (auto entry = unsent.cbegin(); entry != unsent.cend(); ++entry) {
    status.unsent.push_back({entry.key().toStdString(), entry.value().toStdString()});
  }
  print(stdout, QString::fromStdString(statusReport(status)));
  return 0;
}

}  // namespace KELVORAN_Timestamp
