#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/delivery_queue.h"
#include "platform/platform.h"
#include "platform/termination_controller.h"

namespace KELVORAN_Timestamp::fakes {

// The main queue as the test's own thread drains it.
class FakeMainQueue final : public MainQueue {
 public:
  void async(std::function<void()> step) override;
  // Runs queued steps, also those they queue, until none is left. Returns how many ran.
  int drain();
  std::size_t pending() const;

 private:
  mutable std::mutex mutex;
  std::deque<std::function<void()>> steps;
};

// Records the termination calls; with a delegate attached, gives them the platform's effects
// through the real TerminationController.
class FakeApplication final : public Application {
 public:
  void attach(ApplicationDelegate& delegate);
  // Back to recording only: the calls reach no delegate.
  void detach() { controller.reset(); }
  void terminate() override;
  void replyToApplicationShouldTerminate(bool shouldTerminate) override;

  std::vector<std::string> events;  // "terminate", "reply:YES", "reply:NO", "ended"
  int endCount = 0;
  bool ended() const { return endCount > 0; }

 private:
  std::unique_ptr<TerminationController> controller;
};

class FakeTimer;

// Timers that fire only when the test advances time.
class FakeTimerScheduler final : public TimerScheduler {
 public:
  std::unique_ptr<Timer> scheduledTimer(std::chrono::milliseconds interval, bool repeats,
                                        std::function<void()> block) override;
  void advance(std::chrono::milliseconds by);
  std::size_t activeTimers() const { return timers.size(); }
  // The time advanced so far: a steady clock that moves with the timers.
  std::chrono::milliseconds elapsed() const { return now; }

 private:
  friend class FakeTimer;
  struct Scheduled {
    FakeTimer* timer;
    std::chrono::milliseconds interval;
    bool repeats;
    std::function<void()> block;
    std::chrono::milliseconds due;
  };
  std::vector<Scheduled> timers;
  std::chrono::milliseconds now{0};
};

class FakeStatusButton final : public StatusButton {
 public:
  void setImage(const std::string& imageName) override { image = imageName; }
  std::optional<std::string> image;
};

class FakeStatusItem final : public StatusItem {
 public:
  FakeStatusItem(bool withButton, std::optional<Menu>& menuSink, FakeStatusButton& buttonSink)
      : withButton(withButton), menuSink(menuSink), buttonSink(buttonSink) {}
  StatusButton* button() override { return withButton ? &buttonSink : nullptr; }
  void setMenu(Menu menu) override { menuSink = std::move(menu); }

