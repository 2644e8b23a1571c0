#include "platform/linux/desktop/qt_timer_scheduler.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

class QtTimer final : public Timer {
 public:
  QtTimer(std::chrono::milliseconds interval, bool repeats, std::function<void()> block) {
    // A precise timer: a coarse one may fire 5% late, fifteen seconds on a 300-second heartbeat.
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(!repeats);
    // The block lives in the connection, not in this object, so that it stays alive while it
    // runs even when it destroys this timer.
    QObject::connect(&timer, &QTimer::timeout, [block = std::move(block)] { block(); });
    const auto limit = std::chrono::milliseconds(std::numeric_limits<int>::max());
    timer.start(std::clamp(interval, std::chrono::milliseconds(0), limit));
  }

 private:
  QTimer timer;
};

}  // namespace

std::unique_ptr<Timer> QtTimerScheduler::scheduledTimer(std::chrono::milliseconds interval,
                                                        bool repeats, std::function<void()> block) {
  return std::make_unique<QtTimer>(interval, repeats, std::move(block));
}

}  // namespace KELVORAN_Timestamp
