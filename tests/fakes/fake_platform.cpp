/*
 * Stands in for the desktop, timers, network, store and clock behind Platform, so that a test
 * decides when things happen and reads back what was asked for. Steps for the main thread pile up
 * in FakeMainQueue until drain(), timers fire only inside advance(), and a request stays open
 * until the test answers it. Answers run on the session's own thread, so whatever a completion
 * queues for the main thread still needs a drain() afterwards. Where a fake has a mutex, callbacks
 * run outside it, so they may call the same fake again.
 */
#include "tests/fakes/fake_platform.h"

#include <algorithm>
#include <stdexcept>

namespace KELVORAN_Timestamp::fakes {

void FakeMainQueue::async(std::function<void()> step) {
  std::lock_guard lock(mutex);
  steps.push_back(std::move(step));
}

// The lock is held only to take a step, so a running step may call async(). Its new step runs in
// the same call: one step that queues one more gives a return value of 2. A step that always
// queues itself again would keep this from returning.
int FakeMainQueue::drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex);
      if (steps.empty()) {
        return ran;
      }
      // Taken off the queue before it runs, so pending() called from inside a step does not count
      // that step.
      step = std::move(steps.front());
      steps.pop_front();
    }
    step();
    ++ran;
  }
}

std::size_t FakeMainQueue::pending() const {
  std::lock_guard lock(mutex);
  return steps.size();
}

// Replaces any earlier controller. The callback holds `this`, so the fake must stay where it is
// while attached.
void FakeApplication::attach(ApplicationDelegate& delegate) {
  controller = std::make_unique<TerminationController>(delegate, [this] {
    events.push_back("ended");
    ++endCount;
  });
}

void FakeApplication::terminate() {
  // Recorded before the controller acts, so that whatever follows from the call, such as "ended",
  // comes later in the list.
  events.push_back("terminate");
  if (controller != nullptr) {
    controller->terminate();
  }
}

void FakeApplication::replyToApplicationShouldTerminate(bool shouldTerminate) {
  events.push_back(shouldTerminate ? "reply:YES" : "reply:NO");
  if (controller != nullptr) {
    controller->replyToApplicationShouldTerminate(shouldTerminate);
  }
}

// Ties an entry in the schedule to the life of the object the caller holds: destroying the timer
// cancels it. The scheduler must outlive its timers, since the destructor reaches into it.
class FakeTimer final : public Timer {
 public:
  explicit FakeTimer(FakeTimerScheduler& scheduler) : scheduler(scheduler) {}
  ~FakeTimer() override {
    // Finds nothing when a one-shot timer has already fired, because advance() has removed its
    // entry by then.
    std::erase_if(scheduler.timers,
                  [this](const auto& scheduled) { return scheduled.timer == this; });
  }

 private:
  FakeTimerScheduler& scheduler;
};

std::unique_ptr<Timer> FakeTimerScheduler::scheduledTimer(std::chrono::milliseconds interval,
                                                          bool repeats,
                                                          std::function<void()> block) {
  auto timer = std::make_unique<FakeTimer>(*this);
  // The raw pointer only identifies the entry for the destructor; the caller owns the timer.
  // Inside a block run by advance(), `now` is that block's due time, so a timer made there counts
  // from then.
  timers.push_back({timer.get(), interval, repeats, std::move(block), now + interval});
  return timer;
}

// Fires what falls due in order of time, earlier entries first on a tie. With a repeating 100 ms
// timer and a one-shot at 250 ms, advance(300ms) from zero runs blocks at 100, 200, 250 and 300. A
// repeating interval must be above zero, or the loop never ends.
void FakeTimerScheduler::advance(std::chrono::milliseconds by) {
  const std::chrono::milliseconds until = now + by;
  for (;;) {
    auto next = std::min_element(timers.begin(), timers.end(),
                                 [](const auto& a, const auto& b) { return a.due < b.due; });
    if (next == timers.end() || next->due > until) {
      break;
    }
    now = next->due;
    // A copy, and the entry is updated before the call, because the block may destroy its own
    // timer or schedule another. Either changes the vector and leaves `next` invalid.
    std::function<void()> block = next->block;
    if (next->repeats) {
      next->due += next->interval;
    } else {
      timers.erase(next);
    }
    block();
  }
  // Time reaches the full span even when the last timer fired earlier or none did.
  now = until;
}