 private:
  bool withButton;
  std::optional<Menu>& menuSink;
  FakeStatusButton& buttonSink;
};

class FakeStatusBar final : public StatusBar {
 public:
  std::unique_ptr<StatusItem> statusItem() override;
  int itemsMade = 0;
  bool withButton = true;
  std::optional<Menu> menu;
  FakeStatusButton button;
};

class FakeAlerts final : public Alerts {
 public:
  void runModal(const Alert& alert) override;
  std::vector<Alert> shown;
  // Runs while the alert is up, as if events arrived during the modal loop.
  std::function<void(const Alert&)> whileShown;
};

class FakeUrlOpener final : public UrlOpener {
 public:
  void openURL(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

class FakeLoginItem final : public LoginItem {
 public:
  bool isEnabled() override { return enabled; }
  void setEnabled(bool value) override {
    sets.push_back(value);
    if (!stuck) {
      enabled = value;
    }
  }
  bool enabled = false;
  bool stuck = false;  // keeps its state whatever is set
  std::vector<bool> sets;
};

class FakeSerialNumberSource final : public SerialNumberSource {
 public:
  std::optional<std::string> serialNumber() override { return value; }
  std::optional<std::string> value = "C02TEST123";
};

class FakeBundleInfo final : public BundleInfo {
 public:
  std::optional<std::string> infoString(std::string_view key) override;
  std::map<std::string, std::string, std::less<>> values = {{"CFBundleShortVersionString", "1.2.0"},
                                                            {"CFBundleVersion", "5"}};
};

class FakeSystemInfo final : public SystemInfo {
 public:
  OperatingSystemVersion operatingSystemVersion() override { return version; }
  OperatingSystemVersion version{6, 1, 0};
};

class FakeSettings final : public Settings {
 public:
  std::string serviceHost() const override { return host; }
  std::string host = "attendance.test:8443";
};

class FakeStandardOutput final : public StandardOutput {
 public:
  void writeLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class FakeClock final : public Clock {
 public:
  Date now() override;
  void set(Date date);

 private:
  std::mutex mutex;
  Date current = Date(std::chrono::seconds(1705275000));  // 2024-01-15 08:30:00 in Tokyo
};

// The user's defaults in memory; values of other kinds than text can be planted.
class InMemoryDefaultsStore final : public DefaultsStore {
 public:
  struct NonText {};
  void setString(const std::string& key, const std::string& value) override;
  std::optional<std::string> string(const std::string& key) override;
  void removeObject(const std::string& key) override;
  std::vector<DefaultsEntry> dictionaryRepresentation() override;

  void setNonText(const std::string& key);
  std::map<std::string, std::optional<std::string>> contents() const;

  // Runs after every setString(), outside the store's lock, with the key written: a test puts
  // what another thread does between a write and the next read there. Set before use.
  std::function<void(const std::string& key)> afterSetString;

  // While set, string() and dictionaryRepresentation() find nothing, as those of a store whose
  // reads fail do; writes still land.
  std::atomic<bool> readsFail{false};

 private:
  mutable std::mutex mutex;
  std::map<std::string, std::variant<std::string, NonText>> values;
};

// Records each attempt; the test answers them one by one, and each answer runs on the session's
// one delivery thread, as the real session's do. A step queued with async() runs there too, and
// async() returns once it has run.
class FakeUrlSession final : public UrlSession, public DeliveryQueue {
 public:
  FakeUrlSession();
  ~FakeUrlSession() override;

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;
  void async(std::function<void()> step) override { runOnDeliveryThread(std::move(step)); }

  std::size_t requestCount() const;
  UrlRequest request(std::size_t index) const;
  std::size_t unanswered() const;

  // Answers the oldest unanswered attempt on the delivery thread and waits until its completion
  // has returned.
  void answer(std::optional<std::string> body, std::optional<UrlResponse> response,
              std::optional<UrlError> error);
  void answerStatus(long statusCode, std::string body = "");
  // Answers attempt `index` (counted from the first), answered or not in between.
  void answerStatusAt(std::size_t index, long statusCode, std::string body = "");
  void answerTransportErrorAt(std::size_t index,
                              UrlError error = {"libcurl", 7, "Couldn't connect to server"});
  void answerTransportError(UrlError error = {"libcurl", 7, "Couldn't connect to server"});
  // Answers every attempt, including those the completions start, with `statusCode`.
  void answerAllWithStatus(long statusCode, std::string body = "");

  // The thread that called dataTask() for attempt `index`, and the delivery thread.
  std::thread::id callerOf(std::size_t index) const;
  std::thread::id deliveryThreadId() const { return delivery.get_id(); }

 private:
  struct Attempt {
    UrlRequest request;
    DataTaskCompletion completion;
    std::thread::id caller;
    bool answered = false;
  };
  void runOnDeliveryThread(std::function<void()> work);
  void answerAt(std::size_t index, std::optional<std::string> body,
                std::optional<UrlResponse> response, std::optional<UrlError> error);
  void deliver(DataTaskCompletion completion, std::optional<std::string> body,
               std::optional<UrlResponse> response, std::optional<UrlError> error);

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Attempt> attempts;
  // Bookkeeping that keeps answering in order cheap over the stress tests' many thousands of
  // attempts: how many are unanswered, and an index before which every attempt is answered.
  std::size_t unansweredCount = 0;
  std::size_t answeredBefore = 0;
  std::deque<std::function<void()>> work;
  bool stopping = false;
  std::thread delivery;
};

// Records the pauses instead of sleeping.
class RecordingSleeper final : public Sleeper {
 public:
  void usleep(std::uint32_t microseconds) override;
  std::vector<std::uint32_t> pauses() const;

 private:
  mutable std::mutex mutex;
  std::vector<std::uint32_t> recorded;
};

// Screen notifications that the test posts; each handler then waits on the main queue, as the
// platform delivers it.
class FakeNotificationCenter final : public NotificationCenter {
 public:
  explicit FakeNotificationCenter(MainQueue& mainQueue) : mainQueue(mainQueue) {}
  void addObserver(const std::string& name, std::function<void()> handler) override;
  void post(const std::string& name);
  std::vector<std::string> registered;  // names, in the order of registration

 private:
  MainQueue& mainQueue;
  std::vector<std::pair<std::string, std::function<void()>>> observers;
};

class FakeWorkspace final : public Workspace {
 public:
  void addPowerOffObserver(std::function<void()> handler) override;
  // The session is about to end: runs the observers at once, on the calling (main) thread.
  void postPowerOff();
  std::vector<std::function<void()>> observers;
};

// Counts the launch's late starts; `whenStarted`, when set, runs inside each, so that a test can
// see what the launch had done by then.
class FakeLateStart final : public LateStart {
 public:
  void startAfterTrayItem() override {
    ++starts;
    if (whenStarted) {
      whenStarted();
    }
  }
  int starts = 0;
  std::function<void()> whenStarted;
};

// Outcomes as the stamp operations tell them.
inline const StampOutcome kConfirmedOutcome{StampOutcome::State::confirmed, 0, std::nullopt};
inline const StampOutcome kRefused500Outcome{StampOutcome::State::refused, 500, std::nullopt};
inline const StampOutcome kNotReceivedOutcome{StampOutcome::State::notReceived, 0,
                                              "Couldn't connect to server"};

// Records what the stamp operations tell, one line per event, from any thread:
//   made <kind> <time> #<made> <key>
//   sent <kind> <time> #<made> <key>
//   answered <kind> <time> #<made> <key>: <confirmed|refused <code>|not received[: why]>
//   walk started <confirmed arrival|network return>     walk ended <...>
class RecordingStampEvents final : public StampEvents {
 public:
  void stampMade(const SentStamp& stamp) override;
  void stampSent(const SentStamp& stamp) override;
  void stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) override;
  void walkStarted(WalkCause cause) override;
  void walkEnded(WalkCause cause) override;

  std::vector<std::string> events() const;

 private:
  void record(std::string event);

  mutable std::mutex mutex;
  std::vector<std::string> recorded;
};

// Every fake, and the Platform made of them.
struct FakePlatform {
  FakeApplication application;
  FakeMainQueue mainQueue;
  FakeTimerScheduler timers;
  FakeStatusBar statusBar;
  FakeAlerts alerts;
  FakeUrlOpener urlOpener;
  FakeLoginItem loginItem;
  FakeSerialNumberSource serialNumberSource;
  FakeBundleInfo bundleInfo;
  FakeSystemInfo systemInfo;
  FakeSettings settings;
  FakeStandardOutput standardOutput;
  FakeClock clock;
  InMemoryDefaultsStore defaults;
  FakeUrlSession session;
  RecordingSleeper sleeper;
  FakeNotificationCenter notificationCenter{mainQueue};
  FakeWorkspace workspace;
  FakeLateStart lateStart;
  RecordingStampEvents stampEvents;

  Platform platform();
  // The same, with the stamp operations telling `events` instead.
  Platform platform(StampEvents& events);
};

}  // namespace KELVORAN_Timestamp::fakes
