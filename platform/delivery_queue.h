#pragma once

#include <functional>

namespace KELVORAN_Timestamp {

// The URL session's delivery thread as a queue: a step runs there in turn with the completions of
// the session's requests, never at the same time as one of them, so it sees the store as those
// completions leave it.
class DeliveryQueue {
 public:
  DeliveryQueue() = default;
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;
  virtual ~DeliveryQueue() = default;

  // Queues `step` after the completions already due; safe to call from any thread. A step still
  // queued when the session ends is dropped without running.
  virtual void async(std::function<void()> step) = 0;
};

}  // namespace KELVORAN_Timestamp
