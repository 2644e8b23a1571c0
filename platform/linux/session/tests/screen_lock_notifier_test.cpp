// The screen-lock and session-end notifiers against buses of the test's own: each test starts a
// dbus-daemon and logind from python3-dbusmock's logind template on it, so that the notifiers
// talk to a real bus and a real peer. Runs on Qt's offscreen platform.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/application.h"
#include "platform/linux/dbus/sender_users.h"
#include "platform/linux/session/screen_lock_notifier.h"
#include "platform/linux/session/session_end_notifier.h"
#include "platform/linux/session/sleep_inhibitor.h"
#include "tests/fakes/child_processes.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/qt_loop.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

using namespace std::chrono_literals;
using fakes::LogCapture;
using fakes::ScopedEnvironment;
using fakes::serveUntil;

// Drives the lock, session-end and sleep notifiers through real D-Bus traffic and checks what they
// post, hold and log. The helpers build on each other: PrivateBus starts a daemon, LogindMock puts
// a logind on its address, and BusConnection gives the code under test and each fake peer a
// connection of their own. Signals reach the notifiers only while serveUntil() or a loop runs
// events, and their observers wait in RecordingQueue until a test runs its steps. So a test acts
// on the bus, serves until the effect shows, runs the queue and compares the posted list. Buses
// have to be started before the mocks and connections that use their address.
constexpr int kStartMs = 20000;
// The control interface that dbusmock adds to the mocked object: AddSession and EmitSignal are
// called on it, while ListInhibitors goes to logind's own Manager interface.
const QString kMockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// A connection to `address` under a name unique to this process, closed with the object.
class BusConnection {
 public:
  // Qt hands back the existing connection when a name is reused, so the counter gives each object
  // a fresh name, and with it a separate peer with its own unique name on the bus.
  explicit BusConnection(const QString& address)
      : name(QStringLiteral("test-%1").arg(++count)),
        bus(QDBusConnection::connectToBus(address, name)) {}
  // This only takes the name out of Qt's table. The socket closes when the last QDBusConnection
  // copy goes, so a copy still held elsewhere keeps the peer on the bus.
  ~BusConnection() { QDBusConnection::disconnectFromBus(name); }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Copies of a QDBusConnection share one connection, so callers may pass the result by value, or
  // copy it to reach a non-const call such as registerService().
  const QDBusConnection& operator*() const { return bus; }
  const QDBusConnection* operator->() const { return &bus; }

 private:
  static inline int count = 0;
  // Declared before `bus`: members are initialised in this order, and connectToBus() reads the
  // finished name.
  QString name;
  QDBusConnection bus;
};

