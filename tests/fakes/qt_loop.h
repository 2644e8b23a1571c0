#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <functional>

namespace KELVORAN_Timestamp::fakes {

// The exit status runLoop() returns when its deadline ended the loop.
inline constexpr int deadlineExpired = 99;

// Serves the Qt loop until something ends it; fails the test when the deadline comes first.
inline int runLoop(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  QTimer watchdog;
  watchdog.setSingleShot(true);
  bool expired = false;
  QObject::connect(&watchdog, &QTimer::timeout, [&expired] {
    expired = true;
    QCoreApplication::exit(deadlineExpired);
  });
  watchdog.start(deadline);
  const int status = QApplication::exec();
  EXPECT_FALSE(expired) << "the loop was still running at the deadline";
  return status;
}

// Serves the Qt loop until `condition` holds; false when `deadline` passes first. A timer ticks
// meanwhile, so a condition that no event announces is looked at again within 10 ms.
inline bool serveUntil(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  QTimer tick;
  tick.start(10);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Keeps a Qt test process off the user's display and session bus: Qt's offscreen platform, and
// "disabled:" turns libdbus's autolaunch of a session bus off. Call before QApplication exists.
inline void keepOffTheUsersDesktop() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qunsetenv("DISPLAY");
  qunsetenv("WAYLAND_DISPLAY");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
}

}  // namespace KELVORAN_Timestamp::fakes
