#include "platform/linux/app/application_main.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_home.h"
#include "common/private_files.h"
#include "diagnostics/log.h"
#include "platform/late_start.h"
#include "platform/linux/app/command_line.h"
#include "platform/linux/dbus/bus_name_owner.h"
#include "platform/linux/desktop/display_check.h"
#include "platform/linux/desktop/qt_alerts.h"
#include "platform/linux/desktop/qt_application.h"
#include "platform/linux/desktop/qt_messages.h"
#include "platform/linux/desktop/qt_status_bar.h"
#include "platform/linux/desktop/qt_timer_scheduler.h"
#include "platform/linux/desktop/qt_url_opener.h"
#include "platform/linux/desktop/service_settings.h"
#include "platform/linux/desktop/termination_signals.h"
#include "platform/linux/http/module_url_session.h"
#include "platform/linux/session/agent_status.h"
#include "platform/linux/session/command_interface.h"
#include "platform/linux/session/machine_tag.h"
#include "platform/linux/session/network_monitor.h"
#include "platform/linux/session/network_return.h"
#include "platform/linux/session/screen_lock_notifier.h"
#include "platform/linux/session/serial_number_source.h"
#include "platform/linux/session/session_end_notifier.h"
#include "platform/linux/session/sleep_inhibitor.h"
#include "platform/linux/session/unconfirmed_stamp_report.h"
#include "platform/linux/store/sqlite_defaults_store.h"
#include "platform/linux/system/agent_lock.h"
#include "platform/linux/system/build_bundle_info.h"
#include "platform/linux/system/exit_hold.h"
#include "platform/linux/system/linux_system_info.h"
#include "platform/linux/system/standard_stream.h"
#include "platform/linux/system/system_clock.h"
#include "platform/linux/system/thread_sleeper.h"
#include "platform/linux/system/xdg_autostart.h"
#include "platform/platform.h"
#include "platform/stamp_events.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

namespace {

// The session manager's start-up id is the agent's alone: a browser it opens must not register
// under it. Taken out of the environment before any thread starts.
QString takeAutostartId() {
  const char* id = std::getenv("DESKTOP_AUTOSTART_ID");
  QString taken = id != nullptr ? QString::fromLocal8Bit(id) : QString();
  ::unsetenv("DESKTOP_AUTOSTART_ID");
  return taken;
}

// A write to a pipe whose reader is gone would end the process with SIGPIPE, before its launch
// stamp leaves: ignored, the write fails with EPIPE and the line is dropped. Set before any thread
// starts, so that every thread has it; the programs the agent starts get the default back (Qt's
// QProcess resets it in the child).
void ignoreSigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// exit() while the loop runs: Qt's xcb plugin ends the process so when its X connection breaks,
// which a display manager that stops X at the session's end does within milliseconds of the
// logout, with the end-of-work request already at the service. Its answer gets what is left of
// the session end's bound, counted from the request as the bound counts from the notice that made
// it: the delivery thread still runs, removes the entry and logs the answer. Then the session's
// threads are stopped, so that none of them writes the store or the log while exit() goes on
// through the process's destructors.
void holdTheEnd(const EndOfWorkRequests& requests, std::unique_ptr<ModuleUrlSession>& session) {
  constexpr auto kOperation = "ExitHold()";
  if (requests.anyWaiting()) {
    const std::string bound = std::to_string(kSessionEndBound.count());
    log("The process is ending with an end-of-work stamp under way: waiting for its answer up to " +
            bound + " ms after its request",
        kOperation);
    if (!requests.waitUntilNoneWaiting(requests.latestStart() + kSessionEndBound)) {
      log("The end-of-work answer did not come within " + bound + " ms; its entry is kept",
          kOperation);
    }
  }
  session.reset();
}

// What the tray item need not wait for, started by the launch sequence as a step of its own:
// right after the item and its menu are up, before the observers register and the launch stamp
// is made (AppDelegate::applicationDidFinishLaunching()). libcurl and what it links take longer to
// load than the whole way to the tray, and the system bus's first use is a blocking handshake, so
// they come after the item; the observers, the serial number's dialog and the launch stamp use
// what they start, so they come after this: both inhibitors are held, the lock state read and the
// store open before anything can use them, and the launch stamp's entry is on the file before its
// request is made.
//
// The store, the two notifiers and the session are made before the delegate, which holds them
// (and D-Bus calls may reach the store before the launch): they are only started here. The sleep
// inhibitor and NetworkManager's watch are used by nothing else, so they are made here, started by
// their construction. GUI thread only; every reference must outlive this object.
class LateSources final : public LateStart {
 public:
  LateSources(SqliteDefaultsStore& defaults, ScreenLockNotifier& notificationCenter,
              SessionEndNotifier& workspace, std::unique_ptr<ModuleUrlSession>& session,
              EndOfWorkRequests& endOfWorkRequests, MainQueue& mainQueue,
              NetworkReturn* networkReturn)
      : defaults(defaults),
        notificationCenter(notificationCenter),
        workspace(workspace),
        session(session),
        endOfWorkRequests(endOfWorkRequests),
        mainQueue(mainQueue),
        networkReturn(networkReturn) {}

