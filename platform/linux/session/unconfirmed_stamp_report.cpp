/*
 * Words a failed stamp as one line of text and hands it to a writer. dataTask() wraps the
 * completion of a stamp request; when the answer arrives, the wrapper asks unconfirmedStampLine()
 * for a line, writes it if there is one, then calls the original completion. The verdict itself
 * comes from classifyAnswer(). The wrapper keeps `this`, so the report must outlive its pending
 * requests.
 */
#include "platform/linux/session/unconfirmed_stamp_report.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/ascii_text.h"
#include "rules/answer_rules.h"

namespace KELVORAN_Timestamp {

namespace {

// A transport's message is a few words; anything longer is cut, so that one line stays one.
constexpr std::size_t kReasonLimit = 200;

// Each control character becomes one space, so "problem:\nunable" reads "problem: unable". A text
// of 250 bytes keeps its first 200.
std::string onOneLine(std::string text) {
  std::replace_if(text.begin(), text.end(), isAsciiControl, ' ');
  if (text.size() > kReasonLimit) {
    text.resize(kReasonLimit);
  }
  return text;
}

void toStandardError(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace

std::optional<std::string> unconfirmedStampLine(Stamp stamp, const std::string& stampTime,
                                                const std::optional<std::string>& body,
                                                const std::optional<UrlResponse>& response,
                                                const std::optional<UrlError>& error) {
  std::string reason;
  switch (classifyAnswer(stamp, body, response, error)) {
    case AnswerOutcome::confirmed:
      return std::nullopt;
    case AnswerOutcome::refused:
      // Reads `response` unchecked, which relies on a refusal always coming with a response.
      reason = "HTTP " + std::to_string(response->statusCode);
      break;
    case AnswerOutcome::notReceived:
      reason = error && !error->message.empty() ? error->localizedDescription() : "no answer";
      break;
  }
  const char* kind = stamp == Stamp::arrival ? "start-of-work" : "end-of-work";
  return "kelvoran-timestamp: " + std::string(kind) + " stamp " + onOneLine(stampTime) +
         " not confirmed: " + onOneLine(reason);
}

// An empty std::function would throw when called, so it is replaced here once.
UnconfirmedStampReport::UnconfirmedStampReport(UrlSession& session, Write write)
    : session(session), write(write ? std::move(write) : Write(toStandardError)) {}

void UnconfirmedStampReport::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  const std::optional<StampOnRequest>& sent = request.stamp;
  if (!sent) {
    session.dataTask(request, std::move(completion));
    return;
  }
  // The stamp is copied into the closure because `request` is only borrowed for this call.
  session.dataTask(
      request, [this, sent = *sent, completion = std::move(completion)](
                   std::optional<std::string> body, std::optional<UrlResponse> response,
                   std::optional<UrlError> error) {
        if (const std::optional<std::string> line =
                unconfirmedStampLine(sent.stamp, sent.stampTime, body, response, error)) {
          write(*line);
        }
        // Moves the answer away, so the line has to be built before this.
        completion(std::move(body), std::move(response), std::move(error));
      });
}

}  // namespace KELVORAN_Timestamp