// A dbus-daemon of the test, with the session bus's configuration, ended with the object.
class PrivateBus {
 public:
  // Blocks until the daemon has printed its address on standard output. With --nofork the daemon
  // stays the direct child, so the signals sent later reach it and not a parent that has already
  // exited. If it fails to start or prints nothing in time, `address` stays empty, which the tests
  // assert on first.
  PrivateBus() {
    daemon.setChildProcessModifier(fakes::endWithParentProcess);
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--config-file=/usr/share/dbus-1/session.conf"),
                  QStringLiteral("--print-address=1"), QStringLiteral("--nofork")});
    if (daemon.waitForStarted(kStartMs)) {
      // One read may bring only part of the line, so the wait repeats until a newline is there. It
      // ends as well when nothing more arrives within kStartMs or the daemon exits.
      while (!daemon.canReadLine() && daemon.waitForReadyRead(kStartMs)) {
      }
      address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
  }
  // Asks with SIGTERM first and falls back to SIGKILL after 5 seconds. After kill() the process is
  // already gone, and these calls then have nothing left to act on.
  ~PrivateBus() {
    daemon.terminate();
    if (!daemon.waitForFinished(5000)) {
      daemon.kill();
      daemon.waitForFinished(5000);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Kills the daemon with SIGKILL, as a crash or the session's end would take it.
  void kill() {
    daemon.kill();
    // Waits for the exit, so that the daemon is gone by the time the caller goes on.
    daemon.waitForFinished(5000);
  }

  // Stops the daemon and lets it go on: a daemon that answers nothing meanwhile.
  void pause() { ::kill(static_cast<pid_t>(daemon.processId()), SIGSTOP); }
  // Has to follow pause() before the object ends: a stopped process does not act on SIGTERM, so
  // the destructor would sit out its 5 seconds and then need SIGKILL. The leading :: picks the
  // system call over the member kill().
  void resume() { ::kill(static_cast<pid_t>(daemon.processId()), SIGCONT); }

  // Empty if the daemon did not come up.
  QString address;

 private:
  QProcess daemon;
};

// logind from python3-dbusmock's template on `bus`, driven through its mock interface.
class LogindMock {
 public:
  // The environment is set before the start because the template claims its name on the system
  // bus, which the child finds through DBUS_SYSTEM_BUS_ADDRESS. The object's own connection goes
  // to the same address and serves both to watch for the name and to send the mock its calls.
  explicit LogindMock(const PrivateBus& bus) : connection(bus.address) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus.address);
    mock.setProcessEnvironment(environment);
    mock.setChildProcessModifier(fakes::endWithParentProcess);
    mock.start(QStringLiteral(KELVORAN_PYTHON3),
               {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                QStringLiteral("logind")});
    // A started process is not yet a logind: Python still has to load the template and claim the
    // name, and a call made before that would find no mock to answer it. If the process did not
    // start, the wait for the name is skipped.
    running = mock.waitForStarted(kStartMs) && serveUntil([this] {
                return connection->interface()->isServiceRegistered(
                    QStringLiteral("org.freedesktop.login1"));
              });
  }
  ~LogindMock() { stop(); }
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;

  bool isRunning() const { return running; }

  // Does nothing when the mock has ended or never started, so the destructor can call it in either
  // case.
  void stop() {
    if (mock.state() == QProcess::NotRunning) {
      return;
    }
    mock.terminate();
    if (!mock.waitForFinished(5000)) {
      mock.kill();
      mock.waitForFinished(5000);
    }
  }

  // Returns the object path of the new session, which setLockedHint() needs. The C++ types of the
  // arguments choose the D-Bus types, so 1000U goes out as an unsigned integer; a plain 1000 would
  // be sent as a signed one.
  QString addSession(const QString& id) {
    const QDBusMessage reply =
        call(kLogindPath, kMockInterface, QStringLiteral("AddSession"),
             {id, QStringLiteral("seat0"), 1000U, QStringLiteral("e2e"), true});
    return reply.arguments().value(0).toString();
  }

  // Returns once the mock has answered, so two calls in a row take effect in that order.
  void setLockedHint(const QString& sessionPath, bool locked) {
    call(sessionPath, QStringLiteral("org.freedesktop.login1.Session"),
         QStringLiteral("SetLockedHint"), {locked});
  }

  // EmitSignal takes the interface, the signal's name, its D-Bus signature and a list of its
  // arguments. The inner QVariantList keeps that list as one argument; without it the bool would
  // be passed bare. True announces the shutdown, false calls it off.
  void emitPrepareForShutdown(bool starting) {
    call(kLogindPath, kMockInterface, QStringLiteral("EmitSignal"),
         {kLogindManager, QStringLiteral("PrepareForShutdown"), QStringLiteral("b"),
          QVariantList{starting}});
  }

  // True comes before the machine sleeps, false after it wakes.
  void emitPrepareForSleep(bool starting) {
    call(kLogindPath, kMockInterface, QStringLiteral("EmitSignal"),
         {kLogindManager, QStringLiteral("PrepareForSleep"), QStringLiteral("b"),
          QVariantList{starting}});
  }

  // How many inhibitors logind holds; the mock drops one once its descriptor is closed.
  int inhibitors() {
    const QDBusMessage reply =
        call(kLogindPath, kLogindManager, QStringLiteral("ListInhibitors"), {});
    // A failed call gives -1, so a test that waits for 0 inhibitors cannot take an error for an
    // empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
      return -1;
    }
    // Qt has no built-in type for an array of structures, so the reply arrives still marshalled
    // and is walked by hand.
    const auto listed = reply.arguments().front().value<QDBusArgument>();
    int count = 0;
    listed.beginArray();
    while (!listed.atEnd()) {
      QString what, who, why, mode;
      uint uid = 0, pid = 0;
      listed.beginStructure();
      // The fields have to be read in the order and with the types of the D-Bus structure, four
      // strings and then two unsigned integers. Their values are not used; reading them moves on
      // to the next entry.
      listed >> what >> who >> why >> mode >> uid >> pid;
      listed.endStructure();
      ++count;
    }
    listed.endArray();
    return count;
  }

 private:
  // Waits without running the test's event loop, so signals that the call sets off are not handled
  // by the notifiers until the test serves events. A failure is recorded under the method's name
  // but does not stop the test, and the reply is returned either way.
  QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                    const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                          path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = connection->call(message, QDBus::Block, kStartMs);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << method.toStdString() << ": " << reply.errorMessage().toStdString();
    return reply;
  }

  BusConnection connection;
  QProcess mock;
  bool running = false;
};

