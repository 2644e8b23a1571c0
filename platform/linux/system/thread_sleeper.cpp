/*
 * Blocks the calling thread through the standard library's sleep, taking the count as
 * microseconds.
 */
#include "platform/linux/system/thread_sleeper.h"

#include <chrono>
#include <thread>

namespace KELVORAN_Timestamp {

void ThreadSleeper::usleep(std::uint32_t microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

}  // namespace KELVORAN_Timestamp
