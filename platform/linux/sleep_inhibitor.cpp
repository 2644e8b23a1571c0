/*
 * Holds a logind delay lock as an open file descriptor and closes it once the counted requests are
 * answered or time runs out. EndOfWorkRequests wraps a session and counts matching requests on
 * whatever thread they run; when the count drops to zero it posts a handler to the main queue. A
 * sleep notice starts two timers in Receiver: the short one and that handler lead to
 * letGoIfNothingWaits(), the long one straight to release(). A wake notice stops the timers and
 * takes a new lock if none is held.
 */
#include "platform/linux/sleep_inhibitor.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QObject>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <string_view>
#include <utility>

#include "diagnostics/log.h"
#include "platform/application.h"
#include "platform/linux/bus_name_owner.h"
#include "platform/linux/logind_inhibitor.h"

namespace KELVORAN_Timestamp {

namespace {

constexpr auto kSleepOperation = "SleepInhibitor()";
// The "?" is part of the match, so a URL counts only when a query follows the path directly.
constexpr std::string_view kEndOfWorkPath = "/stamp/leaving?";

// A lock that the desktop makes on the way into suspend comes within this time of logind's notice.
constexpr std::chrono::milliseconds kLockWindow{1000};
// logind's own InhibitDelayMaxSec is 5 s by default: the agent lets go of its lock before that.
constexpr std::chrono::milliseconds kLongestDelay{4000};

}  // namespace

EndOfWorkRequests::EndOfWorkRequests(UrlSession& session, MainQueue& mainQueue)
    : session(session), mainQueue(mainQueue) {}

void EndOfWorkRequests::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  if (request.url.find(kEndOfWorkPath) == std::string::npos) {
    session.dataTask(request, std::move(completion));
    return;
  }
  // Counted before the hand-over, since the answer may arrive on another thread before dataTask()
  // returns.
  waiting.fetch_add(1);
  session.dataTask(request,
                   [this, completion = std::move(completion)](std::optional<std::string> body,
                                                              std::optional<UrlResponse> response,
                                                              std::optional<UrlError> error) {
                     // Runs before the count drops: a retry started inside raises it from 1 to 2,
                     // the decrement leaves 1, and the handler stays quiet.
                     completion(std::move(body), std::move(response), std::move(error));
                     if (waiting.fetch_sub(1) == 1 && idleHandler) {
                       mainQueue.async(idleHandler);
                     }
                   });
}

// QtDBus delivers bus signals only to slots of a QObject's meta-object; the timers live here too.
class SleepInhibitor::Receiver final : public QObject {
  Q_OBJECT

 public:
  explicit Receiver(SleepInhibitor& owner) : owner(owner) {
    lockWindow.setSingleShot(true);
    lockWindow.setInterval(kLockWindow);
    longestDelay.setSingleShot(true);
    longestDelay.setInterval(kLongestDelay);
    connect(&lockWindow, &QTimer::timeout, this, [this] { this->owner.firstSecondOver(); });
    connect(&longestDelay, &QTimer::timeout, this, [this] { this->owner.release(); });
  }

  QTimer lockWindow;
  QTimer longestDelay;

 public slots:
  void prepareForSleep(const QDBusMessage& message) { owner.prepareForSleep(message); }

 private:
  SleepInhibitor& owner;
};

SleepInhibitor::SleepInhibitor(const QDBusConnection& systemBus, EndOfWorkRequests& requests)
    : systemBus(systemBus), requests(requests), receiver(std::make_unique<Receiver>(*this)) {
  requests.setIdleHandler([this] { letGoIfNothingWaits(); });
  if (!this->systemBus.isConnected()) {
    return;
  }
  logind = std::make_unique<BusNameOwner>(this->systemBus, kLogindService);
  // The empty service name matches any sender; prepareForSleep() does the filtering. Subscribing
  // comes before taking the lock, so no lock is held without the signal that starts its release.
  if (!this->systemBus.connect(QString(), kLogindPath, kLogindManager,
                               QStringLiteral("PrepareForSleep"), QStringLiteral("b"),
                               receiver.get(), SLOT(prepareForSleep(QDBusMessage)))) {
    log("logind's PrepareForSleep could not be watched", kSleepOperation);
    return;
  }
  if (logind->hasOwner()) {
    takeInhibitor();
  }
}

SleepInhibitor::~SleepInhibitor() {
  requests.setIdleHandler(nullptr);
  release();
}

// Overwrites the descriptor without closing it, so callers must make sure that none is held.
void SleepInhibitor::takeInhibitor() {
  inhibitor =
      takeLogindDelayInhibitor(systemBus, QStringLiteral("sleep"),
                               QStringLiteral("Sending the end-of-work stamp"), kSleepOperation);
}

void SleepInhibitor::prepareForSleep(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (!logind->sent(message) || arguments.size() != 1 ||
      arguments.front().typeId() != QMetaType::Bool) {
    return;
  }
  if (arguments.front().toBool()) {
    goingToSleep = true;
    // Cleared for each suspend. An answer at 0.3 s then waits for the 1 s mark, one at 2.5 s
    // releases at once, and without one the lock goes at 4 s.
    pastFirstSecond = false;
    receiver->lockWindow.start();
    receiver->longestDelay.start();
    return;
  }
  // Awake again: the next suspend must be delayed too.
  goingToSleep = false;
  receiver->lockWindow.stop();
  receiver->longestDelay.stop();
  // The lock is still held if the machine woke before release() ran.
  if (!holdsInhibitor()) {
    takeInhibitor();
  }
}

void SleepInhibitor::firstSecondOver() {
  pastFirstSecond = true;
  letGoIfNothingWaits();
}

// The idle handler also fires after requests sent while no suspend is under way; goingToSleep
// keeps the lock then.
void SleepInhibitor::letGoIfNothingWaits() {
  if (goingToSleep && pastFirstSecond && !requests.anyWaiting()) {
    release();
  }
}

void SleepInhibitor::release() {
  goingToSleep = false;
  receiver->lockWindow.stop();
  receiver->longestDelay.stop();
  if (inhibitor >= 0) {
    ::close(inhibitor);
    // Keeps a second release() from closing a descriptor number that the process has since reused.
    inhibitor = -1;
  }
}

}  // namespace KELVORAN_Timestamp

#include "sleep_inhibitor.moc"
