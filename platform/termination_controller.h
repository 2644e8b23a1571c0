#pragma once

#include <functional>
#include <optional>

#include "platform/application.h"

namespace KELVORAN_Timestamp {

// The platform's side of the termination protocol, without any toolkit: which request ends the
// process, and when. Main thread only.
//
// - A request answered `now` ends the process once: applicationWillTerminate() runs, then
//   `endProcess`. Requests made from then on (also from applicationWillTerminate()) do nothing.
// - A request answered `later` waits for replyToApplicationShouldTerminate(): YES ends the
//   process, NO lets it run on. A reply given while the delegate is still deciding counts as the
//   answer to that request.
// - A reply while no request waits is harmless.
class TerminationController final {
 public:
  TerminationController(ApplicationDelegate& delegate, std::function<void()> endProcess);

  void terminate();
  void replyToApplicationShouldTerminate(bool shouldTerminate);

  bool isEnding() const { return state == State::ending; }
  bool isWaitingForReply() const { return state == State::waiting; }

 private:
  enum class State { running, asking, waiting, ending };

  void end();

  ApplicationDelegate& delegate;
  std::function<void()> endProcess;
  State state = State::running;
  std::optional<bool> replyWhileAsking;
};

}  // namespace KELVORAN_Timestamp
