#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace KELVORAN_Timestamp {

// A scheduled timer; destroying it stops it.
class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer() = default;
};

class TimerScheduler {
 public:
  TimerScheduler() = default;
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;
  virtual ~TimerScheduler() = default;

  // Runs `block` on the main thread `interval` after now and, when `repeats`, every `interval`
  // after that, until the returned timer is destroyed. Main thread only.
  virtual std::unique_ptr<Timer> scheduledTimer(std::chrono::milliseconds interval, bool repeats,
                                                std::function<void()> block) = 0;
};

}  // namespace KELVORAN_Timestamp
