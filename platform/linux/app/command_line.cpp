/*
 * Turns the program's arguments into one action and carries out those that do not start the agent.
 * parseCommandLine() decides without side effects, and runCommandLineAction() takes its result and
 * returns the process's exit status. For --status, sessionBusToAsk() picks an address;
 * printAgentStatus() connects to it, compares the users at both ends, calls Status() and checks
 * the reply's shape before reading it. A failure on that path prints its reason through
 * failStatus() and ends with a StatusExit value. The parse and the help text share setUp(), so an
 * option added there appears in both.
 */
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

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii_text.h"
#include "common/unique_fd.h"

#include "platform/linux/dbus/sender_users.h"
#include "platform/linux/session/agent_status.h"
#include "platform/linux/session/command_interface.h"

namespace KELVORAN_Timestamp {

namespace {

// Fixed here rather than taken from argv[0], so that help, messages and the suggested command read
// the same however the program was started. It goes through QLatin1String, so keep it within
// Latin-1.
constexpr char kProgram[] = "kelvoran-timestamp";
// The agent answers Status() from its main loop at once; a second is ample unless it hangs.
constexpr int kStatusTimeoutMs = 1000;

// None of the options takes a value, so the parser rejects "--status=yes". The exit statuses
// spelled out in the --status text repeat StatusExit and must change together with it.
struct Options {
  QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                          QStringLiteral("Show this help and exit.")};
  QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                             QStringLiteral("Show the version and exit.")};
  QCommandLineOption status{
      QStringLiteral("status"),
      QStringLiteral("Ask the running agent for its last stamp and its unsent entries, print them "
                     "and exit: 0 every stamp confirmed, 1 no agent runs, 3 a stamp not confirmed "
                     "or entries kept, 4 no session bus to ask, 5 no answer.")};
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

// Encodes in the locale's 8-bit encoding, and flushes at once so that the text is out before the
// caller goes on to end the process.
void print(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
  std::fflush(stream);
}

// Hands `status` back unchanged so that a caller can report and leave in one return statement.
int failStatus(const QString& why, int status) {
  print(stderr, QLatin1String(kProgram) + QLatin1String(": ") + why + QLatin1Char('\n'));
  return status;
}

// The D-Bus address text of `path`: bytes outside those the address syntax takes as they are
// become %XX.
std::string escapedAddressValue(std::string_view path) {
  // Lower-case digits: a comma (0x2c) becomes "%2c", which is the form the tests compare with.
  constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (const char c : path) {
    // The shift and mask below need an unsigned value: where char is signed, a byte from 0x80 up
    // would give a negative index into kHex. For a space, 0x20, the indices are 2 and 0, giving
    // "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (isAsciiLetter(c) || isAsciiDigit(c) || std::strchr("-_/.\\*", c) != nullptr) {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xf];
    }
  }
  return escaped;
}

// A value of a D-Bus address with its %XX escapes undone; a '%' without two hex digits stays.
std::string unescapedAddressValue(std::string_view value) {
  std::string text;
  for (std::size_t at = 0; at < value.size(); ++at) {
    unsigned byte = 0;
    // The bound keeps both digits inside the value: in "a%2" the '%' is at 1 and 1 + 2 is not
    // below 3, so the text stays as it is.
    if (value[at] == '%' && at + 2 < value.size() && isAsciiHexDigit(value[at + 1]) &&
        isAsciiHexDigit(value[at + 2])) {
      std::from_chars(value.data() + at + 1, value.data() + at + 3, byte, 16);
      text += static_cast<char>(byte);
      // Skips the two digits; the loop's own increment steps over the '%'.
      at += 2;
    } else {
      text += value[at];
    }
  }
  return text;
}

// Keeps empty parts: "a;;b" gives "a", "" and "b", and an empty text gives one empty part, so
// callers must cope with those. The parts are views into the caller's text and must not outlive
// it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