std::unique_ptr<StatusItem> FakeStatusBar::statusItem() {
  ++itemsMade;
  // The item writes into this bar's own menu and button, so a test can still read them after the
  // item is gone. `withButton` counts as it stands now; a later change does not reach items
  // already made.
  return std::make_unique<FakeStatusItem>(withButton, menu, button);
}

void FakeAlerts::runModal(const Alert& alert) {
  shown.push_back(alert);
  if (whileShown) {
    whileShown(alert);
  }
}

std::optional<std::string> FakeBundleInfo::infoString(std::string_view key) {
  const auto found = values.find(key);
  if (found == values.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Stands still until set() is called; advancing the timers does not move it.
Date FakeClock::now() {
  std::lock_guard lock(mutex);
  return current;
}

void FakeClock::set(Date date) {
  std::lock_guard lock(mutex);
  current = date;
}

void InMemoryDefaultsStore::setString(const std::string& key, const std::string& value) {
  {
    std::lock_guard lock(mutex);
    values[key] = value;
  }
  // Called after the lock is released: the hook may use the store, and the mutex is not recursive.
  if (afterSetString) {
    afterSetString(key);
  }
}

std::optional<std::string> InMemoryDefaultsStore::string(const std::string& key) {
  if (readsFail) {
    return std::nullopt;
  }
  std::lock_guard lock(mutex);
  const auto found = values.find(key);
  // A planted non-text value reads like a missing key here, while dictionaryRepresentation() still
  // lists its key, without text.
  if (found == values.end() || !std::holds_alternative<std::string>(found->second)) {
    return std::nullopt;
  }
  return std::get<std::string>(found->second);
}

void InMemoryDefaultsStore::removeObject(const std::string& key) {
  std::lock_guard lock(mutex);
  values.erase(key);
}

std::vector<DefaultsEntry> InMemoryDefaultsStore::dictionaryRepresentation() {
  if (readsFail) {
    return {};
  }
  std::lock_guard lock(mutex);
  std::vector<DefaultsEntry> entries;
  for (const auto& [key, value] : values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      entries.push_back({key, *text});
    } else {
      entries.push_back({key, std::nullopt});
    }
  }
  return entries;
}

void InMemoryDefaultsStore::setNonText(const std::string& key) {
  std::lock_guard lock(mutex);
  values[key] = NonText{};
}

// Ignores `readsFail`, so a test can check which writes landed while reads were failing.
std::map<std::string, std::optional<std::string>> InMemoryDefaultsStore::contents() const {
  std::lock_guard lock(mutex);
  std::map<std::string, std::optional<std::string>> result;
  for (const auto& [key, value] : values) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      result[key] = *text;
    } else {
      result[key] = std::nullopt;
    }
  }
  return result;
}

FakeUrlSession::FakeUrlSession() {
  // Started in the constructor's body, when the members the thread uses are all initialized.
  delivery = std::thread([this] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || !work.empty(); });
      // The wait ends with no work only when stopping, so jobs already queued still run before the
      // thread leaves.
      if (work.empty()) {
        return;
      }
      std::function<void()> next = std::move(work.front());
      lock.unlock();
      next();
      lock.lock();
      // Removed only after the job has returned. The one condition variable serves this thread and
      // those waiting in runOnDeliveryThread(), hence notify_all().
      work.pop_front();
      changed.notify_all();
    }
  });
}

// Attempts still unanswered are dropped without their completions being called.
FakeUrlSession::~FakeUrlSession() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  delivery.join();
}

void FakeUrlSession::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  std::lock_guard lock(mutex);
  attempts.push_back({request, std::move(completion), std::this_thread::get_id(), false});
  ++unansweredCount;
}

std::size_t FakeUrlSession::requestCount() const {
  std::lock_guard lock(mutex);
  return attempts.size();
}