  // In this order, which is also their log lines' order: the store's, the notifiers', the
  // module's, then the inhibitor's and NetworkManager's.
  void startAfterTrayItem() override {
    defaults.open();
    // The first use of the system bus connects it, with a blocking handshake.
    const QDBusConnection systemBus = QDBusConnection::systemBus();
    // One owner of logind's name for the three that go by its signals.
    std::shared_ptr<const BusNameOwner> logind;
    if (systemBus.isConnected()) {
      logind = std::make_shared<BusNameOwner>(systemBus, kLogindService);
    }
    notificationCenter.start(systemBus, logind);
    workspace.start(systemBus, logind);
    session->start();
    // After libcurl's set-up, so that its TLS library's exit handler runs after the hold.
    exitHold.emplace([this] { holdTheEnd(endOfWorkRequests, session); });
    sleepInhibitor.emplace(systemBus, endOfWorkRequests, notificationCenter, mainQueue,
                           SleepTimings{}, logind);
    if (networkReturn != nullptr) {
      networkMonitor.emplace(systemBus, *networkReturn);
    }
  }

  // From here on exit() no longer waits for an end-of-work answer. Once the loop has returned.
  void releaseExitHold() { exitHold.reset(); }

 private:
  SqliteDefaultsStore& defaults;
  ScreenLockNotifier& notificationCenter;
  SessionEndNotifier& workspace;
  std::unique_ptr<ModuleUrlSession>& session;
  EndOfWorkRequests& endOfWorkRequests;
  MainQueue& mainQueue;
  NetworkReturn* networkReturn;  // none: NetworkManager is not watched
  std::optional<ExitHold> exitHold;
  std::optional<SleepInhibitor> sleepInhibitor;
  std::optional<NetworkMonitor> networkMonitor;
};

}  // namespace

