/*
 * Logs a failed stamp attempt that is about to be retried.
 */
#include <string>

#include "common/escaped_text.h"
#include "diagnostics/log.h"
#include "shell/app_delegate.h"

namespace KELVORAN_Timestamp {

void AppDelegate::errorIndicator(const std::string& stamp, std::int64_t count,
                                 const UrlError& error) {
  // `count` is the retries left: the first failure shows numberOfTimes on both sides, later ones
  // less.
  log(stamp + "のサーバーへの送信失敗.送信回数:" + std::to_string(count) + "/" +
          std::to_string(numberOfTimes),
      "errorIndicator(stamp:count:error:)");
  log(escapedText(error.localizedDescription()), "errorIndicator(stamp:count:error:)");
}

}  // namespace KELVORAN_Timestamp