// The user who runs the daemon listening at the first unix: entry of `address` that takes a
// connection, as the kernel tells it (SO_PEERCRED); none for an address that has none. Nothing is
// said on the connection: the daemon sees one that closes before it authenticates.
std::optional<uid_t> busDaemonUser(const std::string& address) {
  for (const std::string_view entry : split(address, ';')) {
    // Other transports have no local peer whose user the kernel could name.
    if (!entry.starts_with("unix:")) {
      continue;
    }
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    // Stays 0 until a usable path= or abstract= is found, which is how an entry without one is
    // recognised below.
    std::size_t length = 0;
    for (const std::string_view pair : split(entry.substr(5), ',')) {
      const bool abstract = pair.starts_with("abstract=");
      if (!abstract && !pair.starts_with("path=")) {
        continue;
      }
      // Unescaping comes after the split at commas, since a name may itself hold an escaped one:
      // "path=/a%2cb" must stay one pair. The value starts after the first '=', so a later '='
      // belongs to the name.
      const std::string name = unescapedAddressValue(pair.substr(pair.find('=') + 1));
      const std::size_t offset = abstract ? 1 : 0;  // an abstract name starts with a NUL
      // Leaves room for the NUL that ends a path. With Linux's 108-byte sun_path, a path may have
      // 107 bytes and an abstract name 106; a longer one is given up rather than cut, as a cut
      // name could be another socket's.
      if (name.size() + offset >= sizeof socketAddress.sun_path) {
        break;
      }
      std::memcpy(socketAddress.sun_path + offset, name.data(), name.size());
      // A path counts its closing NUL, an abstract name must not, because there each counted byte
      // is part of the name. "/run/user/1000/bus" has 18 bytes and gives 2 + 0 + 18 + 1 = 21; the
      // abstract "/tmp/dbus-x" has 11 and gives 2 + 1 + 11 = 14.
      length = offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1);
    }
    if (length == 0) {
      continue;
    }
    // Non-blocking, so that a daemon whose queue of pending connections is full makes connect()
    // fail instead of holding up the command.
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (fd &&
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&socketAddress),
                  static_cast<socklen_t>(length)) == 0 &&
        ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
      // For a listening socket this is the user who called listen(), recorded by the kernel, so
      // the daemon need not answer or even accept.
      return credentials.uid;
    }
  }
  return std::nullopt;
}

// Falls back to the uid in digits when the lookup fails or the user has no entry. `found->pw_name`
// points into `buffer`, so the name is copied into the QString before the buffer goes.
QString userName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return QString::fromLocal8Bit(found->pw_name);
  }
  return QString::number(uid);
}

// `text` as one shell word.
QString shellWord(const std::string& text) {
  // An empty text must not count as plain, since it would vanish from the command line; it becomes
  // ''. An ordinary address such as unix:path=/run/user/1000/bus stays unquoted, while a ';'
  // between entries forces quotes.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_/.,:=%@+") == std::string::npos;
  if (plain) {
    return QString::fromLocal8Bit(text);
  }
  QString quoted = QString::fromLocal8Bit(text);
  // Nothing can be escaped inside single quotes, so each one closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
  return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The line that tells how to ask `uid`'s agent on the bus at `address`.
QString askAsUser(uid_t uid, const std::string& address) {
  const QString name = userName(uid);
  // All four values go in with one arg() call, which does not look for place markers in the
  // inserted text. With chained calls, a "%20" in the address would be taken for one.
  return QStringLiteral("ask as %1: runuser -u %2 -- env DBUS_SESSION_BUS_ADDRESS=%3 %4 --status")
      .arg(name, shellWord(name.toStdString()), shellWord(address), QLatin1String(kProgram));
}

// `what` names the user as %1 and the uid as %2.
int anotherUsers(const QString& what, uid_t uid, const std::string& address) {
  // The suggested command is appended after both arg() calls, so that percent signs in the address
  // are not replaced.
  return failStatus(
      what.arg(userName(uid)).arg(uid) + QStringLiteral("; ") + askAsUser(uid, address),
      kStatusNoBus);
}

}  // namespace