// The main queue as a list of steps that the test runs.
class RecordingQueue final : public MainQueue {
 public:
  // Only stores the step, so an observer that ran without runAll() must have been called directly.
  // The lock lets steps be added from another thread.
  void async(std::function<void()> step) override {
    const std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }

  std::size_t size() {
    const std::lock_guard lock(mutex);
    return steps.size();
  }

  // Takes the whole list under the lock and runs it after letting go, so a step may call async()
  // without a deadlock. What it adds waits for the next call: if one of two steps queues a third,
  // two run and size() is then 1.
  void runAll() {
    std::vector<std::function<void()>> taken;
    {
      const std::lock_guard lock(mutex);
      taken = std::exchange(steps, {});
    }
    for (const auto& step : taken) {
      step();
    }
  }

 private:
  std::mutex mutex;
  std::vector<std::function<void()>> steps;
};

// Every org.kelvoran.Test.Ping signal that reaches `bus`, as it was received.
class PingRecorder final : public QObject {
  Q_OBJECT

 public:
  // Empty service and path match any sender and any object. Connecting by a SLOT string needs
  // Q_OBJECT and a declared slot, hence the moc include at the end.
  explicit PingRecorder(QDBusConnection bus) {
    EXPECT_TRUE(bus.connect(QString(), QString(), QStringLiteral("org.kelvoran.Test"),
                            QStringLiteral("Ping"), this, SLOT(received(QDBusMessage))));
  }

  // Pings from `sender` until one has come: the recorder's match may reach the daemon after the
  // first one. The last one received.
  QDBusMessage pingFrom(const QDBusConnection& sender) {
    // Messages of earlier calls stay in the list, so arrival is judged by growth beyond this
    // count, not by the list being non-empty.
    const std::size_t before = messages.size();
    // The condition sends one more ping each time it is checked, so several may be under way when
    // the first arrives.
    const bool received = serveUntil([&] {
      sender.send(QDBusMessage::createSignal(
          QStringLiteral("/"), QStringLiteral("org.kelvoran.Test"), QStringLiteral("Ping")));
      return messages.size() > before;
    });
    EXPECT_TRUE(received);
    // On a timeout the caller gets an invalid message, and the failure is already recorded above.
    return received ? messages.back() : QDBusMessage();
  }

 public slots:
  void received(const QDBusMessage& message) { messages.push_back(message); }

 private:
  std::vector<QDBusMessage> messages;
};

// All connections are opened by this one process, so each sender belongs to the agent's own user.
// What varies is whether the daemon can still tell that when it is asked.
TEST(OwnUserSendersTest, AsksOnceForEachSenderAndForgetsItOnceItsConnectionGoes) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address.isEmpty());
  BusConnection agent(bus.address);
  PingRecorder recorder(*agent);
  OwnUserSenders senders(*agent);

  auto sender = std::make_unique<BusConnection>(bus.address);
  const QDBusMessage ping = recorder.pingFrom(**sender);
  EXPECT_TRUE(senders.sent(ping));
  EXPECT_EQ(senders.known(), 1u);
  // Kept: asked again, a daemon that answers nothing would leave the sender's user untold.
  bus.pause();
  EXPECT_TRUE(senders.sent(ping));
  bus.resume();

  sender.reset();
  // The entry goes when the bus reports the connection's end, which takes events to be served, so
  // the count is polled.
  EXPECT_TRUE(serveUntil([&senders] { return senders.known() == 0; }));

  // A sender that hung up before it was asked about, as dbus-send does: its user is untold.
  auto brief = std::make_unique<BusConnection>(bus.address);
  // Read while the connection is open; it is needed afterwards to see when the daemon has dropped
  // the name.
  const QString briefName = (*brief)->baseService();
  const QDBusMessage briefPing = recorder.pingFrom(**brief);
  brief.reset();
  // Without this wait the daemon might still know the connection and name its user, and the sender
  // would then count as known.
  ASSERT_TRUE(serveUntil([&] { return !agent->interface()->isServiceRegistered(briefName); }));
  // An untold user counts as not the own one, and the failed question leaves no entry behind.
  EXPECT_FALSE(senders.sent(briefPing));
  EXPECT_EQ(senders.known(), 0u);
}

// A QDBusConnection made from a name that was not connected is valid to pass around but reports
// itself as disconnected. The notifier is expected to cope with both buses missing and to log the
// system bus first.
TEST(ScreenLockNotifierTest, WithoutBusesEachMissingSourceLogsOneLine) {
  LogCapture logs;
  RecordingQueue queue;
  ScreenLockNotifier notifier(queue, QDBusConnection(QStringLiteral("never-connected-1")));
  notifier.start(QDBusConnection(QStringLiteral("never-connected-2")));
  EXPECT_EQ(logs.entries(),
            (std::vector<std::string>{
                "No system bus, logind's lock state is not watched  at ScreenLockNotifier()",
                "No session bus, the screensavers' lock state is not watched  at "
                "ScreenLockNotifier()"}));
}

