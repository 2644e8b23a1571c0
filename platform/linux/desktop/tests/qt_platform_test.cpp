// The Qt side of the platform on the offscreen platform plugin: the termination routing and the
// main queue of QtApplication, the modal alerts, the timers and the status item's menu.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/desktop/qt_alerts.h"
#include "platform/linux/desktop/qt_application.h"
#include "platform/linux/desktop/qt_status_bar.h"
#include "platform/linux/desktop/qt_timer_scheduler.h"
#include "platform/linux/desktop/status_notifier_item.h"
#include "tests/fakes/qt_loop.h"
#include "tests/fakes/scripted_delegate.h"
#include "tests/fakes/temporary_files.h"

namespace KELVORAN_Timestamp {
namespace {

using namespace std::chrono_literals;

using fakes::deadlineExpired;
using fakes::runLoop;
using fakes::ScriptedDelegate;

struct QuitRequest {
  const char* name;
  // Threads it starts are joined once the loop has ended: a quit from another thread waits for
  // the GUI thread to take it.
  std::function<void(std::vector<std::thread>&)> request;
};

TEST(QtApplicationTest, EveryQuitOfQtBecomesATerminationRequestThatTheDelegateCanHold) {
  std::vector<QuitRequest> rows = {
      {"QCoreApplication::quit() on the GUI thread",
       [](std::vector<std::thread>&) { QCoreApplication::quit(); }},
      {"a QEvent::Quit posted to the application",
       [](std::vector<std::thread>&) {
         QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit));
       }},
      {"a QEvent::Quit sent to the application",
       [](std::vector<std::thread>&) {
         QEvent quit(QEvent::Quit);
         QCoreApplication::sendEvent(qApp, &quit);
       }},
  };
#if !defined(__SANITIZE_THREAD__)
  // Qt hands a quit from another thread over through its own event queue, whose futex-based
  // locks ThreadSanitizer cannot see; it would report Qt's internals, not this code.
  rows.push_back(
      {"QCoreApplication::quit() from another thread", [](std::vector<std::thread>& threads) {
         threads.emplace_back([] { QCoreApplication::quit(); });
       }});
#endif
  for (const QuitRequest& row : rows) {
    SCOPED_TRACE(row.name);
    QtApplication application(*qApp);
    ScriptedDelegate delegate;
    delegate.answers = {TerminateReply::later};
    // Held: the loop must go on serving the main queue, where the reply then comes from.
    delegate.whenHeld = [&] {
      application.async([&] {
        delegate.calls.push_back("still running");
        application.replyToApplicationShouldTerminate(true);
      });
    };
    application.setDelegate(delegate);
    std::vector<std::thread> threads;
    QTimer::singleShot(0, [&] { row.request(threads); });

    EXPECT_EQ(runLoop(), 0);
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(delegate.calls,
              (std::vector<std::string>{"shouldTerminate", "still running", "willTerminate"}));
    EXPECT_TRUE(application.isEnding());
  }
}

TEST(QtApplicationTest, RequestsWhileEndingChangeNothingAndTheLoopEndsOnce) {
  QtApplication application(*qApp);
  ScriptedDelegate delegate;
  int endings = 0;
  // The delegate's will-terminate quits once more, through Qt and directly.
  delegate.duringWill = [&] {
    QCoreApplication::quit();
    application.terminate();
    application.replyToApplicationShouldTerminate(true);
  };
  application.setDelegate(delegate);
  QTimer::singleShot(0, [&] {
    application.terminate();
    ++endings;
  });

  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(endings, 1);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
}

TEST(QtApplicationTest, HeldRequestDeniedLetsTheLoopRunUntilTheNextRequest) {
  QtApplication application(*qApp);
  ScriptedDelegate delegate;
  delegate.answers = {TerminateReply::later, TerminateReply::now};
  delegate.whenHeld = [&] {
    application.async([&] {
      application.replyToApplicationShouldTerminate(false);
      application.async([&] {
        delegate.calls.push_back("running after NO");
        QCoreApplication::quit();
      });
    });
  };
  application.setDelegate(delegate);
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });

  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "running after NO",
                                                      "shouldTerminate", "willTerminate"}));
}

