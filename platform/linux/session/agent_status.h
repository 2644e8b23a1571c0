#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/stamp.h"
#include "platform/defaults_store.h"
#include "platform/stamp_events.h"

namespace KELVORAN_Timestamp {

// One unsent entry as the store holds it.
struct UnsentListing {
  std::string key;
  std::string storedTime;  // the entry's text; empty when its value is not text
};

// What the agent tells about its stamps: the tooltip, Status() on the bus and --status.
struct AgentStatus {
  struct LastStamp {
    Stamp stamp = Stamp::arrival;
    std::string stampTime;  // as sent in the request's tim value
    StampOutcome outcome;
  };
  std::optional<LastStamp> last;  // none before the first stamp of this run
  std::vector<UnsentListing> unsent;
};

inline constexpr char kSending[] = "waiting for the answer";

// The outcome as Status() and --status give it: kSending, "confirmed", "refused: HTTP <code>",
// "not received: <why>" or, without a transport error, "not received"; <why> is the transport's
// message as escapedText() shows it.
std::string outcomeText(const StampOutcome& outcome);

// The unsent entries of `store` (the keys that name a stamp), sorted by key.
std::vector<UnsentListing> unsentListings(DefaultsStore& store);

// A stamp time of 14 digits as "yyyy-MM-dd HH:mm:ss"; any other text as escapedText() shows it,
// so that it stays on its line and in its field.
std::string readableStampTime(const std::string& stampTime);

// The status as Status() answers it on the bus and --status receives it: the outcome in
// outcomeText()'s words.
struct ReportedStatus {
  struct LastStamp {
    Stamp stamp = Stamp::arrival;
    std::string stampTime;
    std::string outcome;
  };
  std::optional<LastStamp> last;
  std::vector<UnsentListing> unsent;
};

// Whether nothing is left to confirm: no unsent entry, and the last stamp, if any, confirmed.
bool everyStampConfirmed(const ReportedStatus& status);

// What --status prints; one line per fact, the fields within a line separated by a tab:
//   Last stamp: <arrival|leaving>\t<yyyy-MM-dd HH:mm:ss>\t<outcome>   (or "Last stamp: none")
//   Unsent entries: <count>
//   Unsent: <key>\t<stored time>                                      (one line per entry)
// Keys and stored times are shown as escapedText() shows them; the outcome as the agent gave it,
// escaped only if anything in it is still to be escaped.
std::string statusReport(const ReportedStatus& status);

// The tooltip: the product name, the last stamp and the number of unsent entries.
std::string statusToolTip(const std::string& productName, const AgentStatus& status);

// Listens to the stamp operations for whoever shows their stamps: the last stamp is the new stamp
// made last in this run, whatever the clock said when each was made (an entry sent again from the
// store does not replace it; before any new stamp, the newest stamp time of those sent again), its
// outcome that of the latest answer to it. `changed` is called after a stamp has been made, after
// it has gone out and after its answer has been handled (the confirmed entry removed), on the
// thread that told it (the main thread, the session's delivery thread), but not again until
// status() has been called since. Every member is safe from any thread.
class StampObserver final : public StampEvents {
 public:
  StampObserver(DefaultsStore& defaults, std::function<void()> changed);

  void stampMade(const SentStamp& stamp) override;
  void stampSent(const SentStamp& stamp) override;
  void stampAnswered(const SentStamp& stamp, const StampOutcome& outcome) override;

  // The last stamp and the unsent entries now.
  AgentStatus status();

 private:
  void notifyChanged();

  DefaultsStore& defaults;
  std::function<void()> changed;
  std::atomic<bool> changePending{false};
  std::mutex mutex;  // guards last and lastMade
  std::optional<AgentStatus::LastStamp> last;
  std::uint64_t lastMade = 0;  // its SentStamp::made
};

}  // namespace KELVORAN_Timestamp
