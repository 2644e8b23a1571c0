// Termination signals through the real Qt loop: the process sends itself SIGTERM, SIGINT and
// SIGHUP and a scripted delegate behind QtApplication sees the termination requests they make.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/desktop/qt_application.h"
#include "platform/linux/desktop/termination_signals.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/qt_loop.h"
#include "tests/fakes/qt_scripted_delegate.h"

namespace KELVORAN_Timestamp {
namespace {

using namespace std::chrono_literals;
using fakes::Hold;
using fakes::LogCapture;
using fakes::QtScriptedDelegate;

using fakes::deadlineExpired;
using fakes::runLoop;

// Runs `then` on the GUI thread once `condition` holds, looking again every few milliseconds while
// the loop runs; runLoop()'s deadline bounds the wait.
class WhenTrue {
 public:
  WhenTrue(std::function<bool()> condition, std::function<void()> then) {
    QObject::connect(&timer, &QTimer::timeout,
                     [this, condition = std::move(condition), then = std::move(then)] {
                       if (condition()) {
                         timer.stop();
                         then();
                       }
                     });
    timer.start(5);
  }

 private:
  QTimer timer;
};

constexpr std::string_view kAbsorbedPrefix =
    "Termination signal absorbed into the request under way: [";

// Standard error's stand-in: the lines written, in order.
class Notices {
 public:
  LineWriter writer() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      written.push_back(line);
    };
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex);
    return written;
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::string> written;
};

// The signals noted as absorbed, in order; every notice must be such a line.
std::vector<std::string> absorbedSignals(const Notices& notices) {
  std::vector<std::string> names;
  for (const std::string& line : notices.lines()) {
    EXPECT_TRUE(line.starts_with(kAbsorbedPrefix) && line.ends_with("]")) << line;
    if (line.starts_with(kAbsorbedPrefix) && line.ends_with("]")) {
      names.push_back(
          line.substr(kAbsorbedPrefix.size(), line.size() - kAbsorbedPrefix.size() - 1));
    }
  }
  return names;
}

// Absorbing a signal writes nothing to the log: its quit sequence is that of the one request.
void expectNoAbsorptionLogged(const LogCapture& capture) {
  for (const fakes::LogLine& line : capture.lines()) {
    EXPECT_EQ(line.message.find("absorbed"), std::string::npos) << line.message;
  }
}

const char* nameOf(int signalNumber) {
  switch (signalNumber) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "SIGHUP";
  }
}

void sendToSelf(int signalNumber) {
  ASSERT_EQ(::kill(::getpid(), signalNumber), 0);
}

struct TogetherRow {
  const char* name;
  std::vector<int> numbers;
  Hold hold;
};

