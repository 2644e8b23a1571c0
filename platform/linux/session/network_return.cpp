#include "platform/linux/session/network_return.h"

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

void ResendWalks::setHandlers(std::function<void()> ended, std::function<void()> confirmed) {
  walkEnded = std::move(ended);
  arrivalConfirmed = std::move(confirmed);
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
  session.dataTask(
      request, [this, origin = std::move(origin), completion = std::move(completion)](
                   std::optional<std::string> body, std::optional<UrlResponse> response,
                   std::optional<UrlError> error) {
        const bool confirmedArrival =
            origin.newArrival &&
            classifyAnswer(Stamp::arrival, body, response, error) == AnswerOutcome::confirmed;
        {
          const Inside inside(*this, origin);
          completion(std::move(body), std::move(response), std::move(error));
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

NetworkReturn::NetworkReturn(TimerScheduler& timers, DefaultsStore& defaults, ResendWalks& walks,
                             std::function<void()> walk,
                             std::function<std::chrono::milliseconds()> delay)
    : timers(timers),
      defaults(defaults),
      walks(walks),
      walk(std::move(walk)),
      delay(std::move(delay)) {
  walks.setHandlers([this] { walkEnded(); }, [this] { arrivalConfirmed(); });
}

NetworkReturn::~NetworkReturn() {
  walks.setHandlers(nullptr, nullptr);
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
  delayed = timers.scheduledTimer(delay(), false, [this] { delayOver(); });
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
  walks.startWalk(walk);
}

void NetworkReturn::walkEnded() {
  if (std::exchange(roseDuringWalk, false)) {
    considerWalk();
  }
}

void NetworkReturn::arrivalConfirmed() {
  // That answer's walk has sent every kept entry already.
  delayed.reset();
}

std::function<std::chrono::milliseconds()> randomDelayUpTo(std::chrono::milliseconds longest) {
  return [longest, engine = std::minstd_rand(std::random_device()())]() mutable {
    return std::chrono::milliseconds(
        std::uniform_int_distribution<std::chrono::milliseconds::rep>(0, longest.count())(engine));
  };
}

}  // namespace KELVORAN_Timestamp
