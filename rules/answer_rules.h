#pragma once

#include <optional>
#include <string>

#include "common/stamp.h"
#include "platform/stamp_events.h"
#include "platform/url_session.h"

namespace KELVORAN_Timestamp {

// Whether the service's status code confirms a stamp of this kind: 200 for start of work; 200 or
// 201 for end of work.
bool confirmsStamp(Stamp stamp, long statusCode);

enum class AnswerOutcome { confirmed, refused, notReceived };

// An answer is received when a body (possibly empty) and an HTTP response came without a
// transport error; its status code alone then decides.
AnswerOutcome classifyAnswer(Stamp stamp, const std::optional<std::string>& body,
                             const std::optional<UrlResponse>& response,
                             const std::optional<UrlError>& error);

// The same answer as its listeners are told it: refused with its status code, not received with
// the transport error's message (none without a transport error).
StampOutcome stampOutcome(Stamp stamp, const std::optional<std::string>& body,
                          const std::optional<UrlResponse>& response,
                          const std::optional<UrlError>& error);

}  // namespace KELVORAN_Timestamp