UrlRequest FakeUrlSession::request(std::size_t index) const {
  std::lock_guard lock(mutex);
  return attempts.at(index).request;
}

std::thread::id FakeUrlSession::callerOf(std::size_t index) const {
  std::lock_guard lock(mutex);
  return attempts.at(index).caller;
}

std::size_t FakeUrlSession::unanswered() const {
  std::lock_guard lock(mutex);
  return unansweredCount;
}

// Blocks until the job has run, which is what keeps the reference to the local `done` valid. Never
// call it from the delivery thread, for instance from a completion: that thread would wait for
// itself.
void FakeUrlSession::runOnDeliveryThread(std::function<void()> job) {
  std::unique_lock lock(mutex);
  bool done = false;
  work.push_back([job = std::move(job), &done, this] {
    job();
    // Locked only after the job, because a completion may start another attempt and dataTask()
    // takes the same mutex.
    std::lock_guard inner(mutex);
    done = true;
  });
  changed.notify_all();
  changed.wait(lock, [&done] { return done; });
}

void FakeUrlSession::answer(std::optional<std::string> body, std::optional<UrlResponse> response,
                            std::optional<UrlError> error) {
  DataTaskCompletion completion;
  {
    std::lock_guard lock(mutex);
    // Steps over attempts answered out of order. If attempt 1 of 0 to 2 was answered by index, the
    // first call takes 0 and the next one passes 0 and 1 and takes 2.
    while (answeredBefore < attempts.size() && attempts[answeredBefore].answered) {
      ++answeredBefore;
    }
    if (answeredBefore == attempts.size()) {
      throw std::logic_error("no unanswered attempt");
    }
    Attempt& next = attempts[answeredBefore];
    next.answered = true;
    --unansweredCount;
    // Copied out, since the completion may add attempts and so move the vector's elements.
    completion = next.completion;
  }
  deliver(std::move(completion), std::move(body), std::move(response), std::move(error));
}

void FakeUrlSession::answerStatusAt(std::size_t index, long statusCode, std::string body) {
  answerAt(index, std::move(body), UrlResponse{true, statusCode}, std::nullopt);
}

void FakeUrlSession::answerTransportErrorAt(std::size_t index, UrlError error) {
  answerAt(index, std::nullopt, std::nullopt, std::move(error));
}

// Leaves `answeredBefore` alone; answer() passes this attempt later. An index out of range throws
// from at(), and a second answer to the same attempt throws too.
void FakeUrlSession::answerAt(std::size_t index, std::optional<std::string> body,
                              std::optional<UrlResponse> response, std::optional<UrlError> error) {
  DataTaskCompletion completion;
  {
    std::lock_guard lock(mutex);
    Attempt& attempt = attempts.at(index);
    if (attempt.answered) {
      throw std::logic_error("attempt answered already");
    }
    attempt.answered = true;
    --unansweredCount;
    completion = attempt.completion;
  }
  deliver(std::move(completion), std::move(body), std::move(response), std::move(error));
}

void FakeUrlSession::deliver(DataTaskCompletion completion, std::optional<std::string> body,
                             std::optional<UrlResponse> response, std::optional<UrlError> error) {
  runOnDeliveryThread([completion = std::move(completion), body = std::move(body),
                       response = std::move(response), error = std::move(error)]() mutable {
    completion(std::move(body), std::move(response), std::move(error));
  });
}

void FakeUrlSession::answerStatus(long statusCode, std::string body) {
  answer(std::move(body), UrlResponse{true, statusCode}, std::nullopt);
}

void FakeUrlSession::answerTransportError(UrlError error) {
  answer(std::nullopt, std::nullopt, std::move(error));
}

// Each answer returns only after its completion has, so attempts started inside completions are
// seen by the next check. Code that tries again without limit on this status would keep the loop
// going.
void FakeUrlSession::answerAllWithStatus(long statusCode, std::string body) {
  while (unanswered() > 0) {
    answerStatus(statusCode, body);
  }
}

