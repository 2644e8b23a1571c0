#pragma once

#include "platform/timer.h"

namespace KELVORAN_Timestamp {

// Timers on QTimer, firing on the GUI thread's loop (which must be the calling thread). A timer
// may be destroyed from inside its own block.
class QtTimerScheduler final : public TimerScheduler {
 public:
  std::unique_ptr<Timer> scheduledTimer(std::chrono::milliseconds interval, bool repeats,
                                        std::function<void()> block) override;
};

}  // namespace KELVORAN_Timestamp
