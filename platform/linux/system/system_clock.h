#pragma once

#include <chrono>

#include "common/clock.h"

namespace KELVORAN_Timestamp {

// The wall clock.
class SystemClock final : public Clock {
 public:
  Date now() override { return std::chrono::system_clock::now(); }
};

}  // namespace KELVORAN_Timestamp
