/*
 * Sends a request again after transport errors until an attempt ends without one or the retries
 * run out. Each attempt's completion either starts the next attempt or hands its result to the
 * final handler. The attempts share one immutable transmission, while the remaining retries and
 * the wait travel as arguments.
 */
#include "stamping/retrying_data_task.h"

#include <limits>
#include <memory>
#include <utility>

namespace KELVORAN_Timestamp {

namespace {

// Everything one transmission carries from attempt to attempt; nothing else holds it.
struct Transmission {
  // A reference, like the sleeper; the other members are owned copies.
  UrlSession& session;
  UrlRequest request;
  std::string stampName;
  std::int64_t retryBudget;
  Sleeper& sleeper;
  ErrorReporter errorReporter;
  DataTaskCompletion finalHandler;
};

void startAttempt(std::shared_ptr<const Transmission> transmission, std::int64_t remainingRetries,
                  std::uint32_t wait) {
  UrlSession& session = transmission->session;
  const UrlRequest& request = transmission->request;
  // The completion's shared pointer keeps the transmission alive until the answer arrives.
  session.dataTask(
      request, [transmission, remainingRetries, wait](std::optional<std::string> body,
                                                      std::optional<UrlResponse> response,
                                                      std::optional<UrlError> error) {
        // Only transport errors are retried: a refusing status code goes straight to the final
        // handler, as does the first error when the budget is 0.
        if (error.has_value() && remainingRetries >= 1) {
          transmission->errorReporter(transmission->stampName, remainingRetries, *error);
          transmission->sleeper.usleep(wait);
          // With a budget of 3 and a wait of 3 s, the pauses are 3, 3 and 4 s, because the first
          // failure adds 0 and the second adds 1.
          startAttempt(transmission, remainingRetries - 1,
                       nextWait(wait, transmission->retryBudget, remainingRetries));
          return;
        }
        transmission->finalHandler(std::move(body), std::move(response), std::move(error));
      });
}

}  // namespace

std::uint32_t nextWait(std::uint32_t wait, std::int64_t retryBudget,
                       std::int64_t remainingRetries) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  // A difference whose square times 10^6 exceeds 32 bits cannot give a wait that fits; checking
  // first keeps the 64-bit arithmetic from overflowing for absurd budgets.
  const std::int64_t difference = retryBudget - remainingRetries;
  if (difference > 65536 || difference < -65536) {
    return static_cast<std::uint32_t>(kLargest);
  }
  const std::int64_t product = difference * difference * 1000 * 1000;
  // Compared by subtraction, so the sum cannot wrap. From a wait of 3000000, a difference of 65
  // gives 4228000000, which fits, while 66 is capped.
  if (static_cast<std::uint64_t>(product) > kLargest - wait) {
    return static_cast<std::uint32_t>(kLargest);
  }
  return wait + static_cast<std::uint32_t>(product);
}

void retryingDataTask(UrlSession& session, UrlRequest request, std::string stampName,
                      std::int64_t remainingRetries, std::int64_t retryBudget, std::uint32_t wait,
                      Sleeper& sleeper, ErrorReporter errorReporter,
                      DataTaskCompletion finalHandler) {
  auto transmission = std::make_shared<const Transmission>(
      Transmission{session, std::move(request), std::move(stampName), retryBudget, sleeper,
                   std::move(errorReporter), std::move(finalHandler)});
  startAttempt(std::move(transmission), remainingRetries, wait);
}

}  // namespace KELVORAN_Timestamp
