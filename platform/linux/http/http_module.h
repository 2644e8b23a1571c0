#pragma once

#include <filesystem>
#include <optional>

#include "diagnostics/log.h"
#include "platform/delivering_url_session.h"

// The HTTPS session's private module (kelvoran-http.so), which the agent loads once its tray item
// is up so that neither libcurl nor what libcurl links is loaded and bound before the tray. The
// module exports this one function; the interface's version is part of its name, so a module of
// another interface is refused by name rather than called with arguments it does not take.
//
// Makes the module's session (CurlUrlSession, started) trusting the system store plus `caBundle`
// when given (nullptr: none), and sends the module's log lines to `logSink` (which must outlive
// the process's last log() call, as setLogSink() says). Returns nullptr if the session cannot be
// made. The caller owns the session; destroying it ends it as destroying a CurlUrlSession does.
// The module must stay loaded while the session lives (and the agent keeps it for the process).
extern "C" KELVORAN_Timestamp::DeliveringUrlSession* kelvoran_http_session_create_v1(
    const std::optional<std::filesystem::path>* caBundle, KELVORAN_Timestamp::LogSink* logSink);

namespace KELVORAN_Timestamp {

using HttpSessionFactory = decltype(&kelvoran_http_session_create_v1);
inline constexpr const char* kHttpSessionFactoryName = "kelvoran_http_session_create_v1";

}  // namespace KELVORAN_Timestamp
