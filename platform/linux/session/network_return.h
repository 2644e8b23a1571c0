#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/application.h"
#include "platform/defaults_store.h"
#include "platform/delivery_queue.h"
#include "platform/timer.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// The session in `session`, telling the network's return what the delegate's requests are doing:
// whether a resending walk is under way, and when a new start-of-work stamp has been confirmed
// (its answer runs a walk of its own). A walk is under way from the moment one is started here,
// or a confirmed new start-of-work stamp starts one, until the walk has returned and every
// request it started has had the answer to its last attempt. The walk's requests are told apart
// by where they start: inside the walk, or inside the completion of another request (the next
// attempt of a request starts inside the completion of the one before, with the same URL).
// dataTask() from any thread, like the session's; `session`, `delivery` and `mainQueue` must
// outlive this object.
class ResendWalks final : public UrlSession {
 public:
  ResendWalks(UrlSession& session, DeliveryQueue& delivery, MainQueue& mainQueue);

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;

  // Runs `walk` on the delivery thread, under way as above. Any thread.
  void startWalk(std::function<void()> walk);

  // Whether a walk is under way now. Any thread.
  bool walkUnderWay() const { return underWay.load() > 0; }

  // `walkEnded` runs on the main queue each time the last walk under way has ended,
  // `arrivalConfirmed` each time the service has confirmed a new start-of-work stamp (after that
  // answer's own walk has started), `stampConfirmed` each time it has confirmed any stamp, new or
  // sent again (queued before the walk's end that the answer brings). Set once, on the main
  // thread, before the first request.
  void setHandlers(std::function<void()> walkEnded, std::function<void()> arrivalConfirmed,
                   std::function<void()> stampConfirmed);

  // Where a request started (defined where it is used).
  struct Origin;

 private:
  class Inside;

  void release();

  UrlSession& session;
  DeliveryQueue& delivery;
  MainQueue& mainQueue;
  std::atomic<int> underWay{0};
  // The completions and the walk run one at a time on the session's one delivery thread: while
  // one runs, that thread and the origin of what runs. Written and read by that thread only,
  // but for the thread's id, which any thread that starts a request compares with its own.
  std::atomic<std::thread::id> runningOn;
  const Origin* running = nullptr;
  std::function<void()> walkEnded;
  std::function<void()> arrivalConfirmed;
  std::function<void()> stampConfirmed;
};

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
// for its delay or is under way; a rise seen meanwhile is taken up when that walk has ended, if
// entries are still kept. A new start-of-work stamp confirmed during the delay has run the walk
// already: the delayed one is dropped. Reports that do not come from the name's owner are
// ignored.
//
// Construct, destroy and use on the main thread; every reference must outlive this object.
class NetworkReturn final {
 public:
  using Now = std::function<NetworkWalkSpacing::TimePoint()>;

  NetworkReturn(TimerScheduler& timers, DefaultsStore& defaults, ResendWalks& walks,
                std::function<void()> walk, std::function<std::chrono::milliseconds()> delay,
                Now now, NetworkReturnTiming timing = {});
  ~NetworkReturn();
  NetworkReturn(const NetworkReturn&) = delete;
  NetworkReturn& operator=(const NetworkReturn&) = delete;

  // The state read when the watch began: a starting point, never a rise. None when unknown.
  void startingState(std::optional<std::uint32_t> state) { lastState = state; }
  void stateChanged(NetworkStateReport report);

  bool walkWaiting() const { return delayed != nullptr; }

 private:
  void considerWalk();
  void delayOver();
  void walkEnded();
  void arrivalConfirmed();

  TimerScheduler& timers;
  DefaultsStore& defaults;
  ResendWalks& walks;
  std::function<void()> walk;
  std::function<std::chrono::milliseconds()> delay;
  Now now;
  NetworkWalkSpacing spacing;
  std::optional<std::uint32_t> lastState;
  std::unique_ptr<Timer> delayed;
  bool roseDuringWalk = false;
  bool ownWalkUnderWay = false;
};

// A delay drawn evenly from 1 ms to `longest`, to the millisecond (`longest` itself when it is
// shorter than 1 ms).
std::function<std::chrono::milliseconds()> randomDelayUpTo(std::chrono::milliseconds longest);

// The delay before a walk of the network's return, drawn afresh for each: randomDelayUpTo() the
// longest delay of `timing`.
std::function<std::chrono::milliseconds()> networkReturnDelay(const NetworkReturnTiming& timing);

}  // namespace KELVORAN_Timestamp