TEST(ScreenLockNotifierTest, ChangesArePostedAsMainQueueStepsStartingFromTheLockedHint) {
  LogCapture logs;
  PrivateBus systemBus;
  PrivateBus sessionBus;
  ASSERT_FALSE(systemBus.address.isEmpty());
  ASSERT_FALSE(sessionBus.address.isEmpty());
  LogindMock logind(systemBus);
  ASSERT_TRUE(logind.isRunning());
  const QString sessionPath = logind.addSession(QStringLiteral("c1"));
  // Set before the notifier starts, so that locked is the state it begins from.
  logind.setLockedHint(sessionPath, true);
  // The same id as the session added above, which ties the notifier to that session's LockedHint.
  const ScopedEnvironment sessionId("XDG_SESSION_ID", "c1");

  BusConnection agentSystem(systemBus.address);
  BusConnection agentSession(sessionBus.address);
  RecordingQueue queue;
  ScreenLockNotifier notifier(queue, *agentSession);
  notifier.start(*agentSystem);
  std::vector<std::string> posted;
  notifier.addObserver("com.apple.screenIsLocked", [&posted] { posted.push_back("locked"); });
  notifier.addObserver("com.apple.screenIsUnlocked", [&posted] { posted.push_back("unlocked"); });
  EXPECT_EQ(logs.entries(), std::vector<std::string>{}) << "nothing is logged on the normal path";

  // Locked from the start: a report of the lock is no change; the unlock is.
  logind.setLockedHint(sessionPath, true);
  logind.setLockedHint(sessionPath, false);
  // Two reports were sent and one step is expected: locked to locked adds none, locked to unlocked
  // adds one. If the first counted as a change, the queue would end at 2.
  ASSERT_TRUE(serveUntil([&queue] { return queue.size() == 1; }));
  EXPECT_TRUE(posted.empty()) << "an observer ran inside the bus's dispatch";
  queue.runAll();
  EXPECT_EQ(posted, std::vector<std::string>{"unlocked"});

  // A screensaver on the session bus, from a connection of its own.
  BusConnection screensaver(sessionBus.address);
  QDBusMessage activeChanged = QDBusMessage::createSignal(
      QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
      QStringLiteral("ActiveChanged"));
  activeChanged << true;
  ASSERT_TRUE(screensaver->send(activeChanged));
  // runAll() emptied the queue above, so this one step is the screensaver's.
  ASSERT_TRUE(serveUntil([&queue] { return queue.size() == 1; }));
  queue.runAll();
  EXPECT_EQ(posted, (std::vector<std::string>{"unlocked", "locked"}));
}

// Follows one lock through two senders. The first owns no well-known name, so its leaving says
// nothing about the lock; the second owns the screen saver's name, and losing that name ends the
// lock.
TEST(ScreenLockNotifierTest, ALockStandsOnTheLockersNameNotOnAConnectionThatOwnsNone) {
  LogCapture logs;
  PrivateBus sessionBus;
  ASSERT_FALSE(sessionBus.address.isEmpty());
  BusConnection agentSession(sessionBus.address);
  RecordingQueue queue;
  ScreenLockNotifier notifier(queue, *agentSession);
  notifier.start(QDBusConnection(QStringLiteral("never-connected-7")));
  std::vector<std::string> posted;
  notifier.addObserver("com.apple.screenIsLocked", [&posted] { posted.push_back("locked"); });
  notifier.addObserver("com.apple.screenIsUnlocked", [&posted] { posted.push_back("unlocked"); });
  const auto lock = [] {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/gnome/ScreenSaver"),
                                                     QStringLiteral("org.gnome.ScreenSaver"),
                                                     QStringLiteral("ActiveChanged"));
    signal << true;
    return signal;
  };
  // Locked by a connection that owns no name, as dbus-send is, which then hangs up: nothing ends
  // the lock. Sent again until seen: the notifier's match may reach the daemon after the first.
  auto plain = std::make_unique<BusConnection>(sessionBus.address);
  const QString plainName = (*plain)->baseService();
  // The repeated signals post only one "locked", since those after the first report a lock that
  // already stands.
  ASSERT_TRUE(serveUntil([&] {
    (*plain)->send(lock());
    queue.runAll();
    return !posted.empty();
  }));
  plain.reset();
  ASSERT_TRUE(
      serveUntil([&] { return !agentSession->interface()->isServiceRegistered(plainName); }));
  // Its signals came before the daemon's answer, which says it is gone: they wait in the queue.
  QCoreApplication::processEvents();
  EXPECT_EQ(posted, std::vector<std::string>{"locked"});

  // The locker reports the lock that stands, and dies: its name goes, and the lock with it.
  const std::uint64_t reportsBefore = notifier.lockReports();
  auto locker = std::make_unique<BusConnection>(sessionBus.address);
  // The name has to be owned before the signal goes out, so that the lock can be tied to it.
  ASSERT_TRUE(QDBusConnection(**locker).registerService(QStringLiteral("org.gnome.ScreenSaver")));
  ASSERT_TRUE((*locker)->send(lock()));
  // A report of a standing lock posts nothing, so the counter is the only sign that it arrived.
  // The locker may go only after that, or the loss of its name would come before the notifier had
  // linked it to the lock.
  ASSERT_TRUE(serveUntil([&] { return notifier.lockReports() == reportsBefore + 1; }));
  EXPECT_EQ(posted, std::vector<std::string>{"locked"});
  locker.reset();
  ASSERT_TRUE(serveUntil([&] {
    queue.runAll();
    return posted.size() == 2;
  }));
  EXPECT_EQ(posted, (std::vector<std::string>{"locked", "unlocked"}));
  EXPECT_EQ(logs.entries(),
            (std::vector<std::string>{
                "No system bus, logind's lock state is not watched  at ScreenLockNotifier()",
                "The screen locker lost its bus name while the screen was locked, so the lock "
                "ends: [org.gnome.ScreenSaver]  at ScreenLockNotifier()"}));
}

