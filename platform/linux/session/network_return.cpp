#include "platform/linux/session/network_return.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "rules/unsent_key.h"

namespace KELVORAN_Timestamp {

std::chrono::milliseconds NetworkWalkSpacing::spacing() const {
  auto wait = timing.shortestSpacing;
  for (int walk = 0; walk < fruitlessWalks && wait < timing.longestSpacing; ++walk) {
    wait *= 2;
  }
  return std::min(wait, timing.longestSpacing);
}

std::chrono::milliseconds NetworkWalkSpacing::waitFrom(TimePoint now) const {
  if (!lastWalkEnded) {
    return std::chrono::milliseconds(0);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*lastWalkEnded + spacing() - now);
  return std::max(left, std::chrono::milliseconds(0));
}

void NetworkWalkSpacing::walkEnded(TimePoint now) {
  lastWalkEnded = now;
  // Counted up to where the doubling stops, so that it never overflows.
  if (!confirmedDuringWalk && spacing() < timing.longestSpacing && fruitlessWalks < 62) {
    ++fruitlessWalks;
  }
}

void NetworkWalkSpacing::stampConfirmed() {
  confirmedDuringWalk = true;
  fruitlessWalks = 0;
}

NetworkReturn::NetworkReturn(TimerScheduler& timers, DefaultsStore& defaults,
                             DeliveryQueue& delivery, MainQueue& mainQueue,
                             std::function<void()> walk,
                             std::function<std::chrono::milliseconds()> delay, Now now,
                             NetworkReturnTiming timing)
    : timers(timers),
      defaults(defaults),
      delivery(delivery),
      walk(std::move(walk)),
      delay(std::move(delay)),
      now(std::move(now)),
      spacing(timing),
      steps(mainQueue) {}

void NetworkReturn::stateChanged(NetworkStateReport report) {
  if (!report.fromOwner) {
    return;
  }
  const bool rose = report.state == kNetworkConnectedGlobal && lastState != kNetworkConnectedGlobal;
  lastState = report.state;
  if (!rose) {
    return;
  }
  // A walk under way is found when the delay ends.
  considerWalk();
}

void NetworkReturn::considerWalk() {
  if (delayed != nullptr || lastState != kNetworkConnectedGlobal) {
    return;
  }
  bool anyKept = false;
  for (const DefaultsEntry& entry : defaults.dictionaryRepresentation()) {
    anyKept = anyKept || unsentKindOfKey(entry.key).has_value();
  }
  if (!anyKept) {
    return;
  }
  // A rise within the spacing waits for its end, then for its own delay as any other.
  delayed =
      timers.scheduledTimer(spacing.waitFrom(now()) + delay(), false, [this] { delayOver(); });
}

void NetworkReturn::delayOver() {
  delayed.reset();
  // A network that went away again in the meantime would only fail every resend: the next rise
  // tries again.
  if (lastState != kNetworkConnectedGlobal) {
    return;
  }
  if (ownWalkUnderWay || walksUnderWay.load() > 0) {
    roseDuringWalk = true;
    return;
  }
  ownWalkUnderWay = true;
  delivery.async([this] {
    // A confirmed new start-of-work stamp may have started its walk since the look above: both
    // start on this thread, so the count read here is the one that holds.
    if (walksUnderWay.load() > 0) {
      steps.async([this] { walkDeclined(); });
      return;
    }
    walk();
  });
}

void NetworkReturn::walkDeclined() {
  // Taken up once the walk under way has ended.
  ownWalkUnderWay = false;
  roseDuringWalk = true;
}

void NetworkReturn::stampAnswered(const SentStamp&, const StampOutcome& outcome) {
  if (outcome.state == StampOutcome::State::confirmed) {
    steps.async([this] { spacing.stampConfirmed(); });
  }
}

void NetworkReturn::walkStarted(WalkCause cause) {
  walksUnderWay.fetch_add(1);
  steps.async([this, cause] {
    if (cause == WalkCause::networkReturn) {
      spacing.walkStarted();
    } else {
      // That walk sends every kept entry: the delayed one would only send them again.
      delayed.reset();
    }
  });
}

void NetworkReturn::walkEnded(WalkCause cause) {
  walksUnderWay.fetch_sub(1);
  steps.async([this, cause] { anyWalkEnded(cause); });
}

void NetworkReturn::anyWalkEnded(WalkCause cause) {
  if (cause == WalkCause::networkReturn && std::exchange(ownWalkUnderWay, false)) {
    spacing.walkEnded(now());
  }
  if (!ownWalkUnderWay && walksUnderWay.load() == 0 && std::exchange(roseDuringWalk, false)) {
    considerWalk();
  }
}

std::function<std::chrono::milliseconds()> randomDelayUpTo(std::chrono::milliseconds longest) {
  // Never 0: a walk that started in the very moment the network came back would be the one the
  // delay is there to spread out.
  const std::chrono::milliseconds::rep least =
      std::min<std::chrono::milliseconds::rep>(1, longest.count());
  return [least, longest, engine = std::minstd_rand(std::random_device()())]() mutable {
    return std::chrono::milliseconds(std::uniform_int_distribution<std::chrono::milliseconds::rep>(
        least, longest.count())(engine));
  };
}

std::function<std::chrono::milliseconds()> networkReturnDelay(const NetworkReturnTiming& timing) {
  return randomDelayUpTo(timing.longestDelay);
}

}  // namespace KELVORAN_Timestamp