TEST(QtApplicationTest, MainQueueRunsStepsFromEveryThreadOnTheGuiThreadInTheirOrder) {
  constexpr int threads = 4;
  constexpr int stepsPerThread = 500;
  QtApplication application(*qApp);
  std::vector<std::vector<int>> seen(threads);
  int offGuiThread = 0;
  int total = 0;
  std::vector<std::thread> posters;

  QTimer::singleShot(0, [&] {
    for (int t = 0; t < threads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < stepsPerThread; ++i) {
          application.async([&, t, i] {
            if (QThread::currentThread() != qApp->thread()) {
              ++offGuiThread;
            }
            seen[t].push_back(i);
            if (++total == threads * stepsPerThread) {
              QCoreApplication::exit(0);
            }
          });
        }
      });
    }
  });

  EXPECT_EQ(runLoop(), 0);
  for (std::thread& poster : posters) {
    poster.join();
  }
  EXPECT_EQ(offGuiThread, 0);
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(stepsPerThread));
    for (int i = 0; i < stepsPerThread; ++i) {
      ASSERT_EQ(seen[t][i], i);
    }
  }
}

TEST(QtApplicationTest, StepsStillQueuedWhenTheLoopEndsAreDropped) {
  ScriptedDelegate delegate;
  std::vector<std::string> ran;
  {
    QtApplication application(*qApp);
    application.setDelegate(delegate);
    QTimer::singleShot(0, [&] {
      application.async([&] { ran.push_back("queued before the request"); });
      application.terminate();
      application.async([&] { ran.push_back("queued after the request"); });
    });
    EXPECT_EQ(runLoop(), 0);
    QCoreApplication::processEvents();
    application.async([&] { ran.push_back("queued after the loop"); });
  }
  // The application is gone; whatever it had queued must neither run nor crash.
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran.empty());
}

TEST(QtApplicationTest, ARequestBeforeADelegateIsConnectedEndsTheLoop) {
  QtApplication application(*qApp);
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  EXPECT_EQ(runLoop(), 0);
  EXPECT_TRUE(application.isEnding());
}

// Steps taken up in one drain, the first of which nests an event loop, as a modal dialog does: the
// nested loop must serve the ones behind it, in order, without a new step to wake it.
TEST(QtApplicationTest, StepsBatchedBehindAStepThatNestsALoopRunInsideThatLoop) {
  QtApplication application(*qApp);
  QEventLoop nested;
  std::vector<std::string> ran;
  QTimer::singleShot(0, [&] {
    application.async([&] {
      ran.push_back("first, nesting");
      nested.exec();
      ran.push_back("first, nested loop ended");
      QCoreApplication::exit(0);
    });
    application.async([&] { ran.push_back(nested.isRunning() ? "second, nested" : "second"); });
    application.async([&] {
      ran.push_back(nested.isRunning() ? "third, nested" : "third");
      nested.quit();
    });
  });

  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(ran, (std::vector<std::string>{"first, nesting", "second, nested", "third, nested",
                                           "first, nested loop ended"}));
}

// What a test sees of the box that runModal() put up.
struct ShownBox {
  bool shown = false;
  QString title;
  QString text;
  QString informativeText;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool showsApplicationIcon = false;
  Qt::TextFormat textFormat = Qt::AutoText;
  int buttons = 0;
  bool okButton = false;
};

// Reads the modal box once it is up and closes it, from the main queue; gives up after `tries`.
void closeModalBoxFromMainQueue(QtApplication& application, ShownBox& box, int tries = 2000) {
  application.async([&application, &box, tries] {
    auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (shown == nullptr) {
      if (tries > 0) {
        closeModalBoxFromMainQueue(application, box, tries - 1);
      }
      return;
    }
    box.shown = true;
    box.title = shown->windowTitle();
    box.text = shown->text();
    box.informativeText = shown->informativeText();
    box.icon = shown->icon();
    const QImage applicationIcon = QApplication::windowIcon().pixmap(64, 64).toImage();
    box.showsApplicationIcon = shown->iconPixmap().toImage() == applicationIcon;
    box.textFormat = shown->textFormat();
    box.buttons = static_cast<int>(shown->buttons().size());
    box.okButton = shown->button(QMessageBox::Ok) != nullptr;
    shown->button(QMessageBox::Ok)->click();
  });
}

struct AlertRow {
  const char* name;
  Alert alert;
  QString text;
  QString informativeText;
  QMessageBox::Icon icon;
  bool applicationIcon;
};