// Checks both ends of the inhibitor: what the notifier says it holds, and what logind lists.
TEST(SessionEndNotifierTest, HoldsTheInhibitorFromItsStartUntilTheLoopEndsByExit) {
  LogCapture logs;
  PrivateBus systemBus;
  ASSERT_FALSE(systemBus.address.isEmpty());
  LogindMock logind(systemBus);
  ASSERT_TRUE(logind.isRunning());
  BusConnection agentSystem(systemBus.address);

  SessionEndNotifier notifier(*qGuiApp, QDBusConnection(QStringLiteral("never-connected-3")));
  notifier.start(*agentSystem);
  EXPECT_TRUE(notifier.holdsInhibitor());
  EXPECT_EQ(logind.inhibitors(), 1);

  // QtApplication ends the loop with QCoreApplication::exit(0) once a request is granted.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(notifier.holdsInhibitor());
  // logind learns of the release from the closed descriptor, a moment after the notifier has let
  // go, hence the wait.
  EXPECT_TRUE(serveUntil([&logind] { return logind.inhibitors() == 0; }));
  EXPECT_EQ(logs.entries(), std::vector<std::string>{});
}

TEST(SessionEndNotifierTest, FollowsANewOwnerOfLogindAndTakesAnInhibitorAfterACancel) {
  LogCapture logs;
  PrivateBus systemBus;
  ASSERT_FALSE(systemBus.address.isEmpty());
  // Held by pointer so that it can be ended in the middle of the test while the bus stays up.
  auto firstLogind = std::make_unique<LogindMock>(systemBus);
  ASSERT_TRUE(firstLogind->isRunning());
  BusConnection agentSystem(systemBus.address);
  SessionEndNotifier notifier(*qGuiApp, QDBusConnection(QStringLiteral("never-connected-4")));
  notifier.start(*agentSystem);
  int powerOffs = 0;
  notifier.addPowerOffObserver([&powerOffs] { ++powerOffs; });

  // logind restarts under a new unique name.
  firstLogind.reset();
  LogindMock logind(systemBus);
  ASSERT_TRUE(logind.isRunning());
  // Comes from the new owner's unique name, so a notifier still bound to the first logind would
  // miss it.
  logind.emitPrepareForShutdown(true);
  ASSERT_TRUE(serveUntil([&powerOffs] { return powerOffs == 1; }));

  notifier.releaseInhibitor();
  // A second release has to be harmless, and must not keep the next inhibitor from being taken.
  notifier.releaseInhibitor();
  EXPECT_FALSE(notifier.holdsInhibitor());
  logind.emitPrepareForShutdown(false);
  ASSERT_TRUE(serveUntil([&notifier] { return notifier.holdsInhibitor(); }));
  // Exactly one: the cancel takes a single new inhibitor and none is left over from before.
  EXPECT_EQ(logind.inhibitors(), 1);

  // After the cancel, the next shutdown is a notice of its own.
  logind.emitPrepareForShutdown(true);
  ASSERT_TRUE(serveUntil([&powerOffs] { return powerOffs == 2; }));
}

