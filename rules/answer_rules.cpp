/*
 * Sorts what one attempt delivered into confirmed, refused or not received, and packs the result
 * for the stamp listeners. The status code rule stands in one function that the classification
 * calls, and the outcome is built from that classification, so the two cannot disagree.
 */
#include "rules/answer_rules.h"

namespace KELVORAN_Timestamp {

bool confirmsStamp(Stamp stamp, long statusCode) {
  return statusCode == 200 || (stamp == Stamp::leaving && statusCode == 201);
}

AnswerOutcome classifyAnswer(Stamp stamp, const std::optional<std::string>& body,
                             const std::optional<UrlResponse>& response,
                             const std::optional<UrlError>& error) {
  // Tested before the status code, which exists only in a present response. An empty body still
  // counts as received: "" with status 500 is refused.
  if (!body.has_value() || !response.has_value() || !response->isHttp || error.has_value()) {
    return AnswerOutcome::notReceived;
  }
  return confirmsStamp(stamp, response->statusCode) ? AnswerOutcome::confirmed
                                                    : AnswerOutcome::refused;
}

StampOutcome stampOutcome(Stamp stamp, const std::optional<std::string>& body,
                          const std::optional<UrlResponse>& response,
                          const std::optional<UrlError>& error) {
  switch (classifyAnswer(stamp, body, response, error)) {
    case AnswerOutcome::confirmed:
      return {StampOutcome::State::confirmed, 0, std::nullopt};
    case AnswerOutcome::refused:
      // `refused` implies that the response has a value, so it can be dereferenced here.
      return {StampOutcome::State::refused, response->statusCode, std::nullopt};
    case AnswerOutcome::notReceived:
      break;
  }
  if (!error) {
    return {StampOutcome::State::notReceived, 0, std::nullopt};
  }
  return {StampOutcome::State::notReceived, 0, error->localizedDescription()};
}

}  // namespace KELVORAN_Timestamp