TEST(QtAlertsTest, ShowsTheTextsAndIconOfEachAlertWhileTheMainQueueIsServed) {
  const AlertRow rows[] = {
      {"warning with both texts",
       {"エラー", "PCのシリアル番号が取得できませんでした", AlertStyle::warning},
       "エラー",
       "PCのシリアル番号が取得できませんでした",
       QMessageBox::Warning,
       false},
      {"informational with an informative text only",
       {std::nullopt, "打刻しました", AlertStyle::informational},
       "打刻しました",
       "",
       QMessageBox::Information,
       false},
      {"no style: the application's icon",
       {"KELVORAN 自動打刻アプリ For OSX", "version 1.0.0.1", std::nullopt},
       "KELVORAN 自動打刻アプリ For OSX",
       "version 1.0.0.1",
       QMessageBox::NoIcon,
       true},
      {"text that looks like markup stays text",
       {"<b>a</b> & b", std::nullopt, std::nullopt},
       "<b>a</b> & b",
       "",
       QMessageBox::NoIcon,
       true},
  };
  for (const AlertRow& row : rows) {
    SCOPED_TRACE(row.name);
    QtApplication application(*qApp);
    QtAlerts alerts;
    ShownBox box;
    closeModalBoxFromMainQueue(application, box);

    alerts.runModal(row.alert);

    EXPECT_TRUE(box.shown);
    EXPECT_EQ(box.title, QStringLiteral("KELVORAN Timestamp"));
    EXPECT_EQ(box.text, row.text);
    EXPECT_EQ(box.informativeText, row.informativeText);
    EXPECT_EQ(box.icon, row.icon);
    EXPECT_EQ(box.showsApplicationIcon, row.applicationIcon);
    EXPECT_EQ(box.textFormat, Qt::PlainText);
    EXPECT_EQ(box.buttons, 1);
    EXPECT_TRUE(box.okButton);
  }
}

TEST(QtAlertsTest, AGrantedTerminationClosesTheModalBoxAndEndsTheLoop) {
  QtApplication application(*qApp);
  QtAlerts alerts;
  ScriptedDelegate delegate;
  application.setDelegate(delegate);
  bool returned = false;
  QTimer::singleShot(0, [&] {
    // From inside the box's own loop, as a stamp's termination step would come.
    application.async([&] { application.terminate(); });
    alerts.runModal({"エラー", "message", AlertStyle::warning});
    returned = true;
  });

  EXPECT_EQ(runLoop(), 0);
  EXPECT_TRUE(returned);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
}

// A dialog's step and a termination request taken up in the same drain; the delegate holds the
// request and grants it from another thread, as a stamp's answer does. The request, its grant and
// the end of the loop all happen while the box is up.
TEST(QtAlertsTest, ARequestQueuedBehindADialogIsHeldAndGrantedWhileTheBoxIsUp) {
  QtApplication application(*qApp);
  QtAlerts alerts;
  ScriptedDelegate delegate;
  delegate.answers = {TerminateReply::later};
  std::thread answer;
  delegate.whenHeld = [&] {
    answer = std::thread(
        [&] { application.async([&] { application.replyToApplicationShouldTerminate(true); }); });
  };
  application.setDelegate(delegate);
  bool boxUpWhenAsked = false;
  bool returned = false;
  QTimer::singleShot(0, [&] {
    application.async([&] {
      alerts.runModal({"KELVORAN 自動打刻アプリ For OSX", "version 1.0.0.1", std::nullopt});
      returned = true;
    });
    application.async([&] {
      boxUpWhenAsked = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
      application.terminate();
    });
  });

  EXPECT_EQ(runLoop(), 0);
  if (answer.joinable()) {
    answer.join();
  }
  EXPECT_TRUE(boxUpWhenAsked);
  EXPECT_TRUE(returned);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
  EXPECT_TRUE(application.isEnding());
}

// The timers' tests wait for the timers' own events. That a timer fires no more is seen by the
// order of Qt's timers: a precise timer of the loop's own, due three intervals after the last
// firing, comes after any further firing of the timer under test and ends the loop.
constexpr auto kTimerInterval = 20ms;
// Late by a lot: far past any lag of a loaded machine or a sanitizer, far short of an interval
// taken as seconds.
constexpr auto kLateByALot = 5s;

void endTheLoopAfter(std::chrono::milliseconds wait) {
  QTimer::singleShot(wait, Qt::PreciseTimer, [] { QCoreApplication::exit(0); });
}