TEST(SessionEndNotifierTest, TheSessionBusGoingAwayEndsTheSessionWithAQuit) {
  LogCapture logs;
  PrivateBus sessionBus;
  ASSERT_FALSE(sessionBus.address.isEmpty());
  BusConnection agentSession(sessionBus.address);
  SessionEndNotifier notifier(*qGuiApp, *agentSession);
  notifier.start(QDBusConnection(QStringLiteral("never-connected-6")));

  // Queued so that the bus dies while the loop is running, where the notifier can notice it and
  // end the loop; the 0 below is the exit code of an ordinary quit.
  QTimer::singleShot(0, [&sessionBus] { sessionBus.kill(); });
  EXPECT_EQ(fakes::runLoop(), 0);
  EXPECT_EQ(logs.entries(),
            (std::vector<std::string>{
                "No system bus, logind's shutdown notice is not watched  at SessionEndNotifier()",
                "The session bus went away, so the session ends  at SessionEndNotifier()"}));
}

// The sleep inhibitor over the screen-lock notifier of the same system bus, with a logind session
// "c1" whose LockedHint stands for the locker, and the delegate's lock reaction standing in as an
// end-of-work request on a fake session. Queued steps run as the loop serves.
class SleepWithoutLockTest : public ::testing::Test {
 public:
  // Given to the inhibitor and read by serveThroughTheWindow() as well, so the tests' waiting
  // follows a change of these values.
  static constexpr SleepTimings kTimings{std::chrono::milliseconds(1500),
                                         std::chrono::milliseconds(8000)};

  // Sets up the chain under test: the lock observer notes a stamp and starts a request, and the
  // inhibitor watches both the notifier and the waiting requests. The session is added in the
  // initialiser list, before the notifier looks for it. The session bus is left unconnected, so
  // lock reports come from LockedHint alone. A mock that failed to start is caught by the tests'
  // first ASSERT.
  SleepWithoutLockTest() : sessionPath(logind.addSession(QStringLiteral("c1"))) {
    notifier = std::make_unique<ScreenLockNotifier>(
        queue, QDBusConnection(QStringLiteral("never-connected-5")));
    notifier->start(*agentSystem);
    notifier->addObserver("com.apple.screenIsLocked", [this] {
      posted.push_back("locked");
      UrlRequest request;
      request.url = "https://attendance.test/api/osx/v1/stamp/leaving?tim=20240115183000";
      // As the stamp operations tell it: sent, then answered once its completion has run.
      const SentStamp stamp{Stamp::leaving, "20240115183000", 1, "終了時の打刻_20240115183000"};
      // Noted before the request is started, so that the stamp counts as waiting for the whole
      // time the request is open.
      requests.stampSent(stamp);
      // The completion runs after the observer has returned, when answerStatus() is called, so it
      // keeps its own copy of the stamp.
      session.dataTask(request, [this, stamp](auto, auto, auto) {
        requests.stampAnswered(stamp, {StampOutcome::State::confirmed, 0, std::nullopt});
      });
    });
    notifier->addObserver("com.apple.screenIsUnlocked", [this] { posted.push_back("unlocked"); });
    // Built last, since it refers to the notifier, the requests and the queue.
    inhibitor =
        std::make_unique<SleepInhibitor>(*agentSystem, requests, *notifier, queue, kTimings);
  }

  // Runs the queued steps before each check, so a condition sees the effects of what the bus has
  // just delivered, including steps that earlier steps added.
  bool serve(const std::function<bool()>& condition) {
    return serveUntil([&] {
      queue.runAll();
      return condition();
    });
  }
  // Returns as soon as the list matches, so it does not show that nothing follows. A test that
  // needs this serves through the window afterwards and compares again.
  bool postedAre(const std::vector<std::string>& expected) {
    return serve([&] { return posted == expected; });
  }
  // Past the lock window, in which nothing may come: a wait with no event to end it.
  void serveThroughTheWindow() {
    // The extra 500 ms leave time for a step that falls due right at the end of the window to be
    // delivered and run.
    const auto end =
        std::chrono::steady_clock::now() + kTimings.lockWindow + std::chrono::milliseconds(500);
    serve([end] { return std::chrono::steady_clock::now() >= end; });
  }
  // Completes the open request, then waits until the inhibitor is let go of, so it fits only where
  // a sleep has been announced. The ASSERT leaves this helper, not the calling test.
  void answerTheStamp() {
    session.answerStatus(200);
    ASSERT_TRUE(serve([this] { return !inhibitor->holdsInhibitor(); }));
  }

