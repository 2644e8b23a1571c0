#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "common/host_time_zone.h"
#include "common/stamp.h"
#include "common/thread_checker.h"
#include "platform/agent_commands.h"
#include "platform/platform.h"
#include "shell/confirmed_stamps.h"

namespace KELVORAN_Timestamp {

struct StampKind;
class ResendWalk;

// The agent: every operation is one of its member functions and all state lives in its fields.
// The platform creates one, calls applicationDidFinishLaunching() once, and keeps it until the
// process ends.
//
// Threads: everything runs on the main thread except what an answer of the session sets off on
// its delivery thread (retry decisions and waits, outcome handlers, removals, resending), which
// may call arrive(), leave(), the four unsent-store operations, retryUnsent() and errorIndicator().
// networkDidReturn() runs on that delivery thread too. The stamp listeners (platform.stampEvents)
// are told each step on the thread where it happens.
// lockTerminate is touched on the main thread only.
class AppDelegate final : public ApplicationDelegate, public AgentCommands {
 public:
  using Stamp = KELVORAN_Timestamp::Stamp;

  // `numberOfTimes` and `numberOfWaitUseconds` are the retry budget and the wait between attempts;
  // the product always uses the defaults, tests may pass others.
  explicit AppDelegate(Platform platform, std::int64_t numberOfTimes = 0,
                       std::uint32_t numberOfWaitUseconds = 3000000);
  ~AppDelegate() override;

  // Reached by the platform.
  void applicationDidFinishLaunching() override;
  TerminateReply applicationShouldTerminate() override;
  void applicationWillTerminate() override;
  void powerOff() override;
  void leaveWithUnSentKey(const std::string& unSentKey, std::function<void()> completion) override;
  // The network is back: the unsent entries go out again as after a confirmed new start-of-work
  // stamp, each with its own time; no stamp is made. On the session's delivery thread only.
  void networkDidReturn();
  void about() override;
  void quit() override;
  void leaveNow() override;
  void arriveNow() override;
  void toSite() override;
  void automaticLaunchManual() override;
  void automaticLaunchWithManualSetting(bool manualSetting) override;

  // Menu commands and dialogs.
  void automaticLaunch(bool manualSetting);
  void showErrorAndQuit(const std::string& message);
  void showStampedAlert();
  // "<CFBundleShortVersionString>.<CFBundleVersion>", or "unknown" when either key is missing.
  std::string versionText();

  // Stamp requests: record or look up the unsent entry, start the request, return at once. An
  // empty key makes a new stamp now; any other key resends that entry. `completion` runs on the
  // main queue when the service confirms the stamp, and never otherwise.
  void arrive(const std::string& unSentKey, std::function<void()> completion);
  void leave(const std::string& unSentKey, std::function<void()> completion);
  void errorIndicator(const std::string& stamp, std::int64_t count, const UrlError& error);

  // Unsent store.
  std::string setUnsent(Stamp stamp);
  // The same, for a stamp whose time, as "yyyyMMddHHmmss", the caller has already taken.
  std::string setUnsent(Stamp stamp, const std::string& stampTime);
  std::string getUnsent(const std::string& forKey);
  void printUnsent();
  void removeUnsent(const std::string& forKey);
  // Resends every kept entry; `cause` is what the stamp listeners are told the walk is for.
  void retryUnsent(WalkCause cause = WalkCause::confirmedArrival);

  // What the process ends with once the loop is over: 1 after showErrorAndQuit() (the agent
  // could not do its work, and a supervisor must not take that for a clean end), 0 otherwise.
  int exitStatus() const { return quitOnError ? 1 : 0; }

  // "https://" + service host + "/api/osx/v1/" and "https://" + service host.
  std::string serviceBaseURL() const;
  std::string serviceSiteURL() const;

  // The fields, in declaration order.
  bool launchAtLogin;
  std::unique_ptr<StatusItem> statusBarItem;
  std::optional<std::string> seirialNumber;
  const std::int64_t numberOfTimes;
  const std::uint32_t numberOfWaitUseconds;
  std::unique_ptr<Timer> timer;
  bool lockTerminate;

 private:
  // `walk`: the resending walk the request belongs to, if any.
  void sendStamp(const StampKind& kind, const std::string& unSentKey,
                 std::function<void()> completion,
                 const std::shared_ptr<ResendWalk>& walk = nullptr);
  void handleOutcome(const StampKind& kind, const std::string& resolvedKey,
                     const std::string& givenKey, std::function<void()> completion,
                     std::optional<std::string> body, std::optional<UrlResponse> response,
                     std::optional<UrlError> error);
  void queueTerminationStep();
  void buildStatusMenu();
  void registerObservers();
  // Logs, under `operation` and at the caller's line, that TZ names no usable zone, once per TZ
  // value. Any thread.
  void reportUnusableTimeZone(const char* operation,
                              std::source_location where = std::source_location::current());

  Platform platform;
  // The delegate is made on the main thread; the operations that belong there assert it.
  ThreadChecker mainThread;
  bool quitOnError = false;
  ConfirmedStamps confirmations;
  UnusableTimeZoneReport unusableTimeZones;
  std::atomic<std::uint64_t> stampsMade{0};  // new stamps made in this run, for their order
};

}  // namespace KELVORAN_Timestamp