// Time since `start`, in whole milliseconds rounded down.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(QtTimerSchedulerTest, SingleShotFiresOnce) {
  QtTimerScheduler scheduler;
  std::vector<std::chrono::milliseconds> firings;
  const auto start = std::chrono::steady_clock::now();
  auto timer = scheduler.scheduledTimer(kTimerInterval, false, [&] {
    firings.push_back(since(start));
    if (firings.size() == 1) {
      endTheLoopAfter(3 * kTimerInterval);
    }
  });
  EXPECT_EQ(runLoop(), 0) << "never fired";
  ASSERT_EQ(firings.size(), 1u);
  EXPECT_GE(firings[0], kTimerInterval) << "fired early";
  EXPECT_LT(firings[0], kLateByALot);
}

TEST(QtTimerSchedulerTest, RepeatingTimerFiresUntilDestroyedFromItsOwnBlock) {
  QtTimerScheduler scheduler;
  std::vector<std::chrono::milliseconds> firings;
  std::unique_ptr<Timer> timer;
  const auto start = std::chrono::steady_clock::now();
  timer = scheduler.scheduledTimer(kTimerInterval, true, [&] {
    firings.push_back(since(start));
    if (firings.size() == 3) {
      timer.reset();
      endTheLoopAfter(3 * kTimerInterval);
    }
  });
  EXPECT_EQ(runLoop(), 0) << "fired fewer than three times";
  ASSERT_EQ(firings.size(), 3u);
  for (std::size_t i = 0; i < firings.size(); ++i) {
    // Each firing is an interval after the one before, or later when the loop was busy.
    EXPECT_GE(firings[i], static_cast<long>(i + 1) * kTimerInterval) << "firing " << i;
  }
  EXPECT_LT(firings.back(), kLateByALot);
  EXPECT_EQ(timer, nullptr);
}

TEST(QtTimerSchedulerTest, DestroyedTimerNeverFires) {
  QtTimerScheduler scheduler;
  int fired = 0;
  scheduler.scheduledTimer(kTimerInterval, true, [&] { ++fired; }).reset();
  endTheLoopAfter(3 * kTimerInterval);
  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(fired, 0);
}

QMenu* menuTitled(const QString& title) {
  for (QWidget* widget : QApplication::allWidgets()) {
    if (auto* menu = qobject_cast<QMenu*>(widget); menu != nullptr && menu->title() == title) {
      return menu;
    }
  }
  return nullptr;
}

TEST(QtStatusBarTest, MenuHasTheItemsInOrderWithShortcutsOnlyWhereGiven) {
  QtApplication application(*qApp);
  QtStatusBar statusBar(application, [](const std::string&) {});
  std::vector<std::string> chosen;
  auto item = statusBar.statusItem();
  ASSERT_NE(item->button(), nullptr);
  item->button()->setImage("icon");
  item->setMenu({"Kelvoran App",
                 {{"アバウト", [&] { chosen.push_back("about"); }, ""},
                  {"Fish & Chips", [&] { chosen.push_back("fish"); }, ""},
                  {"終了", [&] { chosen.push_back("quit"); }, "q"}}});

  QMenu* menu = menuTitled(QStringLiteral("Kelvoran App"));
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->iconText(), QStringLiteral("アバウト"));
  EXPECT_EQ(actions[1]->iconText(), QStringLiteral("Fish & Chips"));
  EXPECT_EQ(actions[2]->iconText(), QStringLiteral("終了"));
  EXPECT_TRUE(actions[0]->shortcut().isEmpty());
  EXPECT_TRUE(actions[1]->shortcut().isEmpty());
  EXPECT_EQ(actions[2]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

  actions[2]->trigger();
  actions[0]->trigger();
  actions[1]->trigger();
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "about", "fish"}));

  // A new menu replaces the old one, which goes away.
  item->setMenu({"Second", {{"only", [] {}, ""}}});
  EXPECT_EQ(menuTitled(QStringLiteral("Kelvoran App")), nullptr);
  ASSERT_NE(menuTitled(QStringLiteral("Second")), nullptr);
  item.reset();
  EXPECT_EQ(menuTitled(QStringLiteral("Second")), nullptr);
}

TEST(QtStatusBarTest, ApplicationImageHasEveryShippedSizeAndUnknownNamesHaveNone) {
  const QIcon icon = applicationImage("icon");
  ASSERT_FALSE(icon.isNull());
  const QList<QSize> sizes = icon.availableSizes();
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(sizes.contains(QSize(size, size)));
    EXPECT_EQ(icon.pixmap(size, size).size(), QSize(size, size));
  }
  EXPECT_TRUE(applicationImage("no-such-image").isNull());
  EXPECT_TRUE(applicationImage("").isNull());
}

