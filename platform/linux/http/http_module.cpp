#include "platform/linux/http/http_module.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "diagnostics/log.h"
#include "platform/linux/http/curl_url_session.h"

// The module's one export (the version script keeps every other symbol local): the agent's copy
// of the core and this module's are apart, so the module's log() is pointed at the agent's sink.
extern "C" __attribute__((visibility("default"))) KELVORAN_Timestamp::DeliveringUrlSession*
kelvoran_http_session_create_v1(const std::optional<std::filesystem::path>* caBundle,
                                KELVORAN_Timestamp::LogSink* logSink) {
  using namespace KELVORAN_Timestamp;
  setLogSink(logSink);
  try {
    return new CurlUrlSession(caBundle != nullptr ? *caBundle : std::nullopt);
  } catch (const std::exception& error) {
    log(std::string("the HTTPS session could not be made: [") + error.what() + "]",
        "kelvoran_http_session_create_v1");
    return nullptr;
  }
}
