#pragma once

#include "common/date.h"

namespace KELVORAN_Timestamp {

// The present time. Safe to call from any thread.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  virtual Date now() = 0;
};

}  // namespace KELVORAN_Timestamp
