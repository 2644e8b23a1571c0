#include "platform/linux/session/unconfirmed_stamp_report.h"

#include <string_view>
#include <utility>
#include <vector>

#include "common/escaped_text.h"
#include "common/utf8_text.h"
#include "diagnostics/log.h"
#include "rules/answer_rules.h"
#include "rules/stamp_kind.h"

namespace KELVORAN_Timestamp {

namespace {

// A transport's message is a few words; anything longer is cut, so that one line stays short.
constexpr std::size_t kReasonLimit = 200;

// `text` cut to at most kReasonLimit bytes between two of its sequences, so that the cut never
// leaves half a character to be shown as bytes, then escaped.
std::string shownReason(std::string_view text) {
  std::size_t kept = 0;
  while (kept < text.size()) {
    const std::size_t length = nextUtf8Sequence(text.substr(kept)).length;
    if (kept + length > kReasonLimit) {
      break;
    }
    kept += length;
  }
  return escapedText(text.substr(0, kept));
}

std::string stampLine(Stamp stamp, const std::string& stampTime, const std::string& reason) {
  const char* kind = stamp == Stamp::arrival ? "start-of-work" : "end-of-work";
  return "kelvoran-timestamp: " + std::string(kind) + " stamp " + shownReason(stampTime) +
         " not confirmed: " + shownReason(reason);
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
      reason = "HTTP " + std::to_string(response->statusCode);
      break;
    case AnswerOutcome::notReceived:
      reason = error && !error->message.empty() ? error->localizedDescription() : "no answer";
      break;
  }
  return stampLine(stamp, stampTime, reason);
}

std::string cutShortStampLine(Stamp stamp, const std::string& stampTime) {
  return stampLine(stamp, stampTime, kSessionEndBoundReason);
}

UnconfirmedStampReport::UnconfirmedStampReport(UrlSession& session, LineWriter standardError)
    : session(session), standardError(std::move(standardError)) {}

void UnconfirmedStampReport::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  const std::optional<StampOnRequest>& sent = request.stamp;
  if (!sent) {
    session.dataTask(request, std::move(completion));
    return;
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    id = nextId++;
    waiting.emplace(id, Waiting{*sent});
  }
  session.dataTask(
      request, [this, id, sent = *sent, completion = std::move(completion)](
                   std::optional<std::string> body, std::optional<UrlResponse> response,
                   std::optional<UrlError> error) {
        bool cutShort = false;
        {
          std::lock_guard lock(mutex);
          if (const auto found = waiting.find(id); found != waiting.end()) {
            cutShort = found->second.cutShort;
            waiting.erase(found);
          }
        }
        // A stamp already said to be cut short is not said again: the process is ending.
        if (const std::optional<std::string> line =
                unconfirmedStampLine(sent.stamp, sent.stampTime, body, response, error);
            line && !cutShort) {
          standardError(*line);
        }
        completion(std::move(body), std::move(response), std::move(error));
      });
}

void UnconfirmedStampReport::sessionEndBoundReached() {
  std::vector<StampOnRequest> cutShort;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, stamp] : waiting) {
      if (!stamp.cutShort) {
        stamp.cutShort = true;
        cutShort.push_back(stamp.stamp);
      }
    }
  }
  for (const StampOnRequest& stamp : cutShort) {
    standardError(cutShortStampLine(stamp.stamp, stamp.stampTime));
    log("The session-end bound ended the wait for the answer, so the entry stays: [" +
            escapedText(stamp.unsentKey) + "]",
        (stamp.stamp == Stamp::arrival ? kArrivalKind : kLeavingKind).operation);
  }
}

}  // namespace KELVORAN_Timestamp
