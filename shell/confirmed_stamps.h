#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace KELVORAN_Timestamp {

// The unsent entries whose stamps the service confirmed in this run, as the agent saw it: what
// lets a stamp that finds its entry gone tell a confirmation (the service has the stamp of that
// key's time) from a store that cannot be read (nobody knows). Safe from any thread.
class ConfirmedStamps {
 public:
  ConfirmedStamps() = default;
  ConfirmedStamps(const ConfirmedStamps&) = delete;
  ConfirmedStamps& operator=(const ConfirmedStamps&) = delete;

  // Notes the confirmation of the stamp under `key`. Call before the entry is removed, so that
  // whoever finds it removed finds the confirmation too.
  void confirmed(const std::string& key);

  // Whether a confirmation of `key` was noted. Only the latest confirmations are kept; an older
  // one counts as never seen, which costs a caller its completion, never a stamp.
  bool wasConfirmed(const std::string& key) const;

 private:
  static constexpr std::size_t kKept = 256;

  mutable std::mutex mutex;        // guards latest; held for no call out of this class
  std::deque<std::string> latest;  // oldest first
};

}  // namespace KELVORAN_Timestamp