// The order of the checks is the precedence. A parse error comes first, so an unknown option is
// refused even beside --help; help comes before stray arguments, so "--help now" shows the help
// while "--version now" is a usage error.
CommandLine parseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  const Options options;
  setUp(parser, options);
  // parse() only reports what is wrong; process() would print and exit by itself and needs a
  // QCoreApplication.
  if (!parser.parse(arguments)) {
    return {CommandLineAction::usageError, parser.errorText()};
  }
  if (parser.isSet(options.help)) {
    return {CommandLineAction::showHelp, {}};
  }
  // The program's name is not among these. After "--" everything lands here, even "--status".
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

// No default case, so that the compiler can warn when an action is added and not handled. For
// runAgent nothing is done and 0 is returned: the caller has to start the agent itself.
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

std::optional<std::string> sessionBusToAsk(const char* named, const char* runtimeDir) {
  if (named != nullptr && named[0] != '\0') {
    // libdbus would start a bus for an autolaunch: entry; an option never starts one.
    std::string kept;
    for (const std::string_view entry : split(named, ';')) {
      if (!entry.empty() && !entry.starts_with("autolaunch:")) {
        kept += (kept.empty() ? "" : ";") + std::string(entry);
      }
    }
    // An address that names nothing but autolaunch: entries gives none; it does not fall back to
    // the runtime folder. "autolaunch:;unix:path=/b;;autolaunch:" is reduced to "unix:path=/b".
    return kept.empty() ? std::nullopt : std::optional<std::string>(kept);
  }
  if (runtimeDir == nullptr || runtimeDir[0] != '/') {
    return std::nullopt;
  }
  // The plain path is for stat(); only the address made from it below is escaped.
  const std::string bus = std::string(runtimeDir) + "/bus";
  struct stat status {};
  // stat() follows symbolic links, so a link to a socket is accepted. Whether anyone listens there
  // shows only when connecting.
  if (::stat(bus.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
    return std::nullopt;
  }
  return "unix:path=" + escapedAddressValue(bus);
}

int printAgentStatus(int argc, char** argv) {
  // Has to exist before the D-Bus calls below and to outlive them. It keeps a reference to `argc`,
  // which lives as long as this function.
  QCoreApplication application(argc, argv);
  qDBusRegisterMetaType<QMap<QString, QString>>();
  // Never QDBusConnection::sessionBus(): with DBUS_SESSION_BUS_ADDRESS unset and a DISPLAY, libdbus
  // would autolaunch a bus daemon that outlives this process.
  const std::optional<std::string> address =
      sessionBusToAsk(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
  if (!address) {
    int status = failStatus(QStringLiteral("no session bus to ask: DBUS_SESSION_BUS_ADDRESS is not "
                                           "set and there is no $XDG_RUNTIME_DIR/bus."),
                            kStatusNoBus);
    // Root often has neither variable, as after switching user in a terminal, so a second line
    // says how to reach a user's agent. The exit status is the same.
    if (::geteuid() == 0) {
      status =
          failStatus(QStringLiteral("as root, ask a user's agent as that user: runuser -u USER "
                                    "-- env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/"
                                    "UID/bus %1 --status")
                         .arg(QLatin1String(kProgram)),
                     kStatusNoBus);
    }
    return status;
  }
  QDBusConnection bus =
      QDBusConnection::connectToBus(QString::fromStdString(*address), QStringLiteral("status"));
  if (!bus.isConnected()) {
    // A session bus lets in only its own user: root and other users are turned away at the door.
    if (const std::optional<uid_t> owner = busDaemonUser(*address);
        owner && *owner != ::geteuid()) {
      return anotherUsers(
          QStringLiteral("the session bus belongs to %1 (uid %2) and admits only that user"),
          *owner, *address);
    }
    // Reached when the daemon is our own user's or could not be asked for its user; then the
    // library's error is the best explanation there is.
    return failStatus(QStringLiteral("no session bus to ask: ") + bus.lastError().message(),
                      kStatusNoBus);
  }

  // The agent answers only its own user: one that is not ours is not asked. No agent at all is
  // told by the Status() call's own error below.
  if (const std::optional<uint> owner =
          connectionUnixUser(bus, QLatin1String(kCommandBusName), kStatusTimeoutMs);
      owner && *owner != ::geteuid()) {
    return anotherUsers(
        QStringLiteral(
            "the agent on this session bus runs as %1 (uid %2) and answers only that user"),
        *owner, *address);
  }

  // The bus name serves as the interface name too, hence its double use.
  QDBusMessage call = QDBusMessage::createMethodCall(
      QLatin1String(kCommandBusName), QLatin1String(kCommandObjectPath),
      QLatin1String(kCommandBusName), QStringLiteral("Status"));
  // Asking must never start anything.
  call.setAutoStartService(false);
  // Blocks without running an event loop, for at most kStatusTimeoutMs.
  const QDBusMessage reply = bus.call(call, QDBus::Block, kStatusTimeoutMs);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    const QDBusError error(reply);
    // QDBusError has no type of its own for this one.
    if (error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return failStatus(QStringLiteral("KELVORAN Timestamp is not running."), kStatusNotRunning);
    }
    // With auto-start off, the bus reports a name nobody owns as ServiceUnknown; that means no
    // agent. The timeouts and other errors mean that there is one but its state could not be
    // learned.
    switch (error.type()) {
      case QDBusError::ServiceUnknown:
        return failStatus(QStringLiteral("KELVORAN Timestamp is not running."), kStatusNotRunning);
      case QDBusError::NoReply:
      case QDBusError::Timeout:
      case QDBusError::TimedOut:
        return failStatus(
            QStringLiteral("the running agent did not answer within %1 ms.").arg(kStatusTimeoutMs),
            kStatusNoAnswer);
      default:
        return failStatus(QStringLiteral("the running agent answered with an error: ") +
                              error.name() + QLatin1Char(' ') + error.message(),
                          kStatusNoAnswer);
    }
  }
  const QList<QVariant> arguments = reply.arguments();
  // The size is tested before at(3), which must not be called on a shorter list. The map arrives
  // still packed as a QDBusArgument, so an answer with another simple type in that place is
  // refused here.
  if (reply.type() != QDBusMessage::ReplyMessage || arguments.size() != 4 ||
      !arguments.at(3).canConvert<QDBusArgument>()) {
    return failStatus(
        QStringLiteral("the running agent's answer is not a status (%1).").arg(reply.signature()),
        kStatusNoAnswer);
  }
  ReportedStatus status;
  const QString kind = arguments.at(0).toString();
  // An empty kind means that there is no last stamp to report, and `last` stays unset. Any kind
  // but "leaving" is read as an arrival.
  if (!kind.isEmpty()) {
    status.last = ReportedStatus::LastStamp{
        kind == QLatin1String("leaving") ? Stamp::leaving : Stamp::arrival,
        arguments.at(1).toString().toStdString(), arguments.at(2).toString().toStdString()};
  }
  const auto unsent = qdbus_cast<QMap<QString, QString>>(arguments.at(3));
  // QMap iterates in key order, so the entries are handed to the report sorted by key.
  for (auto entry = unsent.cbegin(); entry != unsent.cend(); ++entry) {
    status.unsent.push_back({entry.key().toStdString(), entry.value().toStdString()});
  }
  print(stdout, QString::fromStdString(statusReport(status)));
  return everyStampConfirmed(status) ? kStatusConfirmed : kStatusNotConfirmed;
}

}  // namespace KELVORAN_Timestamp
