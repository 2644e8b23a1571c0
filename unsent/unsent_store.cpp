// The unsent store: one entry in the user's defaults per stamp the service has not confirmed.
#include <cstddef>
#include <string>

#include "common/date_format.h"
#include "diagnostics/log.h"
#include "rules/unsent_key.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

std::string AppDelegate::setUnsent(Stamp stamp) {
  return setUnsent(stamp, formatDate(platform.clock.now(), "yyyyMMddHHmmss"));
}

std::string AppDelegate::setUnsent(Stamp stamp, const std::string& stampTime) {
  log("Call setUnsent： [" + std::string(caseName(stamp)) + "]", "setUnsent(stamp:)");
  // The stamp time is in the C library's fallback when TZ names no zone.
  reportUnusableTimeZone("setUnsent(stamp:)");
  // Key suffix and value come from one rendering, so they never differ.
  const std::string key = unsentKey(stamp, stampTime);
  log("setUnset: [" + key + "]", "setUnsent(stamp:)");
  platform.defaults.setString(key, stampTime);
  log("setUnset return [" + key + "]", "setUnsent(stamp:)");
  return key;
}

std::string AppDelegate::getUnsent(const std::string& forKey) {
  log("Call getUnsent： [" + forKey + "]", "getUnsent(forKey:)");
  const std::optional<std::string> stored = platform.defaults.string(forKey);
  if (!stored.has_value()) {
    log("未送信の打刻を取得できませんでした: [" + forKey + "]", "getUnsent(forKey:)");
    return {};
  }
  log("getUnsent： [" + *stored + "]", "getUnsent(forKey:)");
  // Older entries may hold a 12-hour form; both move to the 24-hour clock, same wall time.
  for (const char* twelveHourPattern : {"yyyyMMddhmmss a", "yyyyMMddhhmmss a"}) {
    if (const std::optional<Date> date = parseDate(*stored, twelveHourPattern)) {
      return formatDate(*date, "yyyyMMddHHmmss");
    }
  }
  log("getUnsent return [" + forKey + "]", "getUnsent(forKey:)");
  return *stored;
}

void AppDelegate::printUnsent() {
  // Every resend and every removal of a walk lists the store, so a full listing would make the
  // walk's log grow with the square of the backlog: a year of kept stamps fills the disk.
  constexpr std::size_t kListedEntries = 100;
  std::size_t unlisted = 0;
  std::size_t listed = 0;
  for (const DefaultsEntry& entry : platform.defaults.dictionaryRepresentation()) {
    if (unsentKindOfKey(entry.key).has_value() && entry.text.has_value()) {
      if (listed == kListedEntries) {
        ++unlisted;
        continue;
      }
      ++listed;
      log("printUnsent： " + entry.key + " / " + *entry.text, "printUnsent()");
    }
  }
  if (unlisted > 0) {
    log("Unsent entries not listed: [" + std::to_string(unlisted) + "]", "printUnsent()");
  }
}

void AppDelegate::removeUnsent(const std::string& forKey) {
  log("Call removeUnsent： [" + forKey + "]", "removeUnsent(forKey:)");
  printUnsent();
  platform.defaults.removeObject(forKey);
  printUnsent();
  log("removeUnsent： [" + forKey + "]", "removeUnsent(forKey:)");
}

}  // namespace KELVORAN_Timestamp
