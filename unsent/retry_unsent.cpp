// Resending: after a confirmed new start-of-work stamp, and when the network comes back
// (networkDidReturn()), every entry still stored goes out again under its own key, so with the
// time at which it was made.
#include <memory>

#include "diagnostics/log.h"
#include "rules/stamp_kind.h"
#include "rules/unsent_key.h"
#include "shell/app_delegate.h"
#include "unsent/resend_walk.h"

namespace KELVORAN_Timestamp {

void AppDelegate::retryUnsent(WalkCause cause) {
  const auto walk = std::make_shared<ResendWalk>(platform.stampEvents, cause);
  for (const DefaultsEntry& entry : platform.defaults.dictionaryRepresentation()) {
    if (unsentKindOfKey(entry.key).has_value() && entry.text.has_value()) {
      log("retryUnsent： " + entry.key + " / " + *entry.text, "retryUnsent()");
    }
    // Both tests stand apart and do not depend on the value being text.
    if (keyHoldsStamp(entry.key, Stamp::arrival)) {
      log("retryUnsent -> arrive called", "retryUnsent()");
      sendStamp(
          kArrivalKind, entry.key, [] {}, walk);
    }
    if (keyHoldsStamp(entry.key, Stamp::leaving)) {
      log("retryUnsent -> leave called", "retryUnsent()");
      sendStamp(
          kLeavingKind, entry.key, [] {}, walk);
    }
  }
  walk->walkReturned();
}

}  // namespace KELVORAN_Timestamp
