// The command interface over a real D-Bus connection without a bus daemon: a QDBusServer of the
// test and a peer connection to it, the interface on the server's side, the delegate on fakes and
// the main queue drained by the test, so that the test decides what happens between a call's
// arrival and its step.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServer>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QObject>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/agent_commands.h"
#include "platform/linux/session/agent_status.h"
#include "platform/linux/session/command_interface.h"
#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/qt_loop.h"

namespace KELVORAN_Timestamp::fakes {
namespace {

// Two fixtures each publish a CommandInterface on the connection that their own QDBusServer
// accepts and call it from a client connection in the same process. A call goes from the client to
// the server's side and becomes a step in the fake main queue, where it rests until the test
// drains the queue; the outcome is read from the QDBusPendingCall. One fixture puts a delegate on
// fakes behind the interface, to show when a key is looked up and when the reply leaves; the other
// puts a recorder there and goes through a table of methods. Caller and callee share the test's
// event loop, so waits have to serve it, not block.
constexpr int kDeadlineMs = 20000;

class CommandInterfaceTest : public DelegateTest {
 protected:
  CommandInterfaceTest() {
    giveSerialNumber();
    // Connected before the client connects, so that the signal cannot be missed. The interface is
    // built when the signal is delivered, which is why commands may still be null when the
    // constructor returns.
    QObject::connect(&server, &QDBusServer::newConnection,
                     [this](const QDBusConnection& connection) {
                       commands = std::make_unique<CommandInterface>(
                           connection, delegate, fakes.mainQueue, fakes.defaults, stamps);
                     });
    client = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToPeer(server.address(), QStringLiteral("command-test-client")));
  }

  ~CommandInterfaceTest() override {
    // Qt keeps a named connection registered after its QDBusConnection objects are gone. Left
    // open, it would be handed to the next test that connects under the same name, with the old
    // server at its other end.
    QDBusConnection::disconnectFromPeer(QStringLiteral("command-test-client"));
  }

  void SetUp() override {
    ASSERT_TRUE(server.isConnected()) << server.lastError().message().toStdString();
    ASSERT_TRUE(client->isConnected()) << client->lastError().message().toStdString();
    // The client can be connected before the server's side has built the interface, and a call
    // sent in that gap would find no object at the path.
    ASSERT_TRUE(serveUntil([this] { return commands != nullptr; }));
  }

  // Calls LeaveWithUnSentKey(key) and serves the loop until its step is queued.
  QDBusPendingCall leaveWithUnSentKey(const QString& key) {
    // The first argument, the service, is empty because a peer connection has no bus daemon and so
    // no bus names; the object path and interface alone address the call.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString(), QString::fromLatin1(kCommandObjectPath), QString::fromLatin1(kCommandBusName),
        QStringLiteral("LeaveWithUnSentKey"));
    call << key;
    // Asynchronous because the callee runs on this same loop: a blocking call would keep it from
    // being served and would end in a timeout.
    QDBusPendingCall pending = client->asyncCall(call, kDeadlineMs);
    EXPECT_TRUE(serveUntil([this] { return fakes.mainQueue.pending() > 0; }))
        << "the call's step was never queued";
    return pending;
  }

  // True for an error as well as for a reply, since both finish the call; the caller still has to
  // look at isError().
  static bool answered(QDBusPendingCall& pending) {
    return serveUntil([&pending] { return pending.isFinished(); });
  }

  // What Status() would report; these tests do not ask.
  StampObserver stamps{fakes.defaults, [] {}};
  // The address names just a directory in which the server makes a socket of its own, so a client
  // has to ask server.address() for the real one.
  QDBusServer server{QStringLiteral("unix:tmpdir=/tmp")};
  std::unique_ptr<QDBusConnection> client;
  // Declared last and so destroyed first, before the server and the observer it was built with.
  std::unique_ptr<CommandInterface> commands;
};

// An entry's key is a label and the stamp's time joined by an underscore; the entry's value is the
// time alone, here 20240102180000.
const QString kKey = QStringLiteral("終了時の打刻_20240102180000");

// The entry was there when the call arrived; a resend's confirmation removed it before the call's
// step ran.
TEST_F(CommandInterfaceTest, AKeyWhoseEntryWentBeforeItsStepIsRefusedAndSendsNothing) {
  fakes.defaults.setString(kKey.toStdString(), "20240102180000");
  QDBusPendingCall pending = leaveWithUnSentKey(kKey);
  // The call has arrived but its step has not run. A key looked up on arrival would still have
  // been found, so the refusal below shows that the lookup belongs to the step.
  fakes.defaults.removeObject(kKey.toStdString());

  fakes.mainQueue.drain();

  ASSERT_TRUE(answered(pending));
  EXPECT_TRUE(pending.isError());
  // A call that timed out would be an error too; the name is what tells a refusal from it.
  EXPECT_EQ(pending.error().name(), QString::fromLatin1(kInvalidKeyError));
  EXPECT_EQ(fakes.session.requestCount(), 0u);
}

