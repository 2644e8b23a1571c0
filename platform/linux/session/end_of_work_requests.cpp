#include "platform/linux/session/end_of_work_requests.h"

#include <utility>

namespace KELVORAN_Timestamp {

EndOfWorkRequests::EndOfWorkRequests(MainQueue& mainQueue) : steps(mainQueue) {}

void EndOfWorkRequests::stampSent(const SentStamp& stamp) {
  if (stamp.stamp != Stamp::leaving) {
    return;
  }
  latestStartTicks.store(std::chrono::steady_clock::now().time_since_epoch().count());
  waiting.fetch_add(1);
}

void EndOfWorkRequests::stampAnswered(const SentStamp& stamp, const StampOutcome&) {
  if (stamp.stamp != Stamp::leaving || waiting.fetch_sub(1) != 1) {
    return;
  }
  // Taken, so that a waiter between its look at the count and its wait cannot miss the notice.
  { const std::lock_guard lock(idleMutex); }
  becameIdle.notify_all();
  // The handler is read on the main thread, where alone it is set.
  steps.async([this] {
    if (idleHandler) {
      idleHandler();
    }
  });
}

bool EndOfWorkRequests::waitUntilNoneWaiting(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(idleMutex);
  return becameIdle.wait_until(lock, deadline, [this] { return waiting.load() == 0; });
}

}  // namespace KELVORAN_Timestamp
