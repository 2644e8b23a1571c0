#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/application.h"
#include "platform/stamp_events.h"

namespace KELVORAN_Timestamp {

// Counts the end-of-work stamps waiting for their answer, as the stamp operations tell them: from
// the moment the request goes to the session until the answer to its last attempt has been
// handled. Told from any thread; `mainQueue` must outlive this object.
class EndOfWorkRequests final : public StampEvents {
 public:
  explicit EndOfWorkRequests(MainQueue& mainQueue);

  void stampSent(const SentStamp& stamp) override;
  void stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) override;

  // Whether an end-of-work request waits for its answer now. Any thread.
  bool anyWaiting() const { return waiting.load() > 0; }

  // When the latest end-of-work request was sent, or the clock's epoch before the first. Any
  // thread.
  std::chrono::steady_clock::time_point latestStart() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(latestStartTicks.load()));
  }

  // Blocks until no end-of-work request waits for its answer, or until `deadline`; whether none
  // waits. For a thread that cannot go back to its loop (the GUI thread inside exit()): any thread
  // but the session's delivery thread, whose answers end the wait.
  bool waitUntilNoneWaiting(std::chrono::steady_clock::time_point deadline) const;

  // `handler` runs on the main queue each time the last waiting request has had its answer. Set
  // and cleared on the main thread only.
  void setIdleHandler(std::function<void()> handler) { idleHandler = std::move(handler); }

 private:
  // Steps queued for the handler are dropped once this object is gone.
  MainQueueContext steps;
  std::atomic<int> waiting{0};
  std::atomic<std::chrono::steady_clock::rep> latestStartTicks{0};
  // Told when `waiting` comes down to 0.
  mutable std::mutex idleMutex;
  mutable std::condition_variable becameIdle;
  std::function<void()> idleHandler;
};

}  // namespace KELVORAN_Timestamp