// Checked when the step runs, both ways: an entry written meanwhile (by the termination of another
// caller, say) is accepted, sent with its own time, and the reply follows its confirmation.
TEST_F(CommandInterfaceTest, AKeyWhoseEntryCameBeforeItsStepIsSentAndRepliedOnceConfirmed) {
  QDBusPendingCall pending = leaveWithUnSentKey(kKey);
  fakes.defaults.setString(kKey.toStdString(), "20240102180000");

  fakes.mainQueue.drain();
  ASSERT_EQ(fakes.session.requestCount(), 1u);
  // The time comes from the entry's value, not from the clock at the moment of sending.
  EXPECT_EQ(fakes.session.request(0).url,
            std::string(kBaseUrl) + "stamp/leaving?tim=20240102180000");
  // Lets a reply that was sent too early reach the client. Without it the call would look
  // unfinished merely because the loop had not been served.
  QCoreApplication::processEvents();
  EXPECT_FALSE(pending.isFinished()) << "replied before the stamp was confirmed";

  fakes.session.answerStatus(200, "ok");
  // Runs whatever the answer queued before the reply is waited for.
  fakes.mainQueue.drain();
  ASSERT_TRUE(answered(pending));
  EXPECT_FALSE(pending.isError()) << pending.error().message().toStdString();
}

// Every command the interface exports, each a row: the bus method and its argument, and the call
// the commands must see once the step that the method queued has run.
class RecordingCommands final : public AgentCommands {
 public:
  void arriveNow() override { calls.push_back("arriveNow"); }
  void leaveNow() override { calls.push_back("leaveNow"); }
  void about() override { calls.push_back("about"); }
  void toSite() override { calls.push_back("toSite"); }
  void quit() override { calls.push_back("quit"); }
  void powerOff() override { calls.push_back("powerOff"); }
  void automaticLaunchManual() override { calls.push_back("automaticLaunchManual"); }
  void automaticLaunchWithManualSetting(bool manualSetting) override {
    // The argument becomes part of the recorded text, so a row can check method and argument with
    // one string.
    calls.push_back(std::string("automaticLaunchWithManualSetting(") +
                    (manualSetting ? "true" : "false") + ")");
  }
  void leaveWithUnSentKey(const std::string& unSentKey, std::function<void()> completion) override {
    calls.push_back("leaveWithUnSentKey(" + unSentKey + ")");
    // Kept, not run, so that the test decides when the stamp counts as confirmed and can look at
    // the pending call before that.
    completions.push_back(std::move(completion));
  }

  std::vector<std::string> calls;
  std::vector<std::function<void()>> completions;
};

struct CommandRow {
  const char* method;
  // The types decide the call's D-Bus signature: true is sent as a boolean, a QString as a string,
  // and an empty list as a call without arguments.
  QVariantList arguments;
  const char* expectedCall;
  // LeaveWithUnSentKey answers once the stamp is confirmed; every other method at once.
  bool answersOnCompletion;
};

class CommandTableTest : public ::testing::TestWithParam<CommandRow> {
 protected:
  CommandTableTest() {
    QObject::connect(&server, &QDBusServer::newConnection,
                     [this](const QDBusConnection& connection) {
                       exported = std::make_unique<CommandInterface>(
                           connection, commands, fakes.mainQueue, fakes.defaults, stamps);
                     });
    client = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToPeer(server.address(), QStringLiteral("command-table-client")));
  }

  ~CommandTableTest() override {
    QDBusConnection::disconnectFromPeer(QStringLiteral("command-table-client"));
  }

  void SetUp() override {
    ASSERT_TRUE(server.isConnected()) << server.lastError().message().toStdString();
    ASSERT_TRUE(client->isConnected()) << client->lastError().message().toStdString();
    ASSERT_TRUE(serveUntil([this] { return exported != nullptr; }));
  }

  FakePlatform fakes;
  RecordingCommands commands;
  StampObserver stamps{fakes.defaults, [] {}};
  QDBusServer server{QStringLiteral("unix:tmpdir=/tmp")};
  std::unique_ptr<QDBusConnection> client;
  std::unique_ptr<CommandInterface> exported;
};