int applicationMain(int argc, char** argv, const RunSettings& runSettings) {
  // The standard streams of the rest of the process, never destroyed, like the log's sink: Qt may
  // still write a message from an exit handler. No thread of the agent waits for them. An option
  // prints through stdio, before any of this matters.
  static StandardStream& standardError = *new StandardStream(STDERR_FILENO, "standard error");
  static StandardStream& standardOutput =
      *new StandardStream(STDOUT_FILENO, "standard output", &standardError);
  // The log's sink and its clock for the rest of the process, never destroyed (see setLogSink()).
  // A refused log folder is said on standard error while the log's lock is held.
  LogSink& logSink = *new DailyLogSink(
      *new SystemClock, [](std::string_view line) { standardError.writeLine(line); });
  setLogSink(&logSink);
  // Before anything else: an option only prints, and never stamps, logs, switches automatic
  // launch on or takes the bus name.
  QStringList arguments;
  for (int index = 0; index < argc; ++index) {
    arguments.append(QString::fromLocal8Bit(argv[index]));
  }
  const CommandLine commandLine = parseCommandLine(arguments);
  if (commandLine.action != CommandLineAction::runAgent) {
    return runCommandLineAction(commandLine, argc, argv);
  }
  ignoreSigpipe();
  const LineWriter toStandardError = [](const std::string& line) { standardError.writeLine(line); };
  routeQtMessages(toStandardError);
  // Qt would abort with a message about its platform plugin, which sends people reinstalling.
  // Nothing is written under the homes before this.
  auto display = std::make_unique<DisplayCheck>();
  if (const std::optional<std::string>& problem = display->problem()) {
    standardError.writeLine(*problem);
    return 1;
  }
  // One agent per user and home, whatever session bus each is on (two sessions of one user), and
  // before anything is logged or stored: the second leaves the first's store and log alone.
  AgentLock agentLock(appHomeDirectory());
  if (agentLock.state() == AgentLock::State::heldByAnotherAgent) {
    standardError.writeLine("KELVORAN Timestamp is already running.");
    return 0;
  }
  tightenPrivateFiles(appHomeDirectory());

  const QString autostartId = takeAutostartId();
  QApplication app(argc, argv);
  // Qt has its own connection now.
  display.reset();
  QApplication::setApplicationName(QStringLiteral("kelvoran-timestamp"));
  QApplication::setApplicationDisplayName(QStringLiteral("KELVORAN Timestamp"));
  // Lets Wayland desktops match the agent's windows to its desktop entry.
  QGuiApplication::setDesktopFileName(QStringLiteral("kelvoran-timestamp"));
  QApplication::setApplicationVersion(QStringLiteral(KELVORAN_VERSION));
  registerApplicationImages();
  QApplication::setWindowIcon(applicationImage("icon"));

  QtApplication application(app);
  // Caught from here on, so that a signal never ends the process unasked; taken once the launch
  // sequence starts.
  TerminationSignals terminationSignals(application, toStandardError);

  // Before anything is logged, stored or stamped: a second instance leaves no trace.
  QDBusConnection sessionBus = QDBusConnection::sessionBus();
  const BusNameClaim busName = claimBusName(sessionBus);
  if (busName == BusNameClaim::ownedByAnotherInstance) {
    standardError.writeLine("KELVORAN Timestamp is already running.");
    return 0;
  }

  if (agentLock.state() == AgentLock::State::unavailable) {
    log("The agent's lock could not be taken, so no check for another agent of this home: [" +
            agentLock.refusal() + "]",
        "applicationMain()");
  }
  // A home shared by machines (a network home) must never have one machine's kept stamps sent
  // with another's serial number: the home's store is the machine's that used it first, and any
  // other keeps its entries in a store of its own beside it.
  const std::string machine = machineTag(runSettings.machineIdFile);
  std::filesystem::path storePath = defaultsStorePath();
  if (!agentLock.storeBelongsTo(machine)) {
    storePath.replace_filename("kelvoran-timestamp-" + machine + ".sqlite3");
    log("The store in this home is another machine's, so this machine's entries are kept in: [" +
            storePath.string() + "]",
        "applicationMain()");
  }

  ServiceSettings settings =
      ServiceSettings::load(KELVORAN_DEFAULT_SERVICE_HOST, runSettings.systemConfigFolder);
  QtTimerScheduler timers;
  QtStatusBar statusBar(application, toStandardError);
  QtAlerts alerts;
  QtUrlOpener urlOpener;
  XdgAutostart loginItem(
      std::filesystem::path(QFile::encodeName(QApplication::applicationFilePath()).toStdString()));
  HardwareSerialNumberSource serialNumberSource(runSettings.sysfsRoot, toStandardError);
  BuildBundleInfo bundleInfo;
  LinuxSystemInfo systemInfo;
  SystemClock clock;
  // The store, the notifiers and the session are made idle here and started by the launch's late
  // start (LateSources), after the tray item: the store also opens at its first call, from any
  // thread, should a D-Bus call reach it before that.
  SqliteDefaultsStore defaults(storePath, SqliteDefaultsStore::OpenLater{});
  ThreadSleeper sleeper;
  ScreenLockNotifier notificationCenter(application, sessionBus);
  SessionEndNotifier workspace(app, sessionBus, autostartId);
  auto session =
      std::make_unique<ModuleUrlSession>(KELVORAN_HTTP_MODULE, settings.caBundle(), logSink);
  // Each stamp the service does not confirm gets a line on standard error: the journal's copy.
  UnconfirmedStampReport unconfirmedStamps(toStandardError);
  // A stamp whose answer the end of the session stopped waiting for says so there too.
  const auto boundReached = [&unconfirmedStamps] { unconfirmedStamps.sessionEndBoundReached(); };
  terminationSignals.addBoundObserver(boundReached);
  workspace.addBoundObserver(boundReached);
  // Told from either thread; the tooltip is set on the GUI thread, a step of the main queue.
  StampObserver stamps(defaults, [&application, &statusBar, &stamps] {
    application.async([&statusBar, &stamps] {
      statusBar.setToolTip(QString::fromStdString(
          statusToolTip(QGuiApplication::applicationDisplayName().toStdString(), stamps.status())));
    });
  });
  // What the sleep inhibitor and the end of the process wait for.
  EndOfWorkRequests endOfWorkRequests(application);

  std::unique_ptr<AppDelegate> delegate;
  // The network's return starts walks only where the administrator asks for it: otherwise
  // nothing but a confirmed new start-of-work stamp does, and NetworkManager is not watched.
  std::unique_ptr<NetworkReturn> networkReturn;
  if (settings.resendWhenOnline()) {
    networkReturn = std::make_unique<NetworkReturn>(
        timers, defaults, *session, application, [&delegate] { delegate->networkDidReturn(); },
        networkReturnDelay(runSettings.networkReturn),
        [] { return std::chrono::steady_clock::now(); }, runSettings.networkReturn);
  }
  // The end-of-work count is told last: once it comes down, the end of the process may go on, and
  // everyone else has heard of the answer by then.
  std::vector<StampEvents*> listeners{&unconfirmedStamps, &stamps};
  if (networkReturn != nullptr) {
    listeners.push_back(networkReturn.get());
  }
  listeners.push_back(&endOfWorkRequests);
  StampEventListeners stampEvents(std::move(listeners));
  LateSources lateSources(defaults, notificationCenter, workspace, session, endOfWorkRequests,
                          application, networkReturn.get());

  delegate = std::make_unique<AppDelegate>(Platform{
      .application = application,
      .mainQueue = application,
      .timers = timers,
      .statusBar = statusBar,
      .alerts = alerts,
      .urlOpener = urlOpener,
      .loginItem = loginItem,
      .serialNumberSource = serialNumberSource,
      .bundleInfo = bundleInfo,
      .systemInfo = systemInfo,
      .settings = settings,
      .standardOutput = standardOutput,
      .clock = clock,
      .defaults = defaults,
      .session = *session,
      .stampEvents = stampEvents,
      .sleeper = sleeper,
      .notificationCenter = notificationCenter,
      .workspace = workspace,
      .lateStart = lateSources,
  });
  application.setDelegate(*delegate);
  std::unique_ptr<CommandInterface> commands;
  if (busName == BusNameClaim::owned) {
    commands =
        std::make_unique<CommandInterface>(sessionBus, *delegate, application, defaults, stamps);
  }

  QTimer::singleShot(0, &app, [&delegate, &terminationSignals] {
    terminationSignals.start();
    delegate->applicationDidFinishLaunching();
  });
  QApplication::exec();

  // No bus call may reach the delegate from here on. The delivery thread may be inside a
  // completion that uses the delegate: the session goes first, which stops that thread, then the
  // delegate, then what the delegate used.
  lateSources.releaseExitHold();
  commands.reset();
  session.reset();
  const int exitStatus = delegate->exitStatus();
  delegate.reset();
  // The last chance to say how many lines a stream dropped.
  standardError.finish();
  return exitStatus;
}

}  // namespace KELVORAN_Timestamp