  LogCapture logs;
  // From here the order of members matters: each is built from those above it, such as sessionPath
  // from logind and agentSystem from the bus address. Destruction runs the other way, so the
  // inhibitor goes before the notifier, and both before the queue, the connection and the daemon.
  PrivateBus systemBus;
  LogindMock logind{systemBus};
  QString sessionPath;
  ScopedEnvironment sessionId{"XDG_SESSION_ID", "c1"};
  BusConnection agentSystem{systemBus.address};
  RecordingQueue queue;
  fakes::FakeUrlSession session;
  EndOfWorkRequests requests{queue};
  std::unique_ptr<ScreenLockNotifier> notifier;
  std::unique_ptr<SleepInhibitor> inhibitor;
  std::vector<std::string> posted;
};

TEST_F(SleepWithoutLockTest, TheSleepIsTheLockHeldUntilItsAnswerAndTheWakeUpTheUnlock) {
  ASSERT_TRUE(logind.isRunning());
  ASSERT_TRUE(inhibitor->holdsInhibitor());

  logind.emitPrepareForSleep(true);
  // No locker reports anything here, so this entry comes from the inhibitor once the lock window
  // has passed.
  ASSERT_TRUE(postedAre({"locked"}));
  EXPECT_TRUE(inhibitor->holdsInhibitor()) << "let go of before the lock's stamp had its answer";
  EXPECT_TRUE(requests.anyWaiting());
  answerTheStamp();
  // The notifier side was checked in answerTheStamp(); this waits for logind to see the closed
  // descriptor, which is what lets the machine sleep.
  EXPECT_TRUE(serve([this] { return logind.inhibitors() == 0; }));

  logind.emitPrepareForSleep(false);
  ASSERT_TRUE(postedAre({"locked", "unlocked"}));
  // Taken again on waking, so that the next suspend can be held up as well.
  EXPECT_TRUE(inhibitor->holdsInhibitor());
  EXPECT_EQ(session.requestCount(), 1u);
  // The log is not empty in this fixture, since the screen-lock notifier reports its missing
  // session bus; only lines of the inhibitor would be wrong.
  for (const std::string& entry : logs.entries()) {
    EXPECT_EQ(entry.find("SleepInhibitor()"), std::string::npos) << entry;
  }
}

struct SleepRow {
  const char* name;
  // What the locker does: called in the fixture after the sleep's notice.
  std::function<void(SleepWithoutLockTest&)> suspend;
  // GoogleTest finds this through the argument's type and shows the name in failures, where it
  // would otherwise print the bytes of the structure.
  friend void PrintTo(const SleepRow& row, std::ostream* out) { *out << row.name; }
};

class SleepWithLockerTest : public SleepWithoutLockTest,
                            public ::testing::WithParamInterface<SleepRow> {};

// Whatever the locker does, a suspend has to yield one "locked", one "unlocked" and one request.
// The row plays its part first; the wait after it gives a surplus step time to appear before the
// lists are compared. An ASSERT that fails in a row leaves only the row's function, so these
// checks still run.
TEST_P(SleepWithLockerTest, OneEndOfWorkAndOneStartOfWorkPerSuspend) {
  ASSERT_TRUE(logind.isRunning());
  GetParam().suspend(*this);
  serveThroughTheWindow();
  EXPECT_EQ(posted, (std::vector<std::string>{"locked", "unlocked"}));
  EXPECT_EQ(session.requestCount(), 1u);
  EXPECT_TRUE(inhibitor->holdsInhibitor());
}