TEST_P(CommandTableTest, TheMethodRunsItsCommandAsAStepOfTheMainQueue) {
  const CommandRow& row = GetParam();
  QDBusMessage call = QDBusMessage::createMethodCall(
      QString(), QString::fromLatin1(kCommandObjectPath), QString::fromLatin1(kCommandBusName),
      QString::fromLatin1(row.method));
  call.setArguments(row.arguments);
  QDBusPendingCall pending = client->asyncCall(call, kDeadlineMs);
  ASSERT_TRUE(serveUntil([this] { return fakes.mainQueue.pending() > 0; }))
      << "the call's step was never queued";
  EXPECT_TRUE(commands.calls.empty()) << "the command ran before its step";

  fakes.mainQueue.drain();
  // The whole list is compared, so a second call or a call to another command fails as well as a
  // missing one.
  EXPECT_EQ(commands.calls, std::vector<std::string>{row.expectedCall});

  if (row.answersOnCompletion) {
    QCoreApplication::processEvents();
    EXPECT_FALSE(pending.isFinished()) << "answered before the completion ran";
    ASSERT_EQ(commands.completions.size(), 1u);
    // Running the stored completion is what lets the reply go out.
    commands.completions.front()();
  }
  ASSERT_TRUE(serveUntil([&pending] { return pending.isFinished(); }));
  EXPECT_FALSE(pending.isError()) << pending.error().message().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    EveryMethod, CommandTableTest,
    ::testing::Values(CommandRow{"ArriveNow", {}, "arriveNow", false},
                      CommandRow{"LeaveNow", {}, "leaveNow", false},
                      CommandRow{"About", {}, "about", false},
                      CommandRow{"ToSite", {}, "toSite", false},
                      CommandRow{"Quit", {}, "quit", false},
                      CommandRow{"PowerOff", {}, "powerOff", false},
                      CommandRow{"AutomaticLaunchManual", {}, "automaticLaunchManual", false},
                      CommandRow{"AutomaticLaunchWithManualSetting",
                                 {true},
                                 "automaticLaunchWithManualSetting(true)",
                                 false},
                      CommandRow{"AutomaticLaunchWithManualSetting",
                                 {false},
                                 "automaticLaunchWithManualSetting(false)",
                                 false},
                      CommandRow{"LeaveWithUnSentKey", {QString()}, "leaveWithUnSentKey()", true}),
    [](const ::testing::TestParamInfo<CommandRow>& info) {
      // gtest needs unique names, and AutomaticLaunchWithManualSetting has two rows; the boolean
      // is appended to give ...SettingTrue and ...SettingFalse. The emptiness check comes first
      // because constFirst() may not be called on an empty list.
      std::string name = info.param.method;
      if (!info.param.arguments.isEmpty() &&
          info.param.arguments.constFirst().typeId() == QMetaType::Bool) {
        name += info.param.arguments.constFirst().toBool() ? "True" : "False";
      }
      return name;
    });

// A bus that takes RequestName and never answers: a virtual object at the daemon's path on the
// test's side of a peer connection, served on this thread, which claimBusName() blocks.
class SilentBusDaemon final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return QString(); }
  bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

TEST(ClaimBusNameTest, ABusThatNeverAnswersIsGivenUpWithinTheCallLimit) {
  QDBusServer server{QStringLiteral("unix:tmpdir=/tmp")};
  SilentBusDaemon daemon;
  std::unique_ptr<QDBusConnection> serverSide;
  QObject::connect(&server, &QDBusServer::newConnection, [&](const QDBusConnection& connection) {
    serverSide = std::make_unique<QDBusConnection>(connection);
    serverSide->registerVirtualObject(QStringLiteral("/org/freedesktop/DBus"), &daemon);
  });
  const QDBusConnection client =
      QDBusConnection::connectToPeer(server.address(), QStringLiteral("claim-test-client"));
  ASSERT_TRUE(client.isConnected());
  ASSERT_TRUE(serveUntil([&serverSide] { return serverSide != nullptr; }));

  QElapsedTimer waited;
  waited.start();
  EXPECT_EQ(claimBusName(client), BusNameClaim::unavailable);
  // QtDBus's own limit is 25 s; the agent's D-Bus calls have 2 s.
  EXPECT_LT(waited.elapsed(), 10000);
  QDBusConnection::disconnectFromPeer(QStringLiteral("claim-test-client"));
}

}  // namespace
}  // namespace KELVORAN_Timestamp::fakes

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Set before the application object exists, so that code asking for the session bus does not get
  // the user's.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