TEST(TerminationSignalsTest, SignalsSentTogetherMakeOneRequestThatTheDelegateHolds) {
  const TogetherRow rows[] = {
      {"SIGTERM and SIGHUP", {SIGTERM, SIGHUP}, Hold::denyWhileDeciding},
      {"SIGHUP and SIGTERM", {SIGHUP, SIGTERM}, Hold::denyWhileDeciding},
      {"all three", {SIGINT, SIGTERM, SIGHUP}, Hold::denyWhileDeciding},
      {"SIGHUP and SIGTERM, the reply left for later", {SIGHUP, SIGTERM}, Hold::replyLater},
  };
  for (const TogetherRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    Notices notices;
    QtApplication application(*qApp);
    QtScriptedDelegate delegate(application, {TerminateReply::later}, row.hold);
    application.setDelegate(delegate);
    TerminationSignals terminationSignals(application, notices.writer());
    terminationSignals.start();

    QTimer::singleShot(0, [&] {
      for (int signalNumber : row.numbers) {
        sendToSelf(signalNumber);
      }
    });
    // Held: the loop goes on, and every signal but the one that made the request is absorbed.
    WhenTrue release([&] { return absorbedSignals(notices).size() == row.numbers.size() - 1; },
                     [&] { delegate.releaseHeldRequest(); });

    EXPECT_EQ(runLoop(), 0);
    const std::vector<std::string> untilReleased = {"shouldTerminate", "released"};
    const std::size_t first = std::min<std::size_t>(2, delegate.calls.size());
    EXPECT_EQ(std::vector<std::string>(delegate.calls.begin(), delegate.calls.begin() + first),
              untilReleased);
    EXPECT_EQ(delegate.calls.empty() ? "" : delegate.calls.back(), "willTerminate");

    std::vector<std::string> absorbed = absorbedSignals(notices);
    std::vector<std::string> sent;
    for (int signalNumber : row.numbers) {
      sent.emplace_back(nameOf(signalNumber));
    }
    std::sort(absorbed.begin(), absorbed.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_TRUE(std::includes(sent.begin(), sent.end(), absorbed.begin(), absorbed.end()));
    EXPECT_EQ(std::adjacent_find(absorbed.begin(), absorbed.end()), absorbed.end());
    expectNoAbsorptionLogged(capture);
  }
}

TEST(TerminationSignalsTest, ASignalWhileASignalsRequestIsHeldIsPartOfItWhateverTheOrder) {
  const std::pair<int, int> rows[] = {{SIGHUP, SIGTERM}, {SIGTERM, SIGHUP}, {SIGTERM, SIGTERM}};
  for (const auto& [first, second] : rows) {
    SCOPED_TRACE(std::string(nameOf(first)) + " then " + nameOf(second));
    LogCapture capture;
    Notices notices;
    QtApplication application(*qApp);
    QtScriptedDelegate delegate(application, {TerminateReply::later});
    application.setDelegate(delegate);
    TerminationSignals terminationSignals(application, notices.writer());
    terminationSignals.start();
    // The second signal comes in a later turn of the loop, once the first request is held.
    std::optional<WhenTrue> release;
    delegate.whenHeld = [&, second = second] {
      sendToSelf(second);
      release.emplace([&] { return !absorbedSignals(notices).empty(); },
                      [&] { delegate.releaseHeldRequest(); });
    };
    QTimer::singleShot(0, [first = first] { sendToSelf(first); });

    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "released",
                                                        "shouldTerminate", "willTerminate"}));
    EXPECT_EQ(absorbedSignals(notices), std::vector<std::string>{nameOf(second)});
    expectNoAbsorptionLogged(capture);
  }
}

TEST(TerminationSignalsTest, ASignalAfterAHeldQuitIsANewRequestThatIsGrantedAtOnce) {
  const std::vector<int> rows[] = {{SIGTERM}, {SIGINT}, {SIGTERM, SIGHUP}};
  for (const std::vector<int>& row : rows) {
    SCOPED_TRACE(nameOf(row.front()) + std::string(row.size() > 1 ? " with another" : ""));
    LogCapture capture;
    Notices notices;
    QtApplication application(*qApp);
    // The Quit is held; the request that the signal makes is granted.
    QtScriptedDelegate delegate(application, {TerminateReply::later, TerminateReply::now});
    application.setDelegate(delegate);
    TerminationSignals terminationSignals(application, notices.writer());
    terminationSignals.start();
    delegate.whenHeld = [&] {
      for (int signalNumber : row) {
        sendToSelf(signalNumber);
      }
    };
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });

    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"shouldTerminate", "shouldTerminate", "willTerminate"}));
    // A signal that comes with the granted one finds the process ending: nothing to absorb.
    EXPECT_TRUE(absorbedSignals(notices).empty());
  }
}

