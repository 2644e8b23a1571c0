#pragma once

#include <cstdint>

#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// Sleeps the calling thread.
class ThreadSleeper final : public Sleeper {
 public:
  void usleep(std::uint32_t microseconds) override;
};

}  // namespace KELVORAN_Timestamp
