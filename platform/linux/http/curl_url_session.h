#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/delivering_url_session.h"

namespace KELVORAN_Timestamp {

// What bounds every transfer of a session besides its request's idle limit. The agent uses the
// defaults; tests make them small to reach them quickly.
struct TransferLimits {
  // Connecting, sending, the status line, the headers and the body together. Twice the stamps'
  // 60-second idle limit: reaching the service and waiting for its answer may each take their
  // whole idle allowance and the answer still arrives, while an answer that keeps trickling a
  // byte now and then can hold a quit or a logout no longer than this.
  std::chrono::milliseconds wholeRequest{std::chrono::seconds(120)};
  // The most body bytes kept in memory: every real answer of the service is a few hundred bytes.
  std::size_t bodyBytes = std::size_t{1} << 20;
};

// HTTPS on libcurl's multi interface. Transfers run on a thread of their own; completions run on
// one delivery thread, one at a time, so a completion that sleeps does not stall the transfers.
// TLS peer and host verification are always on: the system store plus `caBundle` when given,
// read anew for each transfer and refused unless it is a regular file (symbolic links followed),
// so that a FIFO or a device there fails the transfer instead of blocking it. Every request
// carries "User-Agent: kelvoran-timestamp/<version>". A body longer than `limits.bodyBytes`, or a
// transfer that runs past `limits.wholeRequest`, ends with a transport error: no body, no
// response. Proxy variables are honoured, redirects are never followed, nothing is cached.
// Destroying the session abandons transfers still under way without running their completions;
// it must not be destroyed from inside one of its own completions, since it waits for the
// delivery thread. Steps queued on the delivery thread with async() run there between completions.
class CurlUrlSession final : public DeliveringUrlSession {
 public:
  explicit CurlUrlSession(std::optional<std::filesystem::path> caBundle,
                          TransferLimits limits = {});
  ~CurlUrlSession() override;

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;
  void async(std::function<void()> step) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace KELVORAN_Timestamp