// The rows differ in when the locker reports: inside the window, after it, after waking, only the
// unlock, or before the suspend. Each ends with the unlock reported.
INSTANTIATE_TEST_SUITE_P(
    Rows, SleepWithLockerTest,
    ::testing::Values(SleepRow{"locks on the way in, within the window",
                               [](SleepWithoutLockTest& t) {
                                 t.logind.emitPrepareForSleep(true);
                                 // Reported right after the sleep's notice, so the locker's own
                                 // lock is the one posted and the inhibitor has none to add.
                                 t.logind.setLockedHint(t.sessionPath, true);
                                 ASSERT_TRUE(t.postedAre({"locked"}));
                                 t.answerTheStamp();
                                 t.logind.emitPrepareForSleep(false);
                                 t.serveThroughTheWindow();
                                 t.logind.setLockedHint(t.sessionPath, false);
                                 ASSERT_TRUE(t.postedAre({"locked", "unlocked"}));
                               }},
                      SleepRow{"locks after the window, before the machine sleeps",
                               [](SleepWithoutLockTest& t) {
                                 t.logind.emitPrepareForSleep(true);
                                 ASSERT_TRUE(t.postedAre({"locked"}));
                                 t.logind.setLockedHint(t.sessionPath, true);
                                 // "locked" was already posted for the sleep, so this report
                                 // changes nothing in the list. The counter shows that it arrived,
                                 // which has to be before the wake-up for the row to test what it
                                 // says.
                                 ASSERT_TRUE(
                                     t.serve([&t] { return t.notifier->lockReports() == 1; }));
                                 t.answerTheStamp();
                                 t.logind.emitPrepareForSleep(false);
                                 t.serveThroughTheWindow();
                                 EXPECT_EQ(t.posted, std::vector<std::string>{"locked"})
                                     << "the start of work came while the lock screen was up";
                                 t.logind.setLockedHint(t.sessionPath, false);
                                 ASSERT_TRUE(t.postedAre({"locked", "unlocked"}));
                               }},
                      SleepRow{"locks on the way out, after the wake-up",
                               [](SleepWithoutLockTest& t) {
                                 t.logind.emitPrepareForSleep(true);
                                 ASSERT_TRUE(t.postedAre({"locked"}));
                                 t.answerTheStamp();
                                 t.logind.emitPrepareForSleep(false);
                                 // Sent straight after the wake-up, inside the window in which the
                                 // inhibitor still waits for a locker before it posts the unlock.
                                 t.logind.setLockedHint(t.sessionPath, true);
                                 t.serveThroughTheWindow();
                                 EXPECT_EQ(t.posted, std::vector<std::string>{"locked"})
                                     << "the start of work came while the lock screen was up";
                                 t.logind.setLockedHint(t.sessionPath, false);
                                 ASSERT_TRUE(t.postedAre({"locked", "unlocked"}));
                               }},
                      SleepRow{"never locks but reports the unlock at the wake-up",
                               [](SleepWithoutLockTest& t) {
                                 t.logind.emitPrepareForSleep(true);
                                 ASSERT_TRUE(t.postedAre({"locked"}));
                                 t.answerTheStamp();
                                 t.logind.emitPrepareForSleep(false);
                                 // The unlock comes from the locker before the window has passed.
                                 // The wait in the test body then shows that the inhibitor does
                                 // not post a second one.
                                 t.logind.setLockedHint(t.sessionPath, false);
                                 ASSERT_TRUE(t.postedAre({"locked", "unlocked"}));
                               }},
                      SleepRow{"locked before the suspend",
                               [](SleepWithoutLockTest& t) {
                                 t.logind.setLockedHint(t.sessionPath, true);
                                 ASSERT_TRUE(t.postedAre({"locked"}));
                                 // Answered directly because answerTheStamp() would also wait for
                                 // the inhibitor to be let go of, and no sleep has been announced
                                 // yet.
                                 t.session.answerStatus(200);
                                 t.logind.emitPrepareForSleep(true);
                                 // Time for a second "locked" to appear, which must not happen as
                                 // the screen is locked already.
                                 t.serveThroughTheWindow();
                                 t.logind.emitPrepareForSleep(false);
                                 t.serveThroughTheWindow();
                                 t.logind.setLockedHint(t.sessionPath, false);
                                 ASSERT_TRUE(t.postedAre({"locked", "unlocked"}));
                               }}),
    [](const ::testing::TestParamInfo<SleepRow>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they have to
      // differ from each other. "locks on the way in, within the window" becomes
      // "locks_on_the_way_in__within_the_window", with two underscores for the comma and the
      // space.
      std::string name;
      for (const char c : std::string(info.param.name)) {
        // The cast matters because isalnum() is undefined for negative values, which a plain char
        // can hold.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

}  // namespace
}  // namespace KELVORAN_Timestamp

#include "screen_lock_notifier_test.moc"

// The environment is settled before QGuiApplication is built, since Qt reads it while starting up.
// GoogleTest goes first and takes its own flags out of argv before Qt parses the rest.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Never the user's desktop or buses: every bus here is one the test starts.
  KELVORAN_Timestamp::fakes::keepOffTheUsersDesktop();
  // An address with no usable transport, so an attempt to reach the default system bus fails at
  // once. The mock's process gets a real address in its own environment instead.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "disabled:");
  qunsetenv("DESKTOP_AUTOSTART_ID");
  qunsetenv("SESSION_MANAGER");
  // Declared before the application, so the folder outlives it and is still there while Qt shuts
  // down.
  const KELVORAN_Timestamp::fakes::TemporaryFolder runtime;
  qputenv("XDG_RUNTIME_DIR", QByteArray(runtime.path().c_str()));
  // The tests pass this object as qGuiApp and run its event loop, so it has to exist before the
  // first of them starts.
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
