#include "platform/linux/session/network_return.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "rules/answer_rules.h"
#include "rules/unsent_key.h"

namespace KELVORAN_Timestamp {

// Where a request started.
struct ResendWalks::Origin {
  std::string url;  // empty for the walk itself
  bool partOfWalk = false;
  bool newArrival = false;
};

// Sets the origin of the requests that the delivery thread starts while it lives.
class ResendWalks::Inside final {
 public:
  Inside(ResendWalks& walks, const Origin& origin) : walks(walks) {
    walks.running = &origin;
    walks.runningOn = std::this_thread::get_id();
  }
  ~Inside() {
    walks.runningOn = std::thread::id();
    walks.running = nullptr;
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  ResendWalks& walks;
};

ResendWalks::ResendWalks(UrlSession& session, DeliveryQueue& delivery, MainQueue& mainQueue)
    : session(session), delivery(delivery), mainQueue(mainQueue) {}

void ResendWalks::setHandlers(std::function<void()> ended, std::function<void()> confirmed,
                              std::function<void()> anyConfirmed) {
  walkEnded = std::move(ended);
  arrivalConfirmed = std::move(confirmed);
  stampConfirmed = std::move(anyConfirmed);
}

void ResendWalks::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  // Only the delivery thread, inside a completion or the walk, finds its own id here.
  const Origin* parent = runningOn.load() == std::this_thread::get_id() ? running : nullptr;
  Origin origin{request.url};
  if (parent == nullptr) {
    // Started outside any answer: a stamp made now (launch, lock, menu, command) or a resend the
    // command interface asked for. Only the first kind runs a walk when confirmed.
    origin.newArrival = request.stamp && request.stamp->stamp == Stamp::arrival;
  } else if (parent->url == request.url) {
    // The next attempt of the same request.
    origin.partOfWalk = parent->partOfWalk;
    origin.newArrival = parent->newArrival;
  } else {
    // Another entry, started from inside an answer or a walk: a resend of a walk.
    origin.partOfWalk = true;
  }
  if (origin.partOfWalk) {
    underWay.fetch_add(1);
  }
  const std::optional<Stamp> stamp =
      request.stamp ? std::optional<Stamp>(request.stamp->stamp) : std::nullopt;
  session.dataTask(
      request, [this, stamp, origin = std::move(origin), completion = std::move(completion)](
                   std::optional<std::string> body, std::optional<UrlResponse> response,
                   std::optional<UrlError> error) {
        const bool confirmed =
            stamp && classifyAnswer(*stamp, body, response, error) == AnswerOutcome::confirmed;
        const bool confirmedArrival = confirmed && origin.newArrival;
        {
          const Inside inside(*this, origin);
          completion(std::move(body), std::move(response), std::move(error));
        }
        if (confirmed && stampConfirmed) {
          mainQueue.async(stampConfirmed);
        }
        if (confirmedArrival && arrivalConfirmed) {
          mainQueue.async(arrivalConfirmed);
        }
        if (origin.partOfWalk) {
          release();
        }
      });
}

void ResendWalks::startWalk(std::function<void()> walk) {
  // Counted from now, so that no second walk starts while this one waits for its turn.
  underWay.fetch_add(1);
  delivery.async([this, walk = std::move(walk)] {
    static const Origin kWalk{std::string(), true, false};
    {
      const Inside inside(*this, kWalk);
      walk();
    }
    release();
  });
}

void ResendWalks::release() {
  if (underWay.fetch_sub(1) == 1 && walkEnded) {
    mainQueue.async(walkEnded);
  }
}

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

NetworkReturn::NetworkReturn(TimerScheduler& timers, DefaultsStore& defaults, ResendWalks& walks,
                             std::function<void()> walk,
                             std::function<std::chrono::milliseconds()> delay, Now now,
                             NetworkReturnTiming timing)
    : timers(timers),
      defaults(defaults),
      walks(walks),
      walk(std::move(walk)),
      delay(std::move(delay)),
      now(std::move(now)),
      spacing(timing) {
  walks.setHandlers([this] { walkEnded(); }, [this] { arrivalConfirmed(); },
                    [this] { spacing.stampConfirmed(); });
}

NetworkReturn::~NetworkReturn() {
  walks.setHandlers(nullptr, nullptr, nullptr);
}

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
  if (walks.walkUnderWay()) {
    roseDuringWalk = true;
    return;
  }
  ownWalkUnderWay = true;
  spacing.walkStarted();
  walks.startWalk(walk);
}

void NetworkReturn::walkEnded() {
  if (std::exchange(ownWalkUnderWay, false)) {
    spacing.walkEnded(now());
  }
  if (std::exchange(roseDuringWalk, false)) {
    considerWalk();
  }
}

void NetworkReturn::arrivalConfirmed() {
  // That answer's walk has sent every kept entry already.
  delayed.reset();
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
