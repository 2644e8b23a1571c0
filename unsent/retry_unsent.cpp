// Resending: after a confirmed new start-of-work stamp, and when the network comes back
// (networkDidReturn()), every entry still stored goes out again under its own key, so with the
// time at which it was made.
#include "diagnostics/log.h"
#include "rules/unsent_key.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

void AppDelegate::retryUnsent() {
  for (const DefaultsEntry& entry : platform.defaults.dictionaryRepresentation()) {
    if (unsentKindOfKey(entry.key).has_value() && entry.text.has_value()) {
      log("retryUnsent： " + entry.key + " / " + *entry.text, "retryUnsent()");
    }
    // Both tests stand apart and do not depend on the value being text.
    if (keyHoldsStamp(entry.key, Stamp::arrival)) {
      log("retryUnsent -> arrive called", "retryUnsent()");
      arrive(entry.key, [] {});
    }
    if (keyHoldsStamp(entry.key, Stamp::leaving)) {
      log("retryUnsent -> leave called", "retryUnsent()");
      leave(entry.key, [] {});
    }
  }
}

}  // namespace KELVORAN_Timestamp
