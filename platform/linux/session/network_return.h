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
  // answer's own walk has started). Set once, on the main thread, before the first request.
  void setHandlers(std::function<void()> walkEnded, std::function<void()> arrivalConfirmed);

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
// office whose network comes back at once do not all reach the service in the same second). No
// second walk while one waits for its delay or is under way; a rise seen meanwhile is taken up
// when that walk has ended, if entries are still kept. A new start-of-work stamp confirmed during
// the delay has run the walk already: the delayed one is dropped. Reports that do not come from
// the name's owner are ignored.
//
// Construct, destroy and use on the main thread; every reference must outlive this object.
class NetworkReturn final {
 public:
  NetworkReturn(TimerScheduler& timers, DefaultsStore& defaults, ResendWalks& walks,
                std::function<void()> walk, std::function<std::chrono::milliseconds()> delay);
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
  std::optional<std::uint32_t> lastState;
  std::unique_ptr<Timer> delayed;
  bool roseDuringWalk = false;
};

// A delay drawn evenly from 0 to `longest`, to the millisecond.
std::function<std::chrono::milliseconds()> randomDelayUpTo(std::chrono::milliseconds longest);

}  // namespace KELVORAN_Timestamp