TEST(QtStatusBarTest, TheThemedIconIsNamedOnlyWhereTheHicolorThemeHoldsIt) {
  struct Row {
    const char* name;
    const char* file;  // under the second data folder; none when null
    const char* expected;
  };
  const Row rows[] = {
      {"a PNG at one size", "icons/hicolor/256x256/apps/kelvoran-timestamp.png",
       "kelvoran-timestamp"},
      {"the SVG", "icons/hicolor/scalable/apps/kelvoran-timestamp.svg", "kelvoran-timestamp"},
      {"nothing installed", nullptr, ""},
      {"another theme only", "icons/Adwaita/48x48/apps/kelvoran-timestamp.png", ""},
      {"another application's icon", "icons/hicolor/48x48/apps/kelvoran-other.png", ""},
      {"not an icon file", "icons/hicolor/48x48/apps/kelvoran-timestamp.txt", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakes::TemporaryFolder first;
    fakes::TemporaryFolder second;
    if (row.file != nullptr) {
      fakes::writeFile(second.path() / row.file, "image");
    }
    EXPECT_EQ(installedIconName({QString::fromStdString(first.path().string()),
                                 QString::fromStdString(second.path().string())})
                  .toStdString(),
              row.expected);
  }
}

TEST(QtStatusBarTest, TheToolTipTextDoesNotRepeatTheTitle) {
  const QString title = QStringLiteral("KELVORAN Timestamp");
  struct Row {
    const char* name;
    QString toolTip;
    QString expected;
  };
  const Row rows[] = {
      {"title line dropped", title + QStringLiteral("\n前回の打刻：なし\n未送信の打刻：0件"),
       QStringLiteral("前回の打刻：なし\n未送信の打刻：0件")},
      {"the title alone", title, QString()},
      {"a text without the title", QStringLiteral("前回の打刻：なし"),
       QStringLiteral("前回の打刻：なし")},
      {"a first line that only starts like the title", title + QStringLiteral(" 2\nx"),
       title + QStringLiteral(" 2\nx")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toolTipBelowTitle(title, row.toolTip), row.expected);
  }
}

// Sizes between and beyond the shipped ones, as QIcon's own engine gives them: the next larger
// image scaled down, never one scaled up.
TEST(QtStatusBarTest, ApplicationImageFitsTheSizeAskedFor) {
  struct Row {
    const char* name;
    QSize asked;
    QSize expected;
  };
  const Row rows[] = {
      {"a shipped size", QSize(48, 48), QSize(48, 48)},
      {"between two shipped sizes", QSize(20, 20), QSize(20, 20)},
      {"smaller than the smallest", QSize(8, 8), QSize(8, 8)},
      {"larger than the largest", QSize(512, 512), QSize(256, 256)},
      {"not square", QSize(40, 30), QSize(30, 30)},
  };
  const QIcon icon = applicationImage("icon");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(icon.actualSize(row.asked), row.expected);
    EXPECT_EQ(icon.pixmap(row.asked).size(), row.expected);
  }
  const QImage normal = icon.pixmap(32, 32).toImage();
  const QImage disabled = icon.pixmap(QSize(32, 32), QIcon::Disabled).toImage();
  EXPECT_EQ(disabled.size(), normal.size());
  EXPECT_NE(disabled, normal);
}

// The window's icon (set in main) and the status item's hold one decoded copy of each image.
TEST(QtStatusBarTest, ApplicationImagesOfOneNameShareTheirDecodedImages) {
  const QIcon windowIcon = QApplication::windowIcon();
  const QIcon itemIcon = applicationImage("icon");
  for (const int size : {16, 64, 256}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(itemIcon.pixmap(size, size).cacheKey(), windowIcon.pixmap(size, size).cacheKey());
  }
}

}  // namespace
}  // namespace KELVORAN_Timestamp

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The tray must not register with a real session.
  KELVORAN_Timestamp::fakes::keepOffTheUsersDesktop();
  QApplication app(argc, argv);
  KELVORAN_Timestamp::registerApplicationImages();
  QApplication::setWindowIcon(KELVORAN_Timestamp::applicationImage("icon"));
  return RUN_ALL_TESTS();
}