// The session's end kills what is left of it soon after its signal: a signal's held request ends
// the process at the bound with one more request, which the delegate grants. A user's own quit
// waits for its answer however long it takes.
TEST(TerminationSignalsTest, ASignalsHeldRequestEndsAtTheBoundAndAQuitsDoesNot) {
  constexpr auto kBound = 30ms;
  struct Row {
    const char* name;
    std::function<void()> request;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"SIGTERM",
       [] { sendToSelf(SIGTERM); },
       {"shouldTerminate", "shouldTerminate", "willTerminate"}},
      {"SIGINT",
       [] { sendToSelf(SIGINT); },
       {"shouldTerminate", "shouldTerminate", "willTerminate"}},
      {"SIGHUP",
       [] { sendToSelf(SIGHUP); },
       {"shouldTerminate", "shouldTerminate", "willTerminate"}},
      {"the user's quit",
       [] { QCoreApplication::quit(); },
       {"shouldTerminate", "released", "shouldTerminate", "willTerminate"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    Notices notices;
    QtApplication application(*qApp);
    QtScriptedDelegate delegate(application, {TerminateReply::later});
    application.setDelegate(delegate);
    TerminationSignals terminationSignals(application, notices.writer(), kBound);
    terminationSignals.start();
    // Well past the bound, the stamp's answer comes, as it would for a quit.
    QTimer answer;
    answer.setSingleShot(true);
    QObject::connect(&answer, &QTimer::timeout, [&] { delegate.releaseHeldRequest(); });
    delegate.whenHeld = [&] { answer.start(kBound * 10); };
    QTimer::singleShot(0, row.request);

    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(delegate.calls, row.calls);
    EXPECT_TRUE(absorbedSignals(notices).empty());
  }
}

TEST(TerminationSignalsTest, SignalsWhileTheProcessEndsChangeNothing) {
  LogCapture capture;
  Notices notices;
  QtApplication application(*qApp);
  QtScriptedDelegate delegate(application, {TerminateReply::now});
  application.setDelegate(delegate);
  TerminationSignals terminationSignals(application, notices.writer());
  terminationSignals.start();
  QTimer::singleShot(0, [] {
    sendToSelf(SIGHUP);
    sendToSelf(SIGTERM);
  });

  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
  EXPECT_TRUE(absorbedSignals(notices).empty());
}

TEST(TerminationSignalsTest, ASignalCaughtOnAnotherThreadIsTakenOnTheGuiThread) {
  LogCapture capture;
  QtApplication application(*qApp);
  QtScriptedDelegate delegate(application, {});
  application.setDelegate(delegate);
  Notices notices;
  TerminationSignals terminationSignals(application, notices.writer());
  terminationSignals.start();
  std::thread sender;
  // raise() directs the signal at the calling thread, so the handler runs there.
  QTimer::singleShot(0, [&] { sender = std::thread([] { ::raise(SIGTERM); }); });

  EXPECT_EQ(runLoop(), 0);
  sender.join();
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
  EXPECT_EQ(delegate.offGuiThread, 0);
}

TEST(TerminationSignalsTest, SignalsCaughtBeforeStartWaitForIt) {
  LogCapture capture;
  QtApplication application(*qApp);
  QtScriptedDelegate delegate(application, {});
  application.setDelegate(delegate);
  Notices notices;
  TerminationSignals terminationSignals(application, notices.writer());

  // Caught, so the process goes on; not yet a request.
  sendToSelf(SIGTERM);
  sendToSelf(SIGHUP);
  QCoreApplication::processEvents();
  EXPECT_TRUE(delegate.calls.empty());

  QTimer::singleShot(0, [&] { terminationSignals.start(); });
  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
}

void someOtherHandler(int) {}

TEST(TerminationSignalsTest, TakesOverHandledSignalsLeavesIgnoredOnesAndPutsBothBack) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction other {};
  other.sa_handler = someOtherHandler;
  struct sigaction savedTerm {
  }, savedHup{}, savedInt{};
  ASSERT_EQ(::sigaction(SIGTERM, &other, &savedTerm), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &savedHup), 0);
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &savedInt), 0);

  {
    QtApplication application(*qApp);
    Notices notices;
    TerminationSignals terminationSignals(application, notices.writer());
    struct sigaction term {
    }, hup{}, interrupt{};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &term), 0);
    ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &interrupt), 0);
    EXPECT_NE(term.sa_handler, someOtherHandler);
    EXPECT_NE(term.sa_handler, SIG_DFL);
    EXPECT_EQ(interrupt.sa_handler, term.sa_handler);
    // Started with SIGHUP ignored (nohup): it stays ignored.
    EXPECT_EQ(hup.sa_handler, SIG_IGN);
  }

  struct sigaction term {
  }, hup{}, interrupt{};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &term), 0);
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hup), 0);
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &interrupt), 0);
  EXPECT_EQ(term.sa_handler, someOtherHandler);
  EXPECT_EQ(hup.sa_handler, SIG_IGN);
  EXPECT_EQ(interrupt.sa_handler, savedInt.sa_handler);

  ::sigaction(SIGTERM, &savedTerm, nullptr);
  ::sigaction(SIGHUP, &savedHup, nullptr);
}

}  // namespace
}  // namespace KELVORAN_Timestamp

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  KELVORAN_Timestamp::fakes::keepOffTheUsersDesktop();
  // The tests send these signals to themselves: none may come in ignored (nohup, a background job).
  for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(signalNumber, SIG_DFL);
  }
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
