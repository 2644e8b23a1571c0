#include "platform/linux/session/unconfirmed_stamp_report.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "rules/answer_rules.h"
#include "rules/stamp_kind.h"

namespace KELVORAN_Timestamp {

namespace {

// A transport's message is a few words; anything longer is cut, so that one line stays one.
constexpr std::size_t kReasonLimit = 200;

struct ReportedStamp {
  Stamp stamp;
  std::string stampTime;
};

// The stamp that a request of arrive() or leave() carries: the kind its path names and its tim
// value. The request has no field for either, so its URL is read against the paths of the two
// StampKinds.
std::optional<ReportedStamp> reportedStamp(const UrlRequest& request) {
  for (const StampKind* kind : {&kArrivalKind, &kLeavingKind}) {
    const std::size_t at = request.url.find(kind->path);
    if (at != std::string::npos) {
      return ReportedStamp{kind->stamp,
                           request.url.substr(at + std::string_view(kind->path).size())};
    }
  }
  return std::nullopt;
}

std::string onOneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }, ' ');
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

UnconfirmedStampReport::UnconfirmedStampReport(UrlSession& session, Write write)
    : session(session), write(write ? std::move(write) : Write(toStandardError)) {}

void UnconfirmedStampReport::dataTask(const UrlRequest& request, DataTaskCompletion completion) {
  std::optional<ReportedStamp> sent = reportedStamp(request);
  if (!sent) {
    session.dataTask(request, std::move(completion));
    return;
  }
  session.dataTask(
      request, [this, sent = std::move(*sent), completion = std::move(completion)](
                   std::optional<std::string> body, std::optional<UrlResponse> response,
                   std::optional<UrlError> error) {
        if (const std::optional<std::string> line =
                unconfirmedStampLine(sent.stamp, sent.stampTime, body, response, error)) {
          write(*line);
        }
        completion(std::move(body), std::move(response), std::move(error));
      });
}

}  // namespace KELVORAN_Timestamp
