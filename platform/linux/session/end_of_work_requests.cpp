#include "platform/linux/session/end_of_work_requests.h"

#include <utility>

#include "platform/application.h"

namespace KELVORAN_Timestamp {

EndOfWorkRequests::EndOfWorkRequests(UrlSession& session, MainQueue& mainQueue)
    : session(session), steps(mainQueue) {}

void EndOfWorkRequests::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  if (!request.stamp || request.stamp->stamp != Stamp::leaving) {
    session.dataTask(request, std::move(completion));
    return;
  }
  latestStartTicks.store(std::chrono::steady_clock::now().time_since_epoch().count());
  waiting.fetch_add(1);
  session.dataTask(request,
                   [this, completion = std::move(completion)](std::optional<std::string> body,
                                                              std::optional<UrlResponse> response,
                                                              std::optional<UrlError> error) {
                     completion(std::move(body), std::move(response), std::move(error));
                     if (waiting.fetch_sub(1) == 1) {
                       // Taken, so that a waiter between its look at the count and its wait
                       // cannot miss the notice.
                       { const std::lock_guard lock(idleMutex); }
                       becameIdle.notify_all();
                       // The handler is read on the main thread, where alone it is set.
                       steps.async([this] {
                         if (idleHandler) {
                           idleHandler();
                         }
                       });
                     }
                   });
}

bool EndOfWorkRequests::waitUntilNoneWaiting(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(idleMutex);
  return becameIdle.wait_until(lock, deadline, [this] { return waiting.load() == 0; });
}

}  // namespace KELVORAN_Timestamp
