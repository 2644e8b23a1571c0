#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// Called once for every failed attempt that is retried: the stamp name, the remaining retries of
// that attempt (before the decrease) and its transport error.
using ErrorReporter =
    std::function<void(const std::string& stamp, std::int64_t count, const UrlError& error)>;

// The pause before the attempt after next: `wait` + (retryBudget - remainingRetries)² seconds, in
// microseconds. The square and its products are 64-bit; a result beyond 32 bits is capped at the
// largest 32-bit value, so that any budget keeps working.
std::uint32_t nextWait(std::uint32_t wait, std::int64_t retryBudget, std::int64_t remainingRetries);

// Sends `request` on `session`; while an attempt ends with a transport error and retries remain,
// reports it, sleeps `wait` on the delivery thread and sends the same request again with the wait
// grown. The final handler gets exactly once what the last attempt delivered, on the session's
// delivery thread. Returns at once. The session and the sleeper must outlive the transmission.
void retryingDataTask(UrlSession& session, UrlRequest request, std::string stampName,
                      std::int64_t remainingRetries, std::int64_t retryBudget, std::uint32_t wait,
                      Sleeper& sleeper, ErrorReporter errorReporter,
                      DataTaskCompletion finalHandler);

}  // namespace KELVORAN_Timestamp
