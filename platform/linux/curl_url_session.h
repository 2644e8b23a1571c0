#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/delivery_queue.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// HTTPS on libcurl's multi interface. Transfers run on a thread of their own; completions run on
// one delivery thread, one at a time, so a completion that sleeps does not stall the transfers.
// TLS peer and host verification are always on: the system store plus `caBundle` when given.
// Proxy variables are honoured, redirects are never followed, nothing is cached. Destroying the
// session abandons transfers still under way without running their completions; it must not be
// destroyed from inside one of its own completions, since it waits for the delivery thread. Steps
// queued on the delivery thread with async() run there between completions.
class CurlUrlSession final : public UrlSession, public DeliveryQueue {
 public:
  explicit CurlUrlSession(std::optional<std::filesystem::path> caBundle);
  ~CurlUrlSession() override;

  void dataTask(const UrlRequest& request, DataTaskCompletion completion) override;
  void async(std::function<void()> step) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace KELVORAN_Timestamp
