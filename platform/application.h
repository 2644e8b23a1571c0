#pragma once

#include <functional>
#include <memory>
#include <utility>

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

// The main queue for an object that may go before the steps it queued have run, as a member of
// that object: a step queued through it runs, in its turn on `queue`, only while this still
// exists, and is dropped otherwise. `queue` must outlive this object. Construct and destroy it on
// the main thread; async() from any thread, but never overlapping the destructor.
class MainQueueContext final : public MainQueue {
 public:
  explicit MainQueueContext(MainQueue& queue) : queue(queue) {}

  void async(std::function<void()> step) override {
    // Looked at on the main thread, where alone it is destroyed: it cannot go between the look
    // and the step.
    queue.async([alive = std::weak_ptr<const bool>(alive), step = std::move(step)] {
      if (!alive.expired()) {
        step();
      }
    });
  }

 private:
  MainQueue& queue;
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};

}  // namespace KELVORAN_Timestamp