void RecordingSleeper::usleep(std::uint32_t microseconds) {
  std::lock_guard lock(mutex);
  recorded.push_back(microseconds);
}

std::vector<std::uint32_t> RecordingSleeper::pauses() const {
  std::lock_guard lock(mutex);
  return recorded;
}

void FakeNotificationCenter::addObserver(const std::string& name, std::function<void()> handler) {
  registered.push_back(name);
  observers.emplace_back(name, std::move(handler));
}

// Only queues the handlers, in order of registration; they run at the next drain().
void FakeNotificationCenter::post(const std::string& name) {
  for (const auto& [observed, handler] : observers) {
    if (observed == name) {
      mainQueue.async(handler);
    }
  }
}

void FakeWorkspace::addPowerOffObserver(std::function<void()> handler) {
  observers.push_back(std::move(handler));
}

void FakeWorkspace::postPowerOff() {
  // A handler must not add an observer, as growing the vector would invalidate this loop.
  for (const auto& handler : observers) {
    handler();
  }
}

Platform FakePlatform::platform() {
  return platform(stampEvents);
}

// The result refers to this object's fakes and to `events`, so both must outlive whatever is built
// on it. Designated initializers must follow the order in which Platform declares its members.
Platform FakePlatform::platform(StampEvents& events) {
  return Platform{
      .application = application,
      .mainQueue = mainQueue,
      .timers = timers,
      .statusBar = statusBar,
      .alerts = alerts,
      .urlOpener = urlOpener,
      .loginItem = loginItem,
      .serialNumberSource = serialNumberSource,
      .bundleInfo = bundleInfo,
      .systemInfo = systemInfo,
      .settings = settings,
      .standardOutput = standardOutput,
      .clock = clock,
      .defaults = defaults,
      .session = session,
      .stampEvents = events,
      .sleeper = sleeper,
      .notificationCenter = notificationCenter,
      .workspace = workspace,
      .lateStart = lateStart,
  };
}

namespace {

std::string eventText(const char* what, const SentStamp& stamp) {
  return std::string(what) + " " + std::string(caseName(stamp.stamp)) + " " + stamp.stampTime +
         " #" + std::to_string(stamp.made) + " " + stamp.unsentKey;
}

// A refusal with status 500 reads "refused 500". A lost attempt reads "not received", followed by
// its reason when there is one, as in "not received: Couldn't connect to server".
std::string outcomeWords(const StampOutcome& outcome) {
  switch (outcome.state) {
    case StampOutcome::State::sending:
      return "sending";
    case StampOutcome::State::confirmed:
      return "confirmed";
    case StampOutcome::State::refused:
      return "refused " + std::to_string(outcome.statusCode);
    case StampOutcome::State::notReceived:
      break;
  }
  return outcome.reason ? "not received: " + *outcome.reason : "not received";
}

const char* causeWords(WalkCause cause) {
  // Any cause other than a confirmed arrival reads as a network return, so a new WalkCause needs
  // its own words here.
  return cause == WalkCause::confirmedArrival ? "confirmed arrival" : "network return";
}

}  // namespace

void RecordingStampEvents::stampMade(const SentStamp& stamp) {
  record(eventText("made", stamp));
}

void RecordingStampEvents::stampSent(const SentStamp& stamp) {
  record(eventText("sent", stamp));
}

void RecordingStampEvents::stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) {
  record(eventText("answered", stamp) + ": " + outcomeWords(outcome));
}

void RecordingStampEvents::walkStarted(WalkCause cause) {
  record(std::string("walk started ") + causeWords(cause));
}

void RecordingStampEvents::walkEnded(WalkCause cause) {
  record(std::string("walk ended ") + causeWords(cause));
}

std::vector<std::string> RecordingStampEvents::events() const {
  std::lock_guard lock(mutex);
  return recorded;
}

// Every event passes through this one lock, so the list holds a single order across threads.
void RecordingStampEvents::record(std::string event) {
  std::lock_guard lock(mutex);
  recorded.push_back(std::move(event));
}

}  // namespace KELVORAN_Timestamp::fakes
