#pragma once

#include <functional>

namespace KELVORAN_Timestamp {

// How the delegate answers a termination request (values as the platform numbers them).
enum class TerminateReply { cancel = 0, now = 1, later = 2 };

// What the application asks of its delegate. Every call comes on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  // Once, when the application has launched and its event loop is about to run.
  virtual void applicationDidFinishLaunching() = 0;
  // For every termination request that the application has not already granted.
  virtual TerminateReply applicationShouldTerminate() = 0;
  // Once, when a granted request is about to end the process.
  virtual void applicationWillTerminate() = 0;
};

// The running application. Main thread only.
class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  virtual ~Application() = default;

  // A termination request: asks the delegate and ends the process when it answers `now`, or when
  // a held request is later granted. Requests made while the process is ending change nothing.
  virtual void terminate() = 0;

  // The answer to a request that the delegate held; harmless when no request waits for one.
  virtual void replyToApplicationShouldTerminate(bool shouldTerminate) = 0;
};

// The main queue: steps run on the main thread one at a time, in the order they were queued.
class MainQueue {
 public:
  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  virtual ~MainQueue() = default;

  // Queues `step`; returns at once. Safe to call from any thread.
  virtual void async(std::function<void()> step) = 0;
};

}  // namespace KELVORAN_Timestamp
