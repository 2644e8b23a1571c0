#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/application.h"
#include "platform/defaults_store.h"
#include "platform/delivery_queue.h"
#include "platform/stamp_events.h"
#include "platform/timer.h"

namespace KELVORAN_Timestamp {

// How the network's return spaces its walks; the product's values by default. Only the
// end-to-end tests' executable sets others, to keep its runs short.
struct NetworkReturnTiming {
  // The random delay before a walk is drawn from (0, longestDelay]: an office whose network comes
  // back at once spreads its resends over it.
  std::chrono::milliseconds longestDelay{10000};
  // The least time from the end of a walk the network started to the start of the next one.
  std::chrono::milliseconds shortestSpacing{60000};
  // Where the doubling of that time stops.
  std::chrono::milliseconds longestSpacing{15 * 60000};
};

// When the next walk that the network starts may start. After such a walk, the next waits the
// shortest spacing from its end; each walk in which the service confirmed nothing doubles that
// wait, up to the longest spacing, and any confirmed stamp (of a walk or not) brings it back to
// the shortest. Before the first walk there is no wait. Pure: the caller tells the time. Any
// single thread.
class NetworkWalkSpacing final {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit NetworkWalkSpacing(NetworkReturnTiming timing = {}) : timing(timing) {}

  // How long from `now` until a walk may start; zero when it may start now.
  std::chrono::milliseconds waitFrom(TimePoint now) const;
  // The wait that follows the end of the next walk, or of the last one, as things stand.
  std::chrono::milliseconds spacing() const;

  // A walk started by the network has started, and has ended: every request it started has had
  // its last answer.
  void walkStarted() { confirmedDuringWalk = false; }
  void walkEnded(TimePoint now);
  // The service confirmed a stamp.
  void stampConfirmed();

 private:
  NetworkReturnTiming timing;
  std::optional<TimePoint> lastWalkEnded;
  int fruitlessWalks = 0;
  bool confirmedDuringWalk = false;
};

// NetworkManager's State as the bus reports it, and whether the name's owner sent it.
struct NetworkStateReport {
  std::uint32_t state = 0;
  bool fromOwner = false;
};

// NM_STATE_CONNECTED_GLOBAL: connected, with full connectivity to the internet.
inline constexpr std::uint32_t kNetworkConnectedGlobal = 70;

// When the network's state rises to connected with full connectivity and the store keeps unsent
// entries, starts the resending walk after a delay taken from `delay` (so that the machines of an
// office whose network comes back at once do not all reach the service in the same second), once
// the spacing after the last walk it started allows (NetworkWalkSpacing, with `now` as its
// clock): a rise during that wait is taken up when it is over. No second walk while one waits
// for its delay or is under way, whatever started it; a rise seen meanwhile is taken up when that
// walk has ended, if entries are still kept. A new start-of-work stamp confirmed during the delay
// has run the walk already: the delayed one is dropped. Reports that do not come from the name's
// owner are ignored.
//
// `walk` runs on the session's delivery thread (`delivery`), where a confirmed new start-of-work
// stamp starts its own walk too: there it is known for certain whether another walk is under way.
// The stamp operations tell their walks and answers (StampEvents, from any thread); everything
// else happens on the main thread.
//
// Construct, destroy and use on the main thread; every reference must outlive this object, and
// `delivery` must run none of its steps once this object is gone (the session ends first).
class NetworkReturn final : public StampEvents {
 public:
  using Now = std::function<NetworkWalkSpacing::TimePoint()>;

  NetworkReturn(TimerScheduler& timers, DefaultsStore& defaults, DeliveryQueue& delivery,
                MainQueue& mainQueue, std::function<void()> walk,
                std::function<std::chrono::milliseconds()> delay, Now now,
                NetworkReturnTiming timing = {});
  NetworkReturn(const NetworkReturn&) = delete;
  NetworkReturn& operator=(const NetworkReturn&) = delete;

  // The state read when the watch began: a starting point, never a rise. None when unknown.
  void startingState(std::optional<std::uint32_t> state) { lastState = state; }
  void stateChanged(NetworkStateReport report);

  bool walkWaiting() const { return delayed != nullptr; }

  void stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) override;
  void walkStarted(WalkCause cause) override;
  void walkEnded(WalkCause cause) override;

 private:
  void considerWalk();
  void delayOver();
  void walkDeclined();
  void anyWalkEnded(WalkCause cause);

  TimerScheduler& timers;
  DefaultsStore& defaults;
  DeliveryQueue& delivery;
  std::function<void()> walk;
  std::function<std::chrono::milliseconds()> delay;
  Now now;
  NetworkWalkSpacing spacing;
  std::optional<std::uint32_t> lastState;
  std::unique_ptr<Timer> delayed;
  bool roseDuringWalk = false;
  // From the moment this object asks for its walk until that walk has ended, or was declined.
  bool ownWalkUnderWay = false;
  // The walks under way, whatever started them, as the stamp operations tell them.
  std::atomic<int> walksUnderWay{0};
  // The events' steps for the main thread, dropped once this object is gone.
  MainQueueContext steps;
};

// A delay drawn evenly from 1 ms to `longest`, to the millisecond (`longest` itself when it is
// shorter than 1 ms).
std::function<std::chrono::milliseconds()> randomDelayUpTo(std::chrono::milliseconds longest);

// The delay before a walk of the network's return, drawn afresh for each: randomDelayUpTo() the
// longest delay of `timing`.
std::function<std::chrono::milliseconds()> networkReturnDelay(const NetworkReturnTiming& timing);

}  // namespace KELVORAN_Timestamp
