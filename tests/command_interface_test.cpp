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
#include <QElapsedTimer>
#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "platform/linux/session/agent_status.h"
#include "platform/linux/session/command_interface.h"
#include "tests/fakes/delegate_fixture.h"
#include "tests/fakes/qt_loop.h"

namespace KELVORAN_Timestamp::testing {
namespace {

constexpr int kDeadlineMs = 20000;

class CommandInterfaceTest : public DelegateTest {
 protected:
  CommandInterfaceTest() {
    giveSerialNumber();
    QObject::connect(&server, &QDBusServer::newConnection,
                     [this](const QDBusConnection& connection) {
                       commands = std::make_unique<CommandInterface>(
                           connection, delegate, fakes.mainQueue, fakes.defaults, stamps);
                     });
    client = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToPeer(server.address(), QStringLiteral("command-test-client")));
  }

  ~CommandInterfaceTest() override {
    QDBusConnection::disconnectFromPeer(QStringLiteral("command-test-client"));
  }

  void SetUp() override {
    ASSERT_TRUE(server.isConnected()) << server.lastError().message().toStdString();
    ASSERT_TRUE(client->isConnected()) << client->lastError().message().toStdString();
    ASSERT_TRUE(serveUntil([this] { return commands != nullptr; }));
  }

  // Calls LeaveWithUnSentKey(key) and serves the loop until its step is queued.
  QDBusPendingCall leaveWithUnSentKey(const QString& key) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString(), QString::fromLatin1(kCommandObjectPath), QString::fromLatin1(kCommandBusName),
        QStringLiteral("LeaveWithUnSentKey"));
    call << key;
    QDBusPendingCall pending = client->asyncCall(call, kDeadlineMs);
    EXPECT_TRUE(serveUntil([this] { return fakes.mainQueue.pending() > 0; }))
        << "the call's step was never queued";
    return pending;
  }

  static bool answered(QDBusPendingCall& pending) {
    return serveUntil([&pending] { return pending.isFinished(); });
  }

  // What Status() would report; these tests do not ask.
  StampObserver stamps{fakes.session, fakes.defaults, [] {}};
  QDBusServer server{QStringLiteral("unix:tmpdir=/tmp")};
  std::unique_ptr<QDBusConnection> client;
  std::unique_ptr<CommandInterface> commands;
};

const QString kKey = QStringLiteral("終了時の打刻_20240102180000");

// The entry was there when the call arrived; a resend's confirmation removed it before the call's
// step ran.
TEST_F(CommandInterfaceTest, AKeyWhoseEntryWentBeforeItsStepIsRefusedAndSendsNothing) {
  fakes.defaults.setString(kKey.toStdString(), "20240102180000");
  QDBusPendingCall pending = leaveWithUnSentKey(kKey);
  fakes.defaults.removeObject(kKey.toStdString());

  fakes.mainQueue.drain();

  ASSERT_TRUE(answered(pending));
  EXPECT_TRUE(pending.isError());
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
  EXPECT_EQ(fakes.session.request(0).url,
            std::string(kBaseUrl) + "stamp/leaving?tim=20240102180000");
  QCoreApplication::processEvents();
  EXPECT_FALSE(pending.isFinished()) << "replied before the stamp was confirmed";

  fakes.session.answerStatus(200, "ok");
  fakes.mainQueue.drain();
  ASSERT_TRUE(answered(pending));
  EXPECT_FALSE(pending.isError()) << pending.error().message().toStdString();
}

}  // namespace
}  // namespace KELVORAN_Timestamp::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
