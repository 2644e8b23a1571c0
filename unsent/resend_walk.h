#pragma once

#include <atomic>

#include "platform/stamp_events.h"

namespace KELVORAN_Timestamp {

// One resending walk, told to `events`: started at construction, ended once the walk has
// returned and every request it sent has had the answer to its last attempt, whichever of these
// comes last. The walk's requests are the ones it hands to the session, however many attempts
// each makes. Any thread; `events` must outlive the walk's last request.
class ResendWalk final {
 public:
  ResendWalk(StampEvents& events, WalkCause cause) : events(events), cause(cause) {
    events.walkStarted(cause);
  }
  ResendWalk(const ResendWalk&) = delete;
  ResendWalk& operator=(const ResendWalk&) = delete;

  // Before the request goes to the session.
  void requestSent() { open.fetch_add(1); }
  // After its last answer has been handled.
  void requestAnswered() { release(); }
  // Once, when the walk has gone through the store.
  void walkReturned() { release(); }

 private:
  void release() {
    if (open.fetch_sub(1) == 1) {
      events.walkEnded(cause);
    }
  }

  StampEvents& events;
  const WalkCause cause;
  std::atomic<int> open{1};  // the walk itself, and each of its requests still waiting
};

}  // namespace KELVORAN_Timestamp
