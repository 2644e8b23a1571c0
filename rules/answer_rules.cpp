/*
 * Turns what one request delivered into an outcome: completeness of the answer is checked first,
 * and only a complete answer has its status code judged by stamp kind.
 */
#include "rules/answer_rules.h"

namespace KELVORAN_Timestamp {

bool confirmsStamp(Stamp stamp, long statusCode) {
  return statusCode == 200 || (stamp == Stamp::leaving && statusCode == 201);
}

AnswerOutcome classifyAnswer(Stamp stamp, const std::optional<std::string>& body,
                             const std::optional<UrlResponse>& response,
                             const std::optional<UrlError>& error) {
  if (!body.has_value() || !response.has_value() || !response->isHttp || error.has_value()) {
    return AnswerOutcome::notReceived;
  }
  // For example, 201 confirms a leaving stamp but makes an arrival refused.
  return confirmsStamp(stamp, response->statusCode) ? AnswerOutcome::confirmed
                                                    : AnswerOutcome::refused;
}

}  // namespace KELVORAN_Timestamp
